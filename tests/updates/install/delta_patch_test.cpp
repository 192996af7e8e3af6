// Rebuilding a file from a patch made by the zstd tool itself, and what is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "install/support.hpp"
#include "updates/delta_patch.hpp"

namespace ormi::updates {
namespace {

using namespace ormi::updates::testing;

constexpr std::size_t mib = std::size_t{1} << 20;
const PatchLimits generous{std::size_t{2} << 30, 31};

// A zstd frame written by hand: magic, a single-segment header declaring `declared` bytes
// (8-byte field), and one last raw block holding `content`.
std::string handmade_frame(std::uint64_t declared, std::string_view content) {
  std::string f("\x28\xb5\x2f\xfd", 4);
  f += static_cast<char>(0xE0);  // 8-byte content size, single segment, no checksum, no dictionary id
  for (int i = 0; i < 8; ++i) f += static_cast<char>((declared >> (8 * i)) & 0xff);
  const std::uint32_t block = (static_cast<std::uint32_t>(content.size()) << 3) | 1u;  // raw, last
  for (int i = 0; i < 3; ++i) f += static_cast<char>((block >> (8 * i)) & 0xff);
  f += content;
  return f;
}

class DeltaPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = pattern_bytes(3 * mib, 1);
    new_ = old_.substr(0, mib) + "one line more\n" + old_.substr(mib, mib) + pattern_bytes(4096, 2) + old_.substr(2 * mib);
  }

  // `zstd --patch-from=<reference> <target>` with further options.
  std::string zstd_patch(std::string_view reference, std::string_view target, std::vector<std::string> extra = {}) {
    write_file(dir_ / "ref", reference);
    write_file(dir_ / "target", target);
    std::vector<std::string> argv{"zstd", "-q", "-f", "--patch-from=" + (dir_ / "ref").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {(dir_ / "target").string(), "-o", (dir_ / "patch").string()});
    EXPECT_EQ(run_program(argv), 0);
    return read_file(dir_ / "patch");
  }

  ScratchDir dir_;
  std::string old_, new_;
};

TEST_F(DeltaPatch, RebuildsWhatTheZstdToolDiffed) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--long=23"}, {"-19", "--long=22"}, {"--no-check"}}) {
    SCOPED_TRACE(options.empty() ? "defaults" : options.front());
    std::string patch = zstd_patch(old_, new_, options);
    EXPECT_LT(patch.size(), 64 * 1024u);
    auto rebuilt = apply_patch(old_, patch, generous);
    ASSERT_TRUE(rebuilt) << rebuilt.message();
    EXPECT_TRUE(*rebuilt == new_);
  }
}

