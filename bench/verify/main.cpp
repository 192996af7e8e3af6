// Measures the release verifier against `minisign -V` and the AppImage installer against `cp`
// on one file of 100 MiB (by default), in one run, and reports the ratios.
//
// usage: ormi_bench_verify [size in MiB] [runs] [scratch directory]
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "updates/appimage_installer.hpp"
#include "updates/base64.hpp"
#include "updates/minisign.hpp"
#include "updates/release_file.hpp"


namespace {

using ormi::testing::run_program;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sizes the string from the file's length first, so that one read fills it without regrowth.
// file_size throws when the path does not exist.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out(fs::file_size(path), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ormi_bench_verify: %s\n", what.c_str());
  std::exit(1);
}

// The whole body counts, including the result checks and any process it starts.
double seconds(const std::function<void()>& body) {
  auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. Five times give the one at index 2;
// four give the mean of those at 1 and 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// `file` written to a release file in `dir` in 16 KiB pieces, as a download writes it.
ormi::updates::ReleaseFile streamed(const fs::path& file, const fs::path& dir) {
  auto release = ormi::updates::ReleaseFile::create({dir});
  if (!release) die("release file: " + release.message());
  std::ifstream in(file, std::ios::binary);
  std::vector<char> piece(16 << 10);
  // The last, short read sets the stream's fail state but still delivers bytes, hence the gcount
  // test. A 40 KiB file gives pieces of 16, 16 and 8 KiB; the next read yields 0 bytes and ends
  // the loop.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    if (auto s = release->write(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount()))); !s) {
      die("release file: " + s.message());
    }
  }
  if (auto s = release->finish(); !s) die("release file: " + s.message());
  // Dereferencing gives an lvalue, which return would not move by itself.
  return std::move(*release);
}

struct Contender {
  std::string name;
  bool reference;  // a reference tool; the others are ours and are compared with it
  std::function<void()> body;
};

struct Contest {
  std::string name;
  std::vector<Contender> contenders;
};

