/*
 * Checks how the updater finds and reads an AppImage inside a gzipped tar. Archives built in
 * memory, packed by the tar program or cut short go through `extract`, which hands
 * stream_first_regular_file the name filter and a sink that gathers the bytes. The outcome has two
 * layers that the tests keep apart: a failed result means that the archive, the limit or the sink
 * gave an error, while a successful result with an empty optional means that no entry qualified.
 */
#include <gtest/gtest.h>

#include "install/support.hpp"
#include "updates/archive_reader.hpp"

namespace ormi::updates {
namespace {

using namespace ormi::updates::testing;
using Kind = TarEntry::Kind;

// Content and chunk figures are what the sink saw, kept even when `result` is a failure, so a test
// can prove that nothing was written before a refusal.
struct Extracted {
  shellkit::Result<std::optional<TarEntryInfo>> result;
  std::string content;
  std::size_t largest_chunk = 0;
  std::size_t chunks = 0;
};

// The sink writes to locals by reference, and they move into the result only after streaming has
// ended. The default limit is 4 GiB, far above the test files; the 64-bit type matters, since
// shifting a 32-bit int by 32 is undefined.
Extracted extract(std::string_view archive, std::uint64_t max_size = std::uint64_t{1} << 32) {
  std::string content;
  std::size_t largest = 0, chunks = 0;
  auto result = stream_first_regular_file(
      archive, is_appimage_entry_name,
      [&](std::string_view chunk) -> shellkit::Status {
        content.append(chunk);
        largest = std::max(largest, chunk.size());
        ++chunks;
        return {};
      },
      max_size);
  return Extracted{std::move(result), std::move(content), largest, chunks};
}

TEST(ArchiveReader, NamesWithTheAppImageExtension) {
  // The match is case-sensitive and needs the extension at the very end with a name before the
  // dot. It judges the extension alone, so a path that climbs with `../` passes.
  const std::pair<std::string_view, bool> names[] = {
      {"ormi.AppImage", true},          {"dir/ormi_0.3.0_amd64.AppImage", true},
      {"./ormi.AppImage", true},        {"../../escape.AppImage", true},
      {"ormi.appimage", false},         {"ormi.AppImage.sig", false},
      {"AppImage", false},              {".AppImage", false},
      {"dir.AppImage/", false},         {"ormi.tar.gz", false},
  };
  for (const auto& [name, wanted] : names) EXPECT_EQ(is_appimage_entry_name(name), wanted) << name;
}

struct ArchiveCase {
  const char* name;
  std::vector<TarEntry> entries;
  std::optional<std::string> expected;  // content of the chosen entry; nullopt: none qualifies
  std::string expected_path;
};

TEST(ArchiveReader, TakesTheFirstRegularAppImageFile) {
  // Different seeds and sizes, so content taken from the wrong entry cannot pass for the right
  // one.
  const std::string app = pattern_bytes(200000, 1), other = pattern_bytes(1000, 2);
  const ArchiveCase cases[] = {
      {"readme and AppImage",
       {{Kind::file, "README.md", "read me\n"}, {Kind::file, "ormi.AppImage", app}},
       app, "ormi.AppImage"},
      {"symbolic link first",
       {{Kind::file, "payload", other}, {Kind::symlink, "x.AppImage", "payload"}, {Kind::file, "y.AppImage", app}},
       app, "y.AppImage"},
      {"symbolic link pointing outside",
       {{Kind::symlink, "x.AppImage", "/etc/passwd"}, {Kind::file, "bin/ormi.AppImage", app}},
       app, "bin/ormi.AppImage"},
      {"hard link first",
       {{Kind::file, "bin/real", other}, {Kind::hardlink, "a.AppImage", "bin/real"}, {Kind::file, "b.AppImage", app}},
       app, "b.AppImage"},
      {"directory with the extension",
       {{Kind::directory, "d.AppImage", ""}, {Kind::file, "d.AppImage/inner", other}, {Kind::file, "e.AppImage", app}},
       app, "e.AppImage"},
      {"two AppImages",
       {{Kind::file, "first.AppImage", app}, {Kind::file, "second.AppImage", other}},
       app, "first.AppImage"},
      {"traversing name",
       {{Kind::file, "../../escape.AppImage", app}},
       app, "../../escape.AppImage"},
      {"empty AppImage",
       {{Kind::file, "empty.AppImage", ""}},
       std::string(), "empty.AppImage"},
      {"no AppImage",
       {{Kind::file, "README.md", "read me\n"}, {Kind::file, "ormi.appimage", other}, {Kind::file, "AppImage", other},
        {Kind::file, "ormi.AppImage.sig", other}, {Kind::symlink, "l.AppImage", "README.md"}},
       std::nullopt, ""},
      {"empty archive", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extract(make_tar_gz(c.entries));
    ASSERT_TRUE(got.result) << got.result.message();
    // Compared before the optional is opened: an empty AppImage yields a present entry of size 0,
    // unlike an archive where nothing qualifies.
    ASSERT_EQ(got.result->has_value(), c.expected.has_value());
    if (!c.expected) continue;
    EXPECT_EQ((*got.result)->path, c.expected_path);
    EXPECT_EQ((*got.result)->size, c.expected->size());
    // Plain equality inside EXPECT_TRUE keeps a mismatch from printing 200000 bytes of binary.
    EXPECT_TRUE(got.content == *c.expected);
  }
}

TEST(ArchiveReader, ReadsArchivesMadeByGnuTar) {
  ScratchDir dir;
  fs::create_directories(dir / "release/docs");
  const std::string app = pattern_bytes(3 << 20, 3);
  write_file(dir / "release/docs/README", "notes\n");
  write_file(dir / "release/ormi_0.3.0_amd64.AppImage", app, 0755);
  // Listed ahead of the real file in the tar command below, so the reader first meets a matching
  // name that is a link and has to pass over it.
  fs::create_symlink("ormi_0.3.0_amd64.AppImage", dir / "release/a-link.AppImage");
  fs::path archive = dir / "release.tar.gz";
  for (const char* format : {"gnu", "posix", "ustar"}) {
    SCOPED_TRACE(format);
    // -C makes the stored names relative to release/, which is why the expected path has no
    // directory. Each round overwrites the same archive.
    ASSERT_EQ(run_program({"tar", "-C", (dir / "release").string(), std::string("--format=") + format, "-czf",
                   archive.string(), "docs", "a-link.AppImage", "ormi_0.3.0_amd64.AppImage"}),
              0);
    auto got = extract(read_file(archive));
    ASSERT_TRUE(got.result) << got.result.message();
    ASSERT_TRUE(got.result->has_value());
    EXPECT_EQ((*got.result)->path, "ormi_0.3.0_amd64.AppImage");
    EXPECT_TRUE(got.content == app);
    // Streamed in pieces, not gathered in memory first.
    EXPECT_GT(got.chunks, 1u);
    EXPECT_LE(got.largest_chunk, std::size_t{1} << 20);
  }
}

TEST(ArchiveReader, StopsAtTheSizeLimit) {
  const std::string app = pattern_bytes(3 << 20, 4);
  std::string archive = make_tar_gz({{Kind::file, "big.AppImage", app}});
  auto over = extract(archive, (1 << 20) + 1);
  ASSERT_FALSE(over.result);
  EXPECT_EQ(over.result.message(), "archive entry big.AppImage is larger than the limit of 1048577 bytes");
  // The declared size gives it away before a byte is written.
  EXPECT_TRUE(over.content.empty());

  // The limit is inclusive: an entry of exactly 3145728 bytes passes when that is the limit.
  auto exact = extract(archive, app.size());
  ASSERT_TRUE(exact.result) << exact.result.message();
  EXPECT_TRUE(exact.content == app);
}

TEST(ArchiveReader, FailsOnDamagedArchives) {
  ScratchDir dir;
  const std::string app = pattern_bytes(2 << 20, 6);
  std::string archive = make_tar_gz({{Kind::file, "README", "x"}, {Kind::file, "ormi.AppImage", app}});
  write_file(dir / "plain", app);
  ASSERT_EQ(run_program({"gzip", "-k", (dir / "plain").string()}), 0);
  // Ten bytes are just the fixed part of a gzip header, with no compressed data behind it.
  const std::pair<const char*, std::string> cases[] = {
      {"cut in the middle of the AppImage", archive.substr(0, archive.size() / 2)},
      {"gzip without a tar inside", read_file(dir / "plain.gz")},
      {"gzip header only", archive.substr(0, 10)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto got = extract(bytes);
    // Damage has to surface as a failure; an empty optional would read as an intact archive
    // without an AppImage.
    ASSERT_FALSE(got.result);
    EXPECT_FALSE(got.result.message().empty());
  }
}

TEST(ArchiveReader, PassesOnTheSinksFailure) {
  std::string archive = make_tar_gz({{Kind::file, "ormi.AppImage", pattern_bytes(1000, 8)}});
  // The entry has 1000 bytes against a limit of 1 MiB, so the sink's refusal is the only cause of
  // failure, and its text must arrive unchanged.
  auto result = stream_first_regular_file(
      archive, is_appimage_entry_name,
      [](std::string_view) -> shellkit::Status { return shellkit::fail("No space left on device (os error 28)"); },
      1 << 20);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace ormi::updates