TEST_F(DeltaPatch, RefusesWhatItCannotRebuildWithinItsLimits) {
  const std::string patch = zstd_patch(old_, new_);
  const std::string unchecked = zstd_patch(old_, new_, {"--no-check"});
  std::string cut_declared = handmade_frame(10, "0123456789");
  std::string zeros(8 * mib, '\0');
  write_file(dir_ / "zeros", zeros);
  ASSERT_EQ(run_program({"zstd", "-q", "-f", "--no-content-size", (dir_ / "zeros").string(), "-o",
                         (dir_ / "zeros.zst").string()}),
            0);
  const std::string undeclared = read_file(dir_ / "zeros.zst");
  // A frame of a file 16 MiB large that claims 1 MiB: its output outgrows what was declared.
  std::string understated = zstd_patch("", std::string(16 * mib, 'z'));
  {
    // Rewrite the declared size in place: single segment, 4-byte field (16 MiB needs it).
    const unsigned char fhd = static_cast<unsigned char>(understated[4]);
    ASSERT_EQ(fhd >> 6, 2) << "a 4-byte content size field";
    ASSERT_TRUE(fhd & 0x20) << "single segment";
    std::size_t at = 5 + (fhd & 3 ? (1u << ((fhd & 3) - 1)) : 0);
    const std::uint32_t claimed = 1 << 20;
    for (int i = 0; i < 4; ++i) understated[at + i] = static_cast<char>((claimed >> (8 * i)) & 0xff);
  }

  struct Case {
    const char* name;
    std::string reference;
    std::string patch;
    PatchLimits limits;
    std::function<bool(const std::string&)> expected;
  };
  auto is = [](std::string text) { return [text](const std::string& m) { return m == text; }; };
  auto any_failure = [](const std::string&) { return true; };
  const std::vector<Case> cases = {
      {"truncated", old_, patch.substr(0, patch.size() / 2), generous, is("the patch is not one complete zstd frame")},
      {"cut after its header", old_, patch.substr(0, 12), generous, is("the patch is not one complete zstd frame")},
      {"empty", old_, "", generous, is("the patch is not one complete zstd frame")},
      {"a second frame after it", old_, patch + patch, generous, is("the patch is not one complete zstd frame")},
      {"not zstd at all", old_, std::string("\x7f" "ELF", 4) + std::string(100, '\0'), generous,
       is("the patch is not one complete zstd frame")},
      {"another reference (caught by zstd's checksum)", pattern_bytes(3 * mib, 9), patch, generous,
       is("Restored data doesn't match checksum")},
      {"another reference, no checksum: decodes to another file or fails", pattern_bytes(3 * mib, 9), unchecked,
       generous, any_failure},
      {"no declared size", old_, undeclared, generous, is("the patch does not declare the size of the file it rebuilds")},
      {"declares more than the limit", old_, patch, PatchLimits{new_.size() - 1, 31},
       is("the patch rebuilds " + std::to_string(new_.size()) + " bytes, more than the limit of " +
          std::to_string(new_.size() - 1))},
      {"declares 3 GiB", old_, handmade_frame(std::uint64_t{3} << 30, "x"), generous,
       is("the patch rebuilds 3221225472 bytes, more than the limit of 2147483648")},
      {"declares 2^64-3 bytes", old_, handmade_frame(~std::uint64_t{0} - 2, "x"), generous, any_failure},
      {"writes more than it declared", "", understated, generous, is("Destination buffer is too small")},
      {"declares more than it writes", old_, handmade_frame(1000, "short"), generous, any_failure},
      {"needs a wider window", old_, patch, PatchLimits{std::size_t{2} << 30, 20},
       is("the patch needs a window of 2^22 bytes, more than 2^20")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rebuilt = apply_patch(c.reference, c.patch, c.limits);
    if (rebuilt) {
      // Whatever comes out of a wrong reference is never the new file.
      EXPECT_FALSE(*rebuilt == new_);
      EXPECT_TRUE(c.expected("")) << "rebuilt " << rebuilt->size() << " bytes";
    } else {
      EXPECT_TRUE(c.expected(rebuilt.message())) << rebuilt.message();
    }
  }
}

TEST(DeltaPatchWindow, CoversTheWholeFile) {
  const std::vector<std::pair<std::size_t, unsigned>> cases = {
      {0, 10}, {1, 10}, {1024, 10}, {1025, 11}, {std::size_t{100} << 20, 27}, {std::size_t{128} << 20, 27},
      {(std::size_t{128} << 20) + 1, 28}, {std::size_t{2} << 30, 31}};
  for (const auto& [size, log] : cases) EXPECT_EQ(window_log_for(size), log) << size;
}

TEST(ReadRegularFile, ReadsOnlyARegularFileWithinTheLimit) {
  ScratchDir dir;
  write_file(dir / "file", "content of the file");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::size_t max;
    std::optional<std::string> content;  // none: refused
  };
  const Case cases[] = {
      {"a regular file", dir / "file", 100, "content of the file"},
      {"exactly at the limit", dir / "file", 19, "content of the file"},
      {"beyond the limit", dir / "file", 18, std::nullopt},
      {"a symbolic link to it", dir / "link", 100, std::nullopt},
      {"a directory", dir / "dir", 100, std::nullopt},
      {"a FIFO (no wait for a writer)", dir / "fifo", 100, std::nullopt},
      {"nothing", dir / "missing", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_regular_file(c.path, c.max);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.content) << (got ? "" : got.message());
  }
}

}  // namespace
}  // namespace ormi::updates
