// URL parse+serialize throughput against Node's URL class, in one run.
//
//   url_bench [corpus] [rounds]
//
// Both sides parse every line of the corpus (against its base, which is
// parsed too), serialize it, and report the best round's time per URL. The
// two are measured in turns, three times each, to even out a busy machine;
// the ratio printed is Node's time over ours (above 1: faster than Node).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/url/url.hpp"

namespace {

struct Case {
  std::string input;
  std::string base;  // empty: none
};

std::vector<Case> read_corpus(const std::string& path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto tab = line.find('\t');
    if (tab == std::string::npos) cases.push_back({line, {}});
    else cases.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return cases;
}

std::size_t run_round(const std::vector<Case>& cases) {
  namespace url = shellkit::url;
  std::size_t bytes = 0;
  for (const auto& c : cases) {
    std::optional<url::Url> parsed;
    if (c.base.empty()) {
      parsed = url::parse(c.input);
    } else if (auto base = url::parse(c.base)) {
      parsed = url::parse(c.input, &*base);
    }
    bytes += parsed ? parsed->href().size() : 1;
  }
  return bytes;
}

double ours_ns_per_url(const std::vector<Case>& cases, int rounds, std::size_t& check) {
  for (int i = 0; i < 3; ++i) check += run_round(cases);
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    check += run_round(cases);
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(cases.size()));
  }
  return best;
}

struct PipeCloser {
  void operator()(FILE* f) const { pclose(f); }
};

double node_ns_per_url(const std::string& corpus, int rounds) {
  std::string command = std::string(ORMI_NODE_PATH) + " '" + URL_BENCH_DIR + "/node_bench.mjs' '" + corpus +
                        "' " + std::to_string(rounds);
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  if (!pipe) return -1;
  double ns = -1;
  unsigned long long check = 0;
  if (std::fscanf(pipe.get(), "%lf %llu", &ns, &check) != 2) return -1;
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = argc > 1 ? argv[1] : std::string(URL_BENCH_DIR) + "/corpus.txt";
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  auto cases = read_corpus(corpus);
  if (cases.empty()) {
    std::cerr << "no URLs in " << corpus << "\n";
    return 1;
  }
  std::size_t check = 0;
  double ours = 1e300, node = 1e300;
  for (int turn = 0; turn < 3; ++turn) {
    ours = std::min(ours, ours_ns_per_url(cases, rounds, check));
    double n = node_ns_per_url(corpus, rounds);
    if (n < 0) {
      std::cerr << "could not run " << ORMI_NODE_PATH << "\n";
      return 1;
    }
    node = std::min(node, n);
  }
  std::printf("corpus: %zu URLs (%s)\n", cases.size(), corpus.c_str());
  std::printf("shellkit::url  %8.1f ns/URL\n", ours);
  std::printf("node URL       %8.1f ns/URL\n", node);
  std::printf("ratio (node / ours): %.2f  -> %s\n", node / ours, node > ours ? "faster than Node" : "slower than Node");
  return check == 0 ? 1 : 0;
}
