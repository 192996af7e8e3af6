// Measures one update check (endpoint template, request, manifest reading,
// entry selection) against fetching the same URL with the curl tool and with
// a bare libcurl request, all on loopback HTTPS in one run, and reports the
// ratios of the medians. Each contender makes a fresh connection per request.
//
// usage: ormi_bench_update_check [runs]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "https_server.hpp"
#include "run_program.hpp"
#include "updates/update_check.hpp"


namespace {

using ormi::testing::run_program;

using Clock = std::chrono::steady_clock;
using ormi::updates::testing::HttpsServer;

// Reports every byte as consumed, since libcurl aborts a transfer when the callback returns
// another count. Without a callback the body would go to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Creates and destroys an easy handle per call, so no connection is carried over to the next
// request.
bool bare_libcurl(const std::string& url, const std::string& ca) {
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
  // Stays 0 if no response came. An HTTP error such as 404 still ends in CURLE_OK, so the status
  // is tested separately.
  long status = 0;
  bool ok = curl_easy_perform(h.get()) == CURLE_OK;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  return ok && status == 200;
}

// Averages the two middle values for an even count: 1, 2, 4, 9 gives 3. The vector must not be
// empty, which the minimum of one run ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Takes index p * n, rounded down: 50 runs at 0.9 give index 45, the 46th smallest. The cap
// matters at p = 1, where the index would be one past the end. An empty vector is not allowed, as
// size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ormi_bench_update_check: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::string ca = ormi::updates::testing::trusted_cert().string();
  // The update check is called without a certificate path, unlike the other two contenders, so the
  // test certificate goes where OpenSSL looks for its default trust file.
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  // libcurl and the curl tool obey these variables, and a proxy would take the requests off the
  // loopback path.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);

  nlohmann::json manifest = {
      {"version", "1.0.0"},
      {"notes", std::string(2000, 'n')},
      {"pub_date", "2024-05-01T12:30:00Z"},
      {"platforms",
       {{"linux-x86_64-appimage", {{"url", "https://downloads.ormi.test/ORMI.AppImage"}, {"signature", std::string(400, 's')}}},
        {"linux-x86_64", {{"url", "https://downloads.ormi.test/ORMI.tar.gz"}, {"signature", std::string(400, 's')}}}}}};
  HttpsServer server(nlohmann::json{{"/api/desktop/latest", {{"body", manifest.dump()}}}});
  const std::string templ = server.url("/api/desktop/latest?target={{target}}&arch={{arch}}&current={{current_version}}");
  // The same address with the placeholders already filled in, so only the update check pays for
  // expanding the template.
  const std::string filled = server.url("/api/desktop/latest?target=linux&arch=x86_64&current=0.2.9");
  ormi::updates::UpdaterConfig config{{templ}, "key"};

  struct Contender {
    const char* name;
    std::function<bool()> once;
    std::vector<double> seconds;
  };
  // The update check must stay first: the report uses entry 0 as the numerator of each ratio.
  std::vector<Contender> contenders = {
      {"update check", [&] {
         auto r = ormi::updates::check_for_update(config, {}, "0.2.9");
         // Both levels must hold: the check succeeded and it found an update. Version 1.0.0 in the
         // manifest against 0.2.9 makes "no update" a failure here.
         return r.has_value() && r->has_value();
       }, {}},
      {"curl tool (same URL)", [&] { return run_program({"curl", "-sS", "-f", "-o", "/dev/null", "--cacert", ca, filled}) == 0; }, {}},
      {"bare libcurl request", [&] { return bare_libcurl(filled, ca); }, {}},
  };

  // Three untimed calls each warm things up and stop the run early if a contender does not work.
  for (auto& c : contenders) {
    for (int i = 0; i < 3; ++i) {
      if (!c.once()) die(std::string(c.name) + " failed");
    }
  }
  // Interleaved, so that drift in the machine's load hits all alike.
  for (int i = 0; i < runs; ++i) {
    for (auto& c : contenders) {
      auto start = Clock::now();
      if (!c.once()) die(std::string(c.name) + " failed");
      c.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }

  std::printf("update check on loopback HTTPS, manifest of %zu bytes, %d runs each (fresh connection per run)\n\n",
              manifest.dump().size(), runs);
  const double check = median(contenders[0].seconds);
  for (const auto& c : contenders) {
    double m = median(c.seconds);
    std::printf("  %-24s median %7.2f ms  p90 %7.2f ms", c.name, m * 1e3, percentile(c.seconds, 0.9) * 1e3);
    // Compares addresses to skip the ratio on the check's own row, so the loop must go by
    // reference. A check of 6 ms against 12 ms prints 0.50; below 1 the check is faster.
    if (&c != &contenders[0]) std::printf("   check / this: %.2f", check / m);
    std::printf("\n");
  }
  return 0;
}
