/*
 * Runs whole update checks against local HTTPS servers and examines the answer, the requests that
 * arrived and the log. A check walks its endpoints in order: some outcomes end it at once, others
 * are logged and the next endpoint is tried. Many tests therefore put a working endpoint second
 * and count requests to see whether it was reached. The UpdateCheck fixture supplies a trusted
 * certificate, a known install path, an environment without proxies and a captured log. The last
 * tests cover endpoint validation and the metadata JSON without a server.
 */
#include "updates/update_check.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "https_server.hpp"
#include "ormi/build_settings.hpp"
#include "platform/core/log.hpp"
#include "updates/endpoint.hpp"

namespace ormi::updates {
namespace {

using nlohmann::json;
using testing::ClosedPort;
using testing::HttpsServer;
using testing::ScopedEnv;

// A string shorter than the prefix is no match: substr stops at its end, and the comparison then
// fails.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr const char* current = "0.2.9";
// Written as the error message shows it. The order is also the order of lookup, with the more
// specific name first.
const std::string fallback_list = R"(["linux-x86_64-appimage", "linux-x86_64"])";

// A manifest route whose entries are named by `targets`.
json manifest_route(std::string_view version, std::vector<std::string> targets = {"linux-x86_64-appimage"}) {
  json platforms = json::object();
  // Address and signature are derived from the target's name, so a test can tell from the record
  // which entry was chosen.
  for (const auto& t : targets) {
    platforms[t] = {{"url", "https://downloads.ormi.test/" + t + ".AppImage"}, {"signature", "sig-" + t}};
  }
  json manifest = {{"version", version}, {"notes", "Fixes."}, {"pub_date", "2024-05-01T12:30:00.5+02:00"},
                   {"platforms", platforms}};
  // This json type sorts its keys, so the manifest goes out as notes, platforms, pub_date,
  // version. The logging test relies on "notes" coming first.
  return {{"headers", {{"Content-Type", "application/json"}}}, {"body", manifest.dump()}};
}

// The body is sent as given, which allows broken or incomplete manifests that manifest_route would
// not produce.
json body_route(int status, std::string body, std::string type = "application/json") {
  return {{"status", status}, {"headers", {{"Content-Type", type}}}, {"body", std::move(body)}};
}

class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() {
    // The sink captures `this`, so it may not outlive the fixture; the destructor replaces it.
    // Level::debug lets the debug lines through that several tests look for.
    shellkit::log::install_sink(
        [this](shellkit::log::Level level, std::string_view message) {
          std::lock_guard lock(log_lock_);
          const char* name = level == shellkit::log::Level::error ? "error" : level == shellkit::log::Level::warning ? "warning" : "debug";
          log_.push_back(std::string(name) + ": " + std::string(message));
        },
        shellkit::log::Level::debug);
  }
  // The destructor's body runs before the members are destroyed, so the sink is replaced while
  // log_ and its mutex still exist.
  ~UpdateCheck() override { shellkit::log::install_sink(nullptr, shellkit::log::Level::error); }

  // Answers a copy made under the lock, so callers can walk through it while another thread may
  // still log.
  std::vector<std::string> log() {
    std::lock_guard lock(log_lock_);
    return log_;
  }
  bool logged(std::string_view prefix) {
    for (const auto& line : log()) {
      if (starts_with(line, prefix)) return true;
    }
    return false;
  }

  static UpdaterConfig config(std::vector<std::string> endpoints) { return UpdaterConfig{std::move(endpoints), "pubkey-b64"}; }

  static CheckOptions options() {
    CheckOptions o;
    // Long enough for a local server, yet a request that hangs still ends. Tests of timeouts and
    // cancellation set their own value.
    o.timeout_ms = 20000;
    return o;
  }

  // The test servers' certificate is trusted through this variable for as long as the fixture
  // lives. Without it the requests would be judged by the machine's own trust store.
  ScopedEnv cert_file_{"SSL_CERT_FILE", testing::trusted_cert().c_str()};
  // Becomes the install_path of the records, whatever test binary is running.
  ScopedEnv appimage_{"APPIMAGE", "/opt/ormi/ORMI.AppImage"};
  // All four proxy variables are unset, in both spellings, so a proxy set on the machine can
  // neither take the requests nor appear in a record.
  ScopedEnv https_proxy_{"https_proxy", nullptr};
  ScopedEnv https_proxy_upper_{"HTTPS_PROXY", nullptr};
  ScopedEnv all_proxy_{"all_proxy", nullptr};
  ScopedEnv all_proxy_upper_{"ALL_PROXY", nullptr};