// Runs the contenders in turn, `runs` rounds, so that drift in the machine hits all alike,
// and prints each median; for ours also the ratio of its time to each reference's time
// (below 1: faster than the reference).
void measure(const Contest& contest, int runs, double mib) {
  // Indexed like contest.contenders, as is medians below; the ratios rely on that shared order.
  std::vector<std::vector<double>> times(contest.contenders.size());
  for (int round = 0; round < runs; ++round) {
    for (std::size_t i = 0; i < contest.contenders.size(); ++i) times[i].push_back(seconds(contest.contenders[i].body));
  }
  std::vector<double> medians;
  for (const auto& t : times) medians.push_back(median(t));
  std::printf("%s\n", contest.name.c_str());
  for (std::size_t i = 0; i < contest.contenders.size(); ++i) {
    const Contender& c = contest.contenders[i];
    // Medians are in seconds: 0.05 s for 100 MiB prints as 50.0 ms and 2000.0 MiB/s.
    std::printf("  %-34s %8.1f ms  %8.1f MiB/s", c.name.c_str(), medians[i] * 1e3, mib / medians[i]);
    if (!c.reference) {
      for (std::size_t r = 0; r < contest.contenders.size(); ++r) {
        if (contest.contenders[r].reference) {
          // 50 ms against a reference's 100 ms prints 0.50. A contest with two references gives
          // two ratios on the same line.
          std::printf("   time ratio to %s: %.2f", contest.contenders[r].name.c_str(), medians[i] / medians[r]);
        }
      }
    }
    std::printf("\n");
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  // A result of 1 means libsodium was already initialised, so only negative values are failures.
  // This has to come before randombytes_buf.
  if (sodium_init() < 0) die("libsodium");

  std::string dir_name = (parent / "ormi-bench-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so dir may be taken from dir_name only afterwards.
  if (!mkdtemp(dir_name.data())) die("cannot make a scratch directory in " + parent.string());
  fs::path dir = dir_name;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  // The shift turns MiB into bytes: 100 becomes 104857600. The buffer stays alive because the
  // in-memory contender verifies it directly, while the others read the same bytes from the file.
  std::string data(mib << 20, '\0');
  randombytes_buf(data.data(), data.size());
  fs::path file = dir / "release.AppImage", pub = dir / "key.pub", sec = dir / "key.sec";
  write_file(file, data);
  // With -W the secret key has no password, so the signing below does not stop to ask for one.
  if (run_program({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}) != 0) die("minisign -G failed");
  fs::path sig_ed = dir / "prehashed.minisig", sig_legacy = dir / "legacy.minisig";
  // Without -l minisign signs a hash of the file, with it the file's bytes themselves; both
  // signatures come from the same key.
  if (run_program({"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x", sig_ed.string()}) != 0 ||
      run_program({"minisign", "-S", "-l", "-s", sec.string(), "-m", file.string(), "-x", sig_legacy.string()}) != 0) {
    die("minisign -S failed");
  }
  // The verifier is given the whole key file in base64, comment line included, and the signature
  // files likewise.
  const std::string key_b64 = ormi::updates::base64_encode(read_file(pub));

  std::printf("file: %zu MiB of random bytes in %s, median of %d runs\n\n", mib, dir.c_str(), runs);
  for (const auto& [label, sig] : {std::pair{"prehashed (ED)", sig_ed}, std::pair{"legacy (Ed)", sig_legacy}}) {
    const std::string sig_b64 = ormi::updates::base64_encode(read_file(sig));
    // A plain variable for the lambdas: before C++20 a structured binding cannot be captured.
    const fs::path sig_path = sig;
    Contest contest{std::string("verify, ") + label, {}};
    // The lambdas capture this iteration's locals by reference, so measure must run before the
    // iteration ends.
    contest.contenders.push_back({"ormi verify_release (in memory)", false, [&] {
      if (!ormi::updates::verify_release(data, sig_b64, key_b64)) die("verification failed");
    }});
    contest.contenders.push_back({"ormi read file + verify_release", false, [&] {
      if (!ormi::updates::verify_release(read_file(file), sig_b64, key_b64)) die("verification failed");
    }});
    // Includes writing a second copy of the file. The temporary ReleaseFile lives until the full
    // expression ends, so it outlasts verify_release.
    contest.contenders.push_back({"ormi read file + verify as streamed (ReleaseFile)", false, [&] {
      if (!ormi::updates::verify_release(streamed(file, dir).signed_file(), sig_b64, key_b64)) die("verification failed");
    }});
    // Includes starting the process and reading the file, so the in-memory figure above is not a
    // like-for-like comparison.
    contest.contenders.push_back({"minisign -V", true, [&] {
      if (run_program({"minisign", "-V", "-q", "-p", pub.string(), "-m", file.string(), "-x", sig_path.string()}) != 0) {
        die("minisign -V failed");
      }
    }});
    measure(contest, runs, static_cast<double>(mib));
  }

  fs::path target = dir / "installed.AppImage", copy_target = dir / "copied.AppImage";
  // The installer gets an existing, executable target, as it would in an update.
  write_file(target, "old");
  fs::permissions(target, fs::perms(0755));
  // Release file and target share one directory, which makes this the same-file-system case.
  const ormi::updates::CandidateDirs candidates{dir};
  Contest install{"install (raw AppImage, same file system)", {}};
  install.contenders.push_back({"ormi write release file + install_appimage (fsync)", false, [&] {
    auto release = streamed(file, dir);
    if (auto s = ormi::updates::install_appimage(release, target, candidates); !s) die("install: " + s.message());
  }});
  install.contenders.push_back({"cp", true, [&] {
    if (run_program({"cp", file.string(), copy_target.string()}) != 0) die("cp failed");
  }});
  // cp may return while data is still only in the page cache; sync waits for it to be written out,
  // which makes this the closer match for an install that uses fsync. It also pays for starting a
  // second process.
  install.contenders.push_back({"cp + sync FILE", true, [&] {
    if (run_program({"cp", file.string(), copy_target.string()}) != 0 || run_program({"sync", copy_target.string()}) != 0) die("cp failed");
  }});
  measure(install, runs, static_cast<double>(mib));
  return 0;
}
