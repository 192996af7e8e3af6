// The file a download streams into: what it holds and hashes, how it fails (a full disk, a
// file-size limit that cuts a write short), and that it never leaves a partial file or holds
// more memory than its buffer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/support.hpp"
#include "limited_child.hpp"
#include "updates/release_file.hpp"

namespace ormi::updates {
namespace {

using namespace ormi::updates::testing;

// Computes the expected hash directly with libsodium, with no key (null pointer, length 0) and as
// long as ContentHash. A match then means the file hashed the same bytes in the same order,
// however they were cut into writes.
ContentHash blake2b(std::string_view data) {
  ContentHash hash;
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  return hash;
}

// Feeds `data` to `file` in pieces of the given sizes, cycling through them.
shellkit::Status feed(ReleaseFile& file, std::string_view data, const std::vector<std::size_t>& pieces) {
  // `pieces` must not be empty, since its size is the divisor, and needs a non-zero size, or
  // `data` would not shrink. substr clamps the last piece: 100 bytes with the single size 16384
  // make one write of 100. Empty data makes no write and succeeds.
  for (std::size_t i = 0; !data.empty(); ++i) {
    const std::string_view piece = data.substr(0, pieces[i % pieces.size()]);
    // The first failure ends the feed and keeps its message, so the caller can check why writing
    // stopped.
    if (auto written = file.write(piece); !written) return written;
    data.remove_prefix(piece.size());
  }
  return {};
}

TEST(ReleaseFile, HoldsAndHashesWhatItIsGiven) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  const std::size_t buffer = ReleaseFile::buffer_bytes;
  // Sizes are written in terms of buffer_bytes, so the cases stay on the buffer's edges if that
  // constant changes.
  const Case cases[] = {
      {"empty", 0, {1}},
      {"shorter than the head", 5, {1}},
      {"byte by byte across the head", 100, {1}},
      {"one buffer exactly", buffer, {buffer}},
      {"pieces that straddle the buffer", 3 * buffer + 17, {16384, 7, buffer + 1}},
      {"one piece larger than the buffer", 2 * buffer + 5, {2 * buffer + 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = pattern_bytes(c.size, static_cast<std::uint32_t>(c.size));
    auto file = ReleaseFile::create({dir.path()});
    ASSERT_TRUE(file) << file.message();
    const fs::path path = file->path();
    EXPECT_EQ(path.parent_path(), dir.path());
    // rfind starting at position 0 can match only there, so a result of 0 means the name begins
    // with the prefix.
    EXPECT_EQ(path.filename().string().rfind(".ormi-update-new-", 0), 0u);
    EXPECT_EQ(permission_bits(path), 0600);
    ASSERT_TRUE(feed(*file, data, c.pieces));
    ASSERT_TRUE(file->finish());
    EXPECT_EQ(file->size(), data.size());
    EXPECT_TRUE(file->hash() == blake2b(data));
    EXPECT_EQ(file->head(), std::string_view(data).substr(0, ReleaseFile::head_bytes));
    EXPECT_TRUE(read_file(path) == data);
    auto content = file->content();
    ASSERT_TRUE(content) << content.message();
    EXPECT_TRUE(*content == data);
    // Reads the last ten bytes, then asks for ten from one byte further on, which must fail rather
    // than come back short. With 100 bytes, offset 90 covers bytes 90 to 99, while offset 91 would
    // need byte 100. The smallest cases are left out because size - 10 would wrap around.
    if (c.size > 10) {
      std::string middle(10, '\0');
      ASSERT_TRUE(file->read_at(c.size - 10, middle.data(), 10));
      EXPECT_EQ(middle, data.substr(c.size - 10));
      EXPECT_FALSE(file->read_at(c.size - 9, middle.data(), 10));
    }
    // Finished, it takes no more.
    EXPECT_FALSE(file->write("more"));
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{}) << "every file went with its owner";
}

TEST(ReleaseFile, GoesWithItsOwnerUnlessPlaced) {
  ScratchDir dir;
  const std::string data = pattern_bytes(3 << 20, 1);
  {
    auto unfinished = ReleaseFile::create({dir.path()});
    ASSERT_TRUE(unfinished);
    ASSERT_TRUE(unfinished->write(data));
    auto moved = std::move(*unfinished);  // the file follows its owner
    // A single entry shows that the move neither copied the file nor removed it.
    EXPECT_EQ(list_dir(dir.path()).size(), 1u);
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
  {
    ReleaseFile placed = release_file(data, {dir.path()});
    // The rename comes first, while path() still names the temporary file. placed() then releases
    // it from its owner, so the end of the block must leave the renamed file alone.
    ASSERT_EQ(::rename(placed.path().c_str(), (dir / "ORMI.AppImage").c_str()), 0);
    placed.placed();
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"ORMI.AppImage"});
  EXPECT_TRUE(read_file(dir / "ORMI.AppImage") == data);
}

TEST(ReleaseFile, IsMadeInTheFirstDirectoryThatTakesIt) {
  ScratchDir dir;
  fs::create_directories(dir / "second");
  auto file = ReleaseFile::create({dir / "missing", dir / "second"});
  ASSERT_TRUE(file) << file.message();
  EXPECT_EQ(file->path().parent_path(), dir / "second");
  auto none = ReleaseFile::create({dir / "missing", dir / "gone"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), "No such file or directory (os error 2)");
}

TEST(ReleaseFile, AFailedWriteLeavesNoFile) {
  const std::string data = pattern_bytes(4 << 20, 2);
  // A full disk: a tmpfs of 1 MiB.
  {
    TmpfsMount tmpfs("1m");
    if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.error();
    {
      auto file = ReleaseFile::create({tmpfs.path()});
      ASSERT_TRUE(file) << file.message();
      shellkit::Status status = feed(*file, data, {16384});
      // A full disk may show in one of the writes or only when finish() puts out what is still
      // buffered. Either place counts as the failure.
      if (status) status = file->finish();
      ASSERT_FALSE(status);
      EXPECT_EQ(status.message(), "No space left on device (os error 28)");
      EXPECT_FALSE(file->finish()) << "a failed file takes nothing more";
    }
    // The inner block has ended, so the owner is gone while the tmpfs is still mounted and can be
    // listed.
    EXPECT_EQ(list_dir(tmpfs.path()), std::vector<std::string>{});
  }
  // A file-size limit half-way through a buffer: the kernel writes part of it (a short write),
  // the write of the rest fails.
  ScratchDir dir;
  // The size limit and the ignored signal apply to a whole process, so they are set in a child.
  // Left at its default, SIGXFSZ would kill that child; ignored, the write fails with an error
  // instead. The 1 GiB of headroom keeps memory from being what fails here.
  std::string outcome = run_with_memory_limit(std::size_t{1} << 30, [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // One and a half buffers: the first fits whole and the second is cut in its middle.
    rlimit limit{(ReleaseFile::buffer_bytes * 3) / 2, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    auto file = ReleaseFile::create({dir.path()});
    if (!file) return file.message();
    shellkit::Status status = feed(*file, data, {65536});
    if (status) status = file->finish();
    // Measured while `file` is alive, since its file goes with it when the lambda returns.
    std::string seen = std::to_string(fs::file_size(file->path()));
    return (status ? std::string("written") : status.message()) + " after " + seen + " bytes";
  });
  EXPECT_EQ(outcome, "File too large (os error 27) after " + std::to_string((ReleaseFile::buffer_bytes * 3) / 2) +
                         " bytes");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

TEST(ReleaseFile, HoldsNoMoreThanItsBuffer) {
  // 512 MiB through a process that may grow by 32 MiB.
  ScratchDir dir;
  std::string outcome = run_with_memory_limit(std::size_t{32} << 20, [&] {
    auto file = ReleaseFile::create({dir.path()});
    if (!file) return file.message();
    std::string piece(16384, 'r');
    // 512 MiB in pieces of 16384 bytes is 32768 writes, sixteen times the headroom in total, so
    // keeping the content in memory would hit the limit.
    for (std::size_t i = 0; i < (std::size_t{512} << 20) / piece.size(); ++i) {
      if (auto written = file->write(piece); !written) return written.message();
    }
    if (auto done = file->finish(); !done) return done.message();
    return "written " + std::to_string(file->size());
  });
  EXPECT_EQ(outcome, "written " + std::to_string(std::size_t{512} << 20));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace ormi::updates