 private:
  std::mutex log_lock_;
  std::vector<std::string> log_;
};

TEST_F(UpdateCheck, NewerReleaseGivesTheRecordAndMetadata) {
  // Both names are offered, so the record's target shows that linux-x86_64-appimage is preferred.
  // The leading v of the version is dropped in the record.
  const json route = manifest_route("v0.2.10", {"linux-x86_64", "linux-x86_64-appimage"});
  HttpsServer server(json{{"/latest", route}});
  CheckOptions o = options();
  o.headers = {{"Authorization", "Bearer t"}};
  auto r = check_for_update(config({server.url("/latest")}), o, current);
  // The answer has two layers: the outer one says whether the check succeeded, the inner one
  // whether there is an update. A check that finds nothing newer succeeds with an empty inner
  // value.
  ASSERT_TRUE(r.has_value()) << r.message();
  ASSERT_TRUE(r->has_value());
  const UpdateRecord& rec = **r;
  EXPECT_EQ(rec.current_version, "0.2.9");
  EXPECT_EQ(rec.version, "0.2.10");
  EXPECT_EQ(rec.target, "linux-x86_64-appimage");
  EXPECT_EQ(rec.download_url, "https://downloads.ormi.test/linux-x86_64-appimage.AppImage");
  EXPECT_EQ(rec.signature, "sig-linux-x86_64-appimage");
  EXPECT_EQ(rec.body, std::optional<std::string>("Fixes."));
  EXPECT_EQ(rec.headers, (Headers{{"Authorization", "Bearer t"}}));
  EXPECT_EQ(rec.proxy, std::nullopt);
  EXPECT_EQ(rec.install_path, "/opt/ormi/ORMI.AppImage");
  EXPECT_EQ(rec.pubkey, "pubkey-b64");

  auto meta = metadata_json(rec, 42);
  ASSERT_TRUE(meta.has_value()) << meta.message();
  // rawJson is the manifest as sent, in its own key order.
  const std::string raw = nlohmann::ordered_json::parse(route["body"].get<std::string>()).dump();
  // Comparing the dumped text rather than parsed values also fixes the order of the keys.
  EXPECT_EQ(meta->dump(), R"({"rid":42,"currentVersion":"0.2.9","version":"0.2.10","date":"2024-05-01T12:30:00.5+02:00",)"
                          R"("body":"Fixes.","rawJson":)" + raw + "}");
}

TEST_F(UpdateCheck, NoContentEndsTheCheckAtOnce) {
  HttpsServer server(json{{"/none", {{"status", 204}}}, {"/latest", manifest_route("1.0.0")}});
  auto r = check_for_update(config({server.url("/none"), server.url("/latest")}), options(), current);
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_FALSE(r->has_value());
  // The second endpoint offers 1.0.0, so a check that went on after the 204 would have made a
  // second request and found a record.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/none");
  EXPECT_TRUE(logged("debug: update endpoint returned 204 No Content"));
}

TEST_F(UpdateCheck, WhetherTheReleaseIsNewer) {
  struct Case {
    const char* version;
    bool allow_downgrades;
    bool expect_record;
  };
  // allow_downgrades admits lower versions but not the same one: 0.2.9 gives no record either way,
  // while 0.2.8 needs the option. A pre-release is below its release, so 0.2.9-rc.1 counts as a
  // downgrade. 0.2.9+build.7 counts as newer although its precedence is equal, because build
  // metadata breaks the tie.
  for (Case c : std::initializer_list<Case>{{"0.2.9", false, false},
                                            {"0.2.9", true, false},
                                            {"v0.2.9", false, false},
                                            {"0.2.8", false, false},
                                            {"0.2.8", true, true},
                                            {"0.3.0-beta.1", false, true},
                                            {"0.2.9-rc.1", false, false},
                                            {"0.2.9-rc.1", true, true},
                                            {"0.2.10", false, true},
                                            {"0.2.9+build.7", false, true},
                                            {"1.0.0", true, true}}) {
    SCOPED_TRACE(std::string(c.version) + (c.allow_downgrades ? " with downgrades" : ""));
    HttpsServer server(json{{"/latest", manifest_route(c.version)}});
    CheckOptions o = options();
    o.allow_downgrades = c.allow_downgrades;
    auto r = check_for_update(config({server.url("/latest")}), o, current);
    ASSERT_TRUE(r.has_value()) << r.message();
    EXPECT_EQ(r->has_value(), c.expect_record);
  }
}

TEST_F(UpdateCheck, NonJsonSuccessFailsAtOnce) {
  HttpsServer server(json{{"/html", body_route(200, "<!doctype html><title>Sign in</title>", "text/html")},
                          {"/latest", manifest_route("1.0.0")}});
  auto r = check_for_update(config({server.url("/html"), server.url("/latest")}), options(), current);
  ASSERT_FALSE(r.has_value());
  // A 200 whose body is not JSON, such as a sign-in page, ends the check instead of moving on to
  // /latest. The bracketed part is the JSON library's own error id.
  EXPECT_TRUE(starts_with(r.message(), "error decoding response body: [json.exception.parse_error.101]")) << r.message();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateCheck, UnsuccessfulStatusesAreSkippedAndNotRemembered) {
  HttpsServer server(json{{"/broken", body_route(500, "oops", "text/plain")}, {"/latest", manifest_route("1.0.0")}});
  auto r = check_for_update(config({server.url("/broken")}), options(), current);
  ASSERT_FALSE(r.has_value());
  // An unsuccessful status leaves no error of its own to report, so with no other endpoint the
  // general message is given.
  EXPECT_EQ(r.message(), "Could not fetch a valid release JSON from the remote");
  EXPECT_TRUE(logged("error: update endpoint did not respond with a successful status code"));

  r = check_for_update(config({server.url("/broken"), server.url("/latest")}), options(), current);
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_TRUE(r->has_value());
}

TEST_F(UpdateCheck, TheLastRememberedErrorWins) {
  ClosedPort closed;
  // Nothing listens on this port, so connecting fails before any HTTP is spoken.
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed.port()) + "/latest";
  HttpsServer server(json{{"/busy", body_route(503, "busy", "text/plain")},
                          {"/invalid", body_route(200, R"({"version": "1.0.0"})")},
                          {"/latest", manifest_route("1.0.0")}});
  const std::string transport = "Couldn't connect to server: Failed to connect to 127.0.0.1 port";
  const std::string invalid = "the `url` field was not set on the updater response";
  struct Case {
    std::vector<std::string> endpoints;
    std::string error_prefix;  // empty: a record
  };
  // Connection failures and JSON that is no valid release are remembered, and a later one replaces
  // an earlier one. A 503 is not remembered, so {refused, busy} still reports the connection
  // failure. Any remembered error is dropped once a later endpoint gives a release, as in the last
  // two rows.
  for (const Case& c : std::vector<Case>{
           {{refused, server.url("/busy")}, transport},
           {{server.url("/invalid"), server.url("/busy")}, invalid},
           {{server.url("/invalid"), refused}, transport},
           {{refused, server.url("/invalid")}, invalid},
           {{server.url("/invalid"), server.url("/latest")}, ""},
           {{refused, server.url("/latest")}, ""},
       }) {
    SCOPED_TRACE(c.endpoints[0] + " then " + c.endpoints[1]);
    auto r = check_for_update(config(c.endpoints), options(), current);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.has_value()) << r.message();
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(starts_with(r.message(), c.error_prefix)) << r.message();
    }
  }
}

TEST_F(UpdateCheck, LogsEachStep) {
  ClosedPort closed;
  // The three routes and the closed port fail or succeed at different stages. /latest lists just
  // linux-x86_64, so the lookup logs a search for the AppImage name first and then one for the
  // plain name.
  HttpsServer server(json{{"/busy", body_route(503, "busy", "text/plain")},
                          {"/invalid", body_route(200, R"({"version": "1.0.0", "url": "https://a/"})")},
                          {"/latest", manifest_route("1.0.0", {"linux-x86_64"})}});
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed.port()) + "/latest";
  auto r = check_for_update(config({refused, server.url("/busy"), server.url("/invalid"), server.url("/latest")}),
                            options(), current);
  ASSERT_TRUE(r.has_value()) << r.message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->target, "linux-x86_64");

  // Prefixes are used because the ends of some lines vary, such as the port in a connection error.
  // The logged response is written back compactly in the order received, without the spaces that
  // /invalid sent.
  std::vector<std::string> expected_prefixes = {
      "debug: checking for updates " + refused,
      "error: failed to check for updates: Couldn't connect to server",
      "debug: checking for updates " + server.url("/busy"),
      "error: update endpoint did not respond with a successful status code",
      "debug: checking for updates " + server.url("/invalid"),
      "debug: update response: {\"version\":\"1.0.0\",\"url\":\"https://a/\"}",
      "error: failed to deserialize update response: the `signature` field was not set on the updater response",
      "debug: checking for updates " + server.url("/latest"),
      "debug: update response: {\"notes\":\"Fixes.\",\"platforms\"",
      "debug: parsed release response {version: 1.0.0",
      "debug: Searching for updater target 'linux-x86_64-appimage' in release data",
      "debug: Searching for updater target 'linux-x86_64' in release data",
  };
  auto lines = log();
  // Equal counts are required first: this catches extra lines at the end and keeps both indexes
  // below within range.
  ASSERT_EQ(lines.size(), expected_prefixes.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(starts_with(lines[i], expected_prefixes[i])) << lines[i] << "\n  expected: " << expected_prefixes[i];
  }
}

TEST_F(UpdateCheck, UntrustedCertificateFails) {
  // This server's certificate is not covered by the one in SSL_CERT_FILE, so the TLS handshake has
  // to fail before a manifest is read.
  HttpsServer stranger(json{{"/latest", manifest_route("1.0.0")}}, HttpsServer::Certificate::untrusted);
  auto r = check_for_update(config({stranger.url("/latest")}), options(), current);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.message(), "SSL peer certificate or SSH remote key was not OK")) << r.message();
}

TEST_F(UpdateCheck, SendsHeadersAcceptAndUserAgent) {
  HttpsServer server(json{{"/latest", manifest_route("1.0.0")}});
  CheckOptions o = options();
  // Header names are compared without regard to case. The later x-a replaces the value of X-A but
  // keeps the first spelling, so one header X-A: 3 remains.
  o.headers = {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}};
  auto r = check_for_update(config({server.url("/latest")}), o, current);
  ASSERT_TRUE(r.has_value()) << r.message();
  ASSERT_TRUE(r->has_value());
  // The record keeps the check's headers without the Accept added for it.
  EXPECT_EQ((*r)->headers, (Headers{{"X-A", "3"}, {"X-B", "2"}}));

  // A caller's own Accept, in any case, takes the place of the default application/json.
  o.headers = {{"accept", "application/vnd.ormi+json"}};
  r = check_for_update(config({server.url("/latest")}), o, current);
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_EQ((*r)->headers, (Headers{{"accept", "application/vnd.ormi+json"}}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // values() is compared as a whole list, so a header sent twice would fail as well as a wrong
  // value.
  EXPECT_EQ(seen[0].values("X-A"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(seen[0].values("X-B"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(seen[0].values("Accept"), (std::vector<std::string>{"application/json"}));
  // The agent carries the version from the build settings, not the `current` passed to the check.
  EXPECT_EQ(seen[0].values("User-Agent"), (std::vector<std::string>{"ormi-updater/" + std::string(ormi::build::version)}));
  EXPECT_EQ(seen[1].values("Accept"), (std::vector<std::string>{"application/vnd.ormi+json"}));
}

TEST_F(UpdateCheck, FillsTheEndpointTemplate) {
  HttpsServer server(json{{"/api/desktop/latest", {{"status", 204}}}, {"/beta/x86_64/appimage", {{"status", 204}}}});
  // The routes answer 204, which makes the check succeed without a manifest; the request targets
  // are what matters here.
  const std::string templ = server.url("/api/desktop/latest?target={{target}}&arch={{arch}}&current={{current_version}}");
  ASSERT_TRUE(check_for_update(config({templ}), options(), current).has_value());
  // The + of the build metadata has to arrive as %2B, because a bare + in a query is commonly read
  // as a space.
  ASSERT_TRUE(check_for_update(config({templ}), options(), "1.0.0-rc.1+local.2").has_value());
  CheckOptions o = options();
  o.target = "beta";
  // Placeholders are filled even when their braces are percent-encoded, here mixed with a plain
  // one. The chosen target "beta" stands in for {{target}}, which is "linux" when no target is
  // set.
  ASSERT_TRUE(check_for_update(config({server.url("/%7B%7Btarget%7D%7D/{{arch}}/%7B%7Bbundle_type%7D%7D")}), o, current)
                  .has_value());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/desktop/latest?target=linux&arch=" + std::string(arch_name()) + "&current=0.2.9");
  EXPECT_EQ(seen[1].target,
            "/api/desktop/latest?target=linux&arch=" + std::string(arch_name()) + "&current=1.0.0-rc.1%2Blocal.2");
  EXPECT_EQ(seen[2].target, "/beta/" + std::string(arch_name()) + "/" + std::string(package_kind()));
}

TEST_F(UpdateCheck, PlatformLookup) {
  // Each route isolates one rule of the lookup: a plain entry alone, entries for another platform,
  // a manifest without a platforms object (platforms2 is ignored), and one with both a platforms
  // object and top-level fields.
  HttpsServer server(json{{"/generic", manifest_route("1.0.0", {"linux-x86_64"})},
                          {"/mac-same", manifest_route("0.2.9", {"darwin-aarch64"})},
                          {"/mac-newer", manifest_route("1.0.0", {"darwin-aarch64"})},
                          {"/flat", body_route(200, R"({"version": "1.0.0", "url": "https://dl.test/f", "signature": "f",
                                                          "platforms2": {}})")},
                          {"/both", body_route(200, R"({"version": "1.0.0", "url": "https://dl.test/top", "signature": "top",
                                                          "platforms": {"linux-x86_64": {"url": "https://dl.test/p", "signature": "p"}}})")}});
  auto r = check_for_update(config({server.url("/generic")}), options(), current);
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "no record" : r.message());
  EXPECT_EQ((*r)->target, "linux-x86_64");

  // A missing entry fails even when the release would not be newer.
  for (const char* path : {"/mac-same", "/mac-newer"}) {
    // /mac-same offers the running version. If versions were compared before the entry was looked
    // up, the answer would be "no update" instead of this error.
    r = check_for_update(config({server.url(path)}), options(), current);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.message(), "None of the fallback platforms `" + fallback_list + "` were found in the response `platforms` object");
  }

  CheckOptions o = options();
  // A target set by the caller is looked up by that name alone. /generic has linux-x86_64, which
  // the default lookup falls back to, but here it does not count.
  o.target = "linux-x86_64-appimage";
  r = check_for_update(config({server.url("/generic")}), o, current);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.message(), "the platform `linux-x86_64-appimage` was not found in the response `platforms` object");
  o.target = "darwin-aarch64";
  r = check_for_update(config({server.url("/mac-newer")}), o, current);
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "no record" : r.message());
  EXPECT_EQ((*r)->download_url, "https://downloads.ormi.test/darwin-aarch64.AppImage");

  // Without a platforms object the top-level url and signature serve any target.
  r = check_for_update(config({server.url("/flat")}), options(), current);
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "no record" : r.message());
  EXPECT_EQ((*r)->download_url, "https://dl.test/f");

  // When platforms is present its entry wins over the top-level url and signature.
  r = check_for_update(config({server.url("/both")}), options(), current);
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "no record" : r.message());
  EXPECT_EQ((*r)->download_url, "https://dl.test/p");
  EXPECT_EQ((*r)->signature, "p");
}

TEST_F(UpdateCheck, TheRecordKeepsThePatchFromTheRunningVersion) {
  // Left open on purpose: each row adds the value of "patches", and "}}}" then closes the entry,
  // the platforms object and the manifest.
  const std::string entry_start = R"({"version": "1.0.0", "platforms": {"linux-x86_64-appimage": {"url": "https://dl.test/full",
      "signature": "full", "patches": )";
  struct Case {
    const char* name;
    std::string patches;
    std::optional<std::string> url;
  };
  // Patch keys are the versions a patch starts from, and a leading v is ignored, so v0.2.9 matches
  // the running 0.2.9. Patches that are no object are passed over without failing the check.
  const Case cases[] = {
      {"one from the running version among others",
       R"({"0.2.8": {"url": "https://dl.test/p8", "signature": "s8"}, "v0.2.9": {"url": "https://dl.test/p9", "signature": "s9"}})",
       "https://dl.test/p9"},
      {"none from the running version", R"({"0.2.8": {"url": "https://dl.test/p8", "signature": "s8"}})", std::nullopt},
      {"patches of another shape", R"("https://dl.test/p9")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server(json{{"/latest", body_route(200, entry_start + c.patches + "}}}")}});
    auto r = check_for_update(config({server.url("/latest")}), options(), current);
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "no record" : r.message());
    // The full download stays in the record whether or not a patch was found.
    EXPECT_EQ((*r)->download_url, "https://dl.test/full");
    EXPECT_EQ((*r)->patch ? std::optional<std::string>((*r)->patch->url) : std::nullopt, c.url);
    if ((*r)->patch) {
      EXPECT_EQ((*r)->patch->signature, "s9");
    }
  }
}

TEST_F(UpdateCheck, RedirectToPlainHttpIsRefused) {
  // /moved redirects to a path on the same HTTPS server and is followed. /downgrade points at
  // plain HTTP, which is refused although the first request used HTTPS.
  HttpsServer server(json{{"/moved", {{"status", 302}, {"headers", {{"Location", "/latest"}}}}},
                          {"/downgrade", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:{port}/latest"}}}}},
                          {"/latest", manifest_route("1.0.0")}});
  auto r = check_for_update(config({server.url("/moved")}), options(), current);
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "no record" : r.message());

  r = check_for_update(config({server.url("/downgrade")}), options(), current);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.message(), "Unsupported protocol")) << r.message();
  // Nothing reached the plain-HTTP address (the same port, which speaks TLS).
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(UpdateCheck, OversizedBodyFailsCleanly) {
  // One byte above the limit, 16777217 for the 16777216 in the message, so the smallest excess is
  // enough to fail.
  const long long over = static_cast<long long>(manifest_body_limit) + 1;
  // /chunked declares no length, so the excess shows only while the body is read. /declared sends
  // two bytes but announces 2^40, so the announced length alone has to be refused.
  HttpsServer server(json{{"/chunked", {{"repeat", {{"byte", " "}, {"count", over}}}, {"content_length", nullptr}}},
                          {"/declared", {{"body", "{}"}, {"content_length", 1LL << 40}}},
                          {"/latest", manifest_route("1.0.0")}});
  for (const char* path : {"/chunked", "/declared"}) {
    auto r = check_for_update(config({server.url(path), server.url("/latest")}), options(), current);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.message(), "response body exceeds the limit of 16777216 bytes");
  }
  // One request for each path: an oversized body ends the check, and /latest is not tried.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(UpdateCheck, TimeoutEndsAnEndlessBody) {
  HttpsServer server(json{{"/slow", {{"trickle", true}}}, {"/latest", manifest_route("1.0.0")}});
  CheckOptions o = options();
  // The body does not finish by itself, so this limit is what ends the request. The check then
  // stops as a whole, unlike after a refused connection, where the next endpoint gets its turn.
  o.timeout_ms = 300;
  auto r = check_for_update(config({server.url("/slow"), server.url("/latest")}), o, current);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.message(), "Timeout was reached")) << r.message();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateCheck, CancellationEndsTheCheck) {
  HttpsServer server(json{{"/slow", {{"trickle", true}}}, {"/latest", manifest_route("1.0.0")}});
  std::atomic<bool> cancel{false};
  CheckOptions o = options();
  // With no time limit, the flag is all that can end the request.
  o.timeout_ms.reset();
  // Waiting for the request to arrive makes sure the flag interrupts a transfer under way, not a
  // check that has yet to start.
  std::thread canceller([&] {
    // Cancel once the server has seen the request.
    while (server.requests().empty()) std::this_thread::yield();
    cancel = true;
  });
  auto r = check_for_update(config({server.url("/slow"), server.url("/latest")}), o, current, &cancel);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.message(), "request cancelled");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateCheck, UsesTheProxyOption) {
  HttpsServer server(json{{"/latest", manifest_route("1.0.0")}});
  HttpsServer proxy = HttpsServer::proxy();
  CheckOptions o = options();
  o.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto r = check_for_update(config({server.url("/latest")}), o, current);
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "no record" : r.message());
  EXPECT_EQ((*r)->proxy, std::optional<std::string>(*o.proxy + "/"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  // For an HTTPS address the proxy is asked to open a tunnel, so it sees host and port, not the
  // path /latest.
  EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(UpdateCheck, OptionAndConfigurationErrors) {
  ClosedPort closed;
  // A check that got as far as the network would report a failed connection, so the expected
  // messages show that the options were refused earlier.
  const std::string never = "https://127.0.0.1:" + std::to_string(closed.port()) + "/latest";
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    CheckOptions options;
    std::string message;
  };
  CheckOptions bad_name;
  // The faulty header comes second, after a valid one, so looking at the first alone is not
  // enough.
  bad_name.headers = {{"X-Ok", "1"}, {"X Bad", "1"}};
  CheckOptions bad_value;
  bad_value.headers = {{"X-Bad", "a\nb"}};
  CheckOptions bad_proxy;
  bad_proxy.proxy = "127.0.0.1:3128";
  CheckOptions fine;
  // Where options and endpoints are both wrong, the header error is reported. The last row turns
  // into "linux/latest" once filled, which has no scheme and so is no absolute URL.
  for (const Case& c : std::vector<Case>{
           {"header name", {never}, bad_name, "invalid HTTP header name"},
           {"header value", {never}, bad_value, "failed to parse header value"},
           {"proxy", {never}, bad_proxy, "relative URL without a base"},
           {"no endpoints", {}, fine, "Updater does not have any endpoints set."},
           {"header checked before endpoints", {}, bad_name, "invalid HTTP header name"},
           {"endpoint that is no URL once filled", {"{{target}}/latest"}, fine, "relative URL without a base"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = check_for_update(config(c.endpoints), c.options, current);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_TRUE(log().empty() || !logged("debug: checking for updates " + never));
}

TEST_F(UpdateCheck, InstallPath) {
  auto p = install_path();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "/opt/ormi/ORMI.AppImage");
  // Hides the fixture's value for the rest of this test. Without APPIMAGE the path comes from the
  // running executable, here the test binary.
  ScopedEnv unset("APPIMAGE", nullptr);
  p = install_path();
  ASSERT_TRUE(p.has_value()) << p.message();
  EXPECT_EQ(*p, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(std::filesystem::exists(*p));
}

TEST(UpdateCheckConfig, EndpointsMustUseHttps) {
  // Unfilled placeholders do not make an endpoint invalid.
  EXPECT_TRUE(validate_endpoints({{"https://console.solvar.dev/api/desktop/latest?target={{target}}"}, ""}).has_value());
  // An empty list passes validation here; a check run with it fails with its own message.
  EXPECT_TRUE(validate_endpoints({{}, ""}).has_value());
  for (const char* endpoint : {"http://console.solvar.dev/api/desktop/latest", "ftp://h/x", "file:///tmp/m.json"}) {
    // The refused address follows a good one, so each endpoint has to be looked at, not just the
    // first.
    auto s = validate_endpoints({{"https://a.test/", endpoint}, ""});
    ASSERT_FALSE(s.has_value()) << endpoint;
    EXPECT_EQ(s.message(), "The configured updater endpoint must use a secure protocol like `https`.");
  }
  // A path without a scheme fails as a URL, before the question of https arises.
  EXPECT_EQ(validate_endpoints({{"/api/desktop/latest"}, ""}).message(), "relative URL without a base");
}

TEST(UpdateCheckMetadata, DateWrittenBackOrNull) {
  UpdateRecord rec;
  rec.current_version = "0.2.9";
  rec.version = "1.0.0";
  // The ordered type keeps version, b, a as written, where the sorting one would put a first.
  rec.raw_json = nlohmann::ordered_json::parse(R"({"version": "v1.0.0", "b": 1, "a": 2})");
  auto meta = metadata_json(rec, 7);
  ASSERT_TRUE(meta.has_value());
  // Date and body are written as null when unset, so the keys are present in either case. The raw
  // manifest keeps its v1.0.0 beside the cleaned version.
  EXPECT_EQ(meta->dump(),
            R"({"rid":7,"currentVersion":"0.2.9","version":"1.0.0","date":null,"body":null,"rawJson":{"version":"v1.0.0","b":1,"a":2}})");

  rec.date = DateTime{2024, 5, 1, 12, 30, 0, 0, 0};
  rec.body = "notes";
  meta = metadata_json(rec, 8);
  ASSERT_TRUE(meta.has_value());
  // A zero offset is written as Z and a zero fraction is left out.
  EXPECT_EQ((*meta)["date"], "2024-05-01T12:30:00Z");
  EXPECT_EQ((*meta)["body"], "notes");

  // RFC 3339 has four digits for the year, so year 10000 cannot be written. The whole call fails
  // rather than giving a null or shortened date.
  rec.date = DateTime{10000, 1, 1, 0, 0, 0, 0, 0};
  meta = metadata_json(rec, 9);
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.message(), "Failed to format date");
}

}  // namespace
}  // namespace ormi::updates
