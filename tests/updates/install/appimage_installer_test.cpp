// AppImage replacement on real file systems: scratch directories, tmpfs and bind mounts made
// for the test, running executables and installers killed half-way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "install/support.hpp"
#include "platform/core/log.hpp"
#include "updates/appimage_installer.hpp"
#include "updates/update_leftovers.hpp"

extern char** environ;

namespace ormi::updates {
namespace {

using namespace ormi::updates::testing;
using Kind = TarEntry::Kind;

// These two texts are compared whole with the installer's messages, so rewording one there means
// rewording it here too.
constexpr std::string_view not_in_archive = "binary for the current target not found in the archive";
constexpr std::string_view no_mount_point = "temp directory is not on the same mount point as the AppImage";

// What the old AppImage was, to show that a failed installation left it alone.
struct Snapshot {
  std::string content;
  mode_t mode;
  // Tells replacement from rewriting: a new file renamed over the path brings another inode, even
  // when its bytes and mode are the same.
  ino_t inode;

  static Snapshot of(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the setuid, setgid and sticky bits along with
    // the nine permission bits, so losing any of them shows up as a change.
    return Snapshot{read_file(path), static_cast<mode_t>(st.st_mode & 07777), st.st_ino};
  }
  void expect_unchanged(const fs::path& path) const {
    Snapshot now = of(path);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not megabytes of
    // binary content.
    EXPECT_TRUE(now.content == content) << "the AppImage's content changed";
    EXPECT_EQ(now.mode, mode);
    EXPECT_EQ(now.inode, inode) << "the AppImage was replaced";
  }
};

// Names the installer leaves behind when it does not clean up.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& name : list_dir(dir)) {
    // rfind with position 0 can match only at the very start, which makes it a prefix test. Both
    // prefixes are needed: the private temporary directory has a plain name, while a new file
    // beside the AppImage begins with a dot.
    if (name.rfind("ormi-update-", 0) == 0 || name.rfind(".ormi-update-new-", 0) == 0) found.push_back(name);
  }
  return found;
}

// Every step, as an installation that writes a new file (an archive's AppImage, or a release
// downloaded to another file system) goes through them.
constexpr InstallStep all_steps[] = {
    InstallStep::temp_dir_ready,       InstallStep::backup_made,       InstallStep::new_file_created,
    InstallStep::new_file_part_written, InstallStep::new_file_written, InstallStep::new_file_synced,
    InstallStep::renamed_into_place,   InstallStep::directory_synced,  InstallStep::cleaned_up,
};
// The steps of a release downloaded beside the AppImage, which is renamed into place itself.
constexpr InstallStep rename_steps[] = {
    InstallStep::temp_dir_ready,     InstallStep::backup_made,      InstallStep::new_file_synced,
    InstallStep::renamed_into_place, InstallStep::directory_synced, InstallStep::cleaned_up,
};

// An archive goes through all nine steps and a raw release beside the AppImage through six. The
// argument really picks between writing a new file and renaming the download, so a raw release
// that must be copied across file systems is also expected to match steps_of(true).
std::vector<InstallStep> steps_of(bool packed) {
  return packed ? std::vector<InstallStep>(std::begin(all_steps), std::end(all_steps))
                : std::vector<InstallStep>(std::begin(rename_steps), std::end(rename_steps));
}

// Captures log lines while alive.
class LogCapture {
 public:
  // The sink is process-wide and holds a pointer to this object, so only one capture should live
  // at a time, and the destructor has to take the sink out before the members go.
  LogCapture() {
    shellkit::log::install_sink(
        [this](shellkit::log::Level, std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        },
        shellkit::log::Level::debug);
  }
  ~LogCapture() { shellkit::log::install_sink(nullptr, shellkit::log::Level::error); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so a line arriving from another thread cannot
    // change the vector halfway through.
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Gives each test a fresh scratch tree with an old AppImage in place. Tests build a release from
// new_, install it over appimage() with candidates_for(), and then look at the install path and at
// what remains in the candidate directories.
class AppImageInstall : public ::testing::Test {
 protected:
  // The three directories share one scratch root and therefore normally one file system, so the
  // first candidate, tmp_dir(), is good enough unless a test mounts something else.
  void SetUp() override {
    fs::create_directories(tmp_dir());
    fs::create_directories(cache_dir());
    fs::create_directories(app_dir());
    write_file(appimage(), old_, 0755);
  }
  fs::path tmp_dir() const { return root_ / "tmp"; }
  fs::path cache_dir() const { return root_ / "cache"; }
  fs::path app_dir() const { return root_ / "apps"; }
  fs::path appimage() const { return app_dir() / "ormi.AppImage"; }
  // Answers tmp_dir(), cache_dir() and the directory of the install path, in that order. The home
  // directory is a dummy, since it matters only when no usable cache directory is given.
  CandidateDirs candidates_for(const fs::path& install) const {
    return candidate_temp_dirs(install, TempEnvironment{tmp_dir().string(), cache_dir().string(), "/nonexistent"});
  }
  void expect_no_leftovers(const std::vector<fs::path>& dirs) {
    for (const auto& d : dirs) EXPECT_TRUE(leftovers(d).empty()) << "left in " << d;
  }

  // Declared first and so destroyed last, after the other members of the fixture.
  ScratchDir root_;
  // The two contents differ in length as well as in pattern, 3145728 against 3158073 bytes, so
  // neither a partly written nor an overlong file can pass for one of them.
  const std::string old_ = pattern_bytes(3 << 20, 100);
  const std::string new_ = pattern_bytes((3 << 20) + 12345, 200);
};

TEST(CandidateTempDirs, FollowTheEnvironment) {
  struct Case {
    const char* name;
    TempEnvironment env;
    fs::path install;
    CandidateDirs expected;
  };
  // The order of the expected directories matters, because the installer tries them from first to
  // last. An empty TMPDIR counts as unset and gives /tmp. A relative cache directory is ignored in
  // favour of .cache under the home directory, and with no home directory either that entry is
  // dropped, leaving two. An install path without a directory gives "." as its own.
  const Case cases[] = {
      {"defaults", {std::nullopt, std::nullopt, "/home/u"}, "/opt/apps/ormi.AppImage",
       {"/tmp", "/home/u/.cache", "/opt/apps"}},
      {"all set", {"/var/tmp", "/xdg/cache", "/home/u"}, "/opt/apps/ormi.AppImage",
       {"/var/tmp", "/xdg/cache", "/opt/apps"}},
      {"empty TMPDIR", {"", std::nullopt, "/home/u"}, "/opt/ormi.AppImage", {"/tmp", "/home/u/.cache", "/opt"}},
      {"relative cache directory", {std::nullopt, "cache", "/home/u"}, "/opt/ormi.AppImage",
       {"/tmp", "/home/u/.cache", "/opt"}},
      {"no home directory", {std::nullopt, "cache", std::nullopt}, "/opt/ormi.AppImage", {"/tmp", "/opt"}},
      {"install path without a directory", {"/t", std::nullopt, "/h"}, "ormi.AppImage", {"/t", "/h/.cache", "."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_temp_dirs(c.install, c.env), c.expected) << c.name;
  }
}

TEST_F(AppImageInstall, RewritesTheAppImageKeepingItsPermissionBits) {
  // 04755 shows that bits above 0777 survive, and 0500 that the old file need not be writable by
  // its owner. The old content is written again in each round, as otherwise the later rounds would
  // start from an AppImage that is already new.
  for (mode_t mode : {0755, 0700, 0751, 04755, 0500}) {
    SCOPED_TRACE(std::to_string(mode));
    write_file(appimage(), old_, mode);
    LogCapture log;
    auto installed = install_bytes(new_, appimage(), candidates_for(appimage()));
    ASSERT_TRUE(installed) << installed.message();
    EXPECT_TRUE(read_file(appimage()) == new_);
    EXPECT_EQ(permission_bits(appimage()), mode);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"rewriting AppImage"});
    // The whole directory is listed here, which also catches a stray file whose name leftovers()
    // does not know.
    EXPECT_EQ(list_dir(app_dir()), std::vector<std::string>{"ormi.AppImage"});
    expect_no_leftovers({tmp_dir(), cache_dir()});
  }
}

TEST_F(AppImageInstall, UnpacksTheAppImageFromAGzipTar) {
  // The symbolic link has a fitting name and comes before the real AppImage, so the installer must
  // look at the kind of an entry as well as its name and go on searching past it.
  std::string release = make_tar_gz({{Kind::file, "README.md", "release notes\n"},
                                     {Kind::symlink, "latest.AppImage", "ormi_0.3.0_amd64.AppImage"},
                                     {Kind::file, "ormi_0.3.0_amd64.AppImage", new_}});
  LogCapture log;
  auto installed = install_bytes(release, appimage(), candidates_for(appimage()));
  ASSERT_TRUE(installed) << installed.message();
  EXPECT_TRUE(read_file(appimage()) == new_);
  // The archive says 0644; the AppImage keeps its own bits and stays executable.
  EXPECT_EQ(permission_bits(appimage()), 0755);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"extracting AppImage"});
  EXPECT_EQ(list_dir(app_dir()), std::vector<std::string>{"ormi.AppImage"});
  expect_no_leftovers({tmp_dir(), cache_dir()});
}

// Each release fails for its own reason while the archive is read. In every case the old AppImage
// must keep its content, mode and inode, and no temporary file may remain.
TEST_F(AppImageInstall, FailuresLeaveTheOldAppImageAlone) {
  struct Case {
    const char* name;
    std::string release;
    std::uint64_t max_size;
    std::string expected;
  };
  const std::string archive = make_tar_gz({{Kind::file, "README", "x"}, {Kind::file, "ormi.AppImage", new_}});
  // A limit of 1u << 30 is far above the 3158073 bytes of the AppImage and never decides the
  // outcome. In the last case 1 << 20 is 1048576, below that size, so the intact archive is
  // refused for its entry's size alone.
  const Case cases[] = {
      {"archive without an AppImage",
       make_tar_gz({{Kind::file, "README", "x"}, {Kind::symlink, "ormi.AppImage", "README"}}), 1u << 30,
       std::string(not_in_archive)},
      {"damaged archive", archive.substr(0, archive.size() / 2), 1u << 30, "truncated gzip input"},
      {"AppImage over the size limit", archive, 1 << 20,
       "archive entry ormi.AppImage is larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot before = Snapshot::of(appimage());
    InstallOptions options;
    options.max_extracted_size = c.max_size;
    auto installed = install_bytes(c.release, appimage(), candidates_for(appimage()), options);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.message(), c.expected);
    before.expect_unchanged(appimage());
    EXPECT_EQ(list_dir(app_dir()), std::vector<std::string>{"ormi.AppImage"});
    expect_no_leftovers({tmp_dir(), cache_dir()});
  }
}

TEST_F(AppImageInstall, FailsWithTheIoErrorForMissingPaths) {
  // The candidates belong to the existing AppImage and are all usable, which leaves the missing
  // install path as the only cause of the error.
  auto missing = install_bytes(new_, app_dir() / "gone.AppImage", candidates_for(appimage()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");

  // A candidate that cannot hold a temporary directory ends the installation.
  Snapshot before = Snapshot::of(appimage());
  // The second candidate exists and would serve, yet the installer does not go on to it. Only a
  // directory on another file system is passed over; an error while making the temporary directory
  // is final.
  auto no_tmp = install_bytes(new_, appimage(), {root_ / "no-such-dir", app_dir()});
  ASSERT_FALSE(no_tmp);
  EXPECT_EQ(no_tmp.message(), "No such file or directory (os error 2)");
  before.expect_unchanged(appimage());
  expect_no_leftovers({app_dir()});
}

TEST_F(AppImageInstall, KeepsTheBackupInAPrivateDirectoryUntilTheNewFileIsInPlace) {
  std::vector<fs::path> seen;
  InstallOptions options;
  options.on_step = [&](InstallStep step) {
    // This is the last step before the rename, when the backup and the old AppImage at the install
    // path must both still be whole.
    if (step != InstallStep::new_file_synced) return;
    auto dirs = leftovers(tmp_dir());
    ASSERT_EQ(dirs.size(), 1u);
    fs::path dir = tmp_dir() / dirs[0];
    EXPECT_EQ(permission_bits(dir), 0700);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"current_app.AppImage"});
    EXPECT_TRUE(read_file(dir / "current_app.AppImage") == old_);
    // The install path still names the whole old AppImage.
    EXPECT_TRUE(read_file(appimage()) == old_);
    seen.push_back(dir);
  };
  ASSERT_TRUE(install_bytes(new_, appimage(), candidates_for(appimage()), options));
  // An ASSERT inside the callback leaves only the callback and not the test. The count therefore
  // also proves that the checks ran to their end, exactly once.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(fs::exists(seen[0]));
}

TEST_F(AppImageInstall, ReplacesARunningAppImage) {
  // A copy of sleep(1) stands in for the running AppImage.
  fs::copy_file("/bin/sleep", appimage(), fs::copy_options::overwrite_existing);
  ::chmod(appimage().c_str(), 0755);
  // posix_spawn takes an array of non-const pointers, so the arguments live in strings whose
  // buffers stay valid through the call. The 120 seconds only need to outlast the installation, as
  // the process is killed afterwards.
  std::string program = appimage().string(), seconds = "120";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // The kernel refuses to open a running executable for writing.
  int fd = ::open(appimage().c_str(), O_WRONLY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ETXTBSY);
  if (fd >= 0) ::close(fd);

  auto installed = install_bytes(new_, appimage(), candidates_for(appimage()));
  EXPECT_TRUE(installed) << installed.message();
  EXPECT_TRUE(read_file(appimage()) == new_);
  EXPECT_EQ(permission_bits(appimage()), 0755);
  // Signal 0 delivers nothing and only asks whether the process exists. A child that has exited
  // but was not waited for still does, so the WIFSIGNALED check below is needed as well: it holds
  // only if SIGKILL ended the process.
  EXPECT_EQ(::kill(pid, 0), 0) << "the running AppImage was disturbed";

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(AppImageInstall, CopiesTheBackupWhereHardLinksAreRefused) {
  // The same device under another mount: link(2) refuses, the rename beside the AppImage works.
  BindMount bind(app_dir(), false);
  // Mounting needs rights that not every environment grants, so the test is skipped there rather
  // than failed.
  if (!bind.mounted()) GTEST_SKIP() << bind.error();
  fs::path install = bind.path() / "ormi.AppImage";
  // Equal device numbers make the installer accept tmp_dir() for the backup, although link(2)
  // fails between two mounts even of the same file system. Without this condition the copying
  // branch would not be reached.
  ASSERT_EQ(device_of(install), device_of(tmp_dir()));
  bool copied = false;
  InstallOptions options;
  options.on_step = [&](InstallStep step) {
    if (step != InstallStep::backup_made) return;
    auto dirs = leftovers(tmp_dir());
    ASSERT_EQ(dirs.size(), 1u);
    fs::path backup = tmp_dir() / dirs[0] / "current_app.AppImage";
    struct stat a, b;
    ASSERT_EQ(::stat(backup.c_str(), &a), 0);
    ASSERT_EQ(::stat(install.c_str(), &b), 0);
    // A hard link would share the inode of the AppImage; another inode with equal content means a
    // copy. The flag stays false if the step is never reached or an ASSERT above ends the callback
    // early.
    copied = a.st_ino != b.st_ino && read_file(backup) == old_;
  };
  auto installed = install_bytes(new_, install, candidate_temp_dirs(install, {tmp_dir().string(), std::nullopt, std::nullopt}),
                                    options);
  ASSERT_TRUE(installed) << installed.message();
  EXPECT_TRUE(copied);
  EXPECT_TRUE(read_file(install) == new_);
  // app_dir() is the directory behind the bind mount, so files left beside the AppImage would show
  // up here under their original path.
  expect_no_leftovers({tmp_dir(), app_dir()});
}

TEST_F(AppImageInstall, UsesTheAppImagesOwnDirectoryOnAnotherFileSystem) {
  TmpfsMount tmpfs;
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.error();
  fs::path dir = tmpfs.path() / "Applications";
  fs::create_directories(dir);
  fs::path install = dir / "ormi.AppImage";
  write_file(install, old_, 0755);
  // Both earlier candidates must be on another device than the AppImage; otherwise one of them
  // would be taken and the fallback to its own directory would go untested.
  ASSERT_NE(device_of(install), device_of(tmp_dir()));
  ASSERT_NE(device_of(install), device_of(cache_dir()));

  CandidateDirs candidates = candidates_for(install);
  ASSERT_EQ(candidates.back(), dir);
  bool checked = false;
  InstallOptions options;
  options.on_step = [&](InstallStep step) {
    if (step != InstallStep::backup_made) return;
    auto dirs = leftovers(dir);
    // Besides the downloaded release, waiting to be renamed:
    std::erase_if(dirs, [](const std::string& name) { return name.rfind(".ormi-update-new-", 0) == 0; });
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(permission_bits(dir / dirs[0]), 0700);
    EXPECT_TRUE(read_file(dir / dirs[0] / "current_app.AppImage") == old_);
    // The candidates on the other file system were tried and given up.
    EXPECT_TRUE(leftovers(tmp_dir()).empty());
    EXPECT_TRUE(leftovers(cache_dir()).empty());
    checked = true;
  };
  auto installed = install_bytes(new_, install, candidates, options);
  ASSERT_TRUE(installed) << installed.message();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(read_file(install) == new_);
  EXPECT_EQ(permission_bits(install), 0755);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"ormi.AppImage"});
}

TEST_F(AppImageInstall, CopiesAReleaseDownloadedToAnotherFileSystem) {
  // The AppImage's directory took no download, so the release waits in the temporary
  // directory, on another file system: it is copied beside the AppImage and renamed there.
  TmpfsMount tmpfs;
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.error();
  fs::path install = tmpfs.path() / "ormi.AppImage";
  write_file(install, old_, 0750);
  std::vector<InstallStep> steps;
  InstallOptions options;
  options.on_step = [&](InstallStep step) { steps.push_back(step); };
  // Placing the release in tmp_dir() makes a direct rename impossible, since rename(2) does not
  // work across file systems.
  ReleaseFile release = release_file(new_, {tmp_dir()});
  auto installed = install_appimage(release, install, candidates_for(install), options);
  ASSERT_TRUE(installed) << installed.message();
  EXPECT_TRUE(read_file(install) == new_);
  EXPECT_EQ(permission_bits(install), 0750);
  // The release is not packed, yet it passes through all nine steps, because copying it creates,
  // writes and syncs a new file just as unpacking does.
  EXPECT_EQ(steps, steps_of(true));
  EXPECT_EQ(list_dir(tmpfs.path()), std::vector<std::string>{"ormi.AppImage"});
  // The download itself stays with its owner, who removes it.
  EXPECT_TRUE(fs::exists(release.path()));
}

TEST_F(AppImageInstall, FailsWhenNoCandidateIsOnTheAppImagesFileSystem) {
  TmpfsMount tmpfs;
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.error();
  fs::path install = tmpfs.path() / "ormi.AppImage";
  write_file(install, old_, 0755);
  Snapshot before = Snapshot::of(install);
  // The AppImage's own directory is left out of the candidates on purpose. With it the
  // installation would succeed, as it is always on the right file system.
  auto installed = install_bytes(new_, install, {tmp_dir(), cache_dir()});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.message(), no_mount_point);
  before.expect_unchanged(install);
  expect_no_leftovers({tmp_dir(), cache_dir(), tmpfs.path()});
}

TEST_F(AppImageInstall, FailsCleanlyInAReadOnlyDirectory) {
  // Read-only tmpfs: no candidate but the AppImage's own directory qualifies, and nothing can
  // be made there.
  {
    TmpfsMount tmpfs;
    if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.error();
    fs::path install = tmpfs.path() / "ormi.AppImage";
    write_file(install, old_, 0755);
    // The AppImage has to be written before this point, as nothing can be created on the mount
    // afterwards.
    ASSERT_TRUE(tmpfs.set_read_only(true));
    Snapshot before = Snapshot::of(install);
    auto installed = install_bytes(new_, install, candidates_for(install));
    ASSERT_FALSE(installed);
    // The temporary directories are skipped for being on another device, so the error comes from
    // the attempt to make one in the AppImage's own directory.
    EXPECT_EQ(installed.message(), "Read-only file system (os error 30)");
    before.expect_unchanged(install);
    expect_no_leftovers({tmp_dir(), cache_dir()});
  }
  // Read-only bind mount: the temporary directory is made on the same device elsewhere and
  // the backup copied, but the new file cannot be created beside the AppImage.
  {
    BindMount bind(app_dir(), true);
    if (!bind.mounted()) GTEST_SKIP() << bind.error();
    fs::path install = bind.path() / "ormi.AppImage";
    Snapshot before = Snapshot::of(install);
    auto installed = install_bytes(new_, install, candidates_for(install));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.message(), "Read-only file system (os error 30)");
    before.expect_unchanged(install);
    // app_dir() is the writable side of the same directory, and tmp_dir() held the backup, so both
    // must be empty of leftovers after the failure.
    expect_no_leftovers({tmp_dir(), cache_dir(), app_dir()});
  }
}

// Runs `body` in a child process and answers its exit status (-1 when it did not exit).
template <class Body>
int in_child(Body body) {
  // The child works on a copy of the parent's memory, so expectations that fail in it are not seen
  // by the parent; results must leave through the exit status or a pipe. It ends with _exit, which
  // runs no destructors or exit handlers, so the parent's scratch directory is not removed under
  // it. An exception in the body gives 99, a value no body here returns.
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AppImageInstall, FailsWithPermissionDeniedForAnUnprivilegedUser) {
  // The AppImage's directory belongs to root; the user may read and even write the file but
  // cannot create anything beside it.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(app_dir().c_str(), 0755), 0);
  // Anyone may create files here, so the backup directory can be made and the failure has to come
  // from the AppImage's directory.
  ASSERT_EQ(::chmod(tmp_dir().c_str(), 01777), 0);
  ASSERT_EQ(::chmod(appimage().c_str(), 0777), 0);
  Snapshot before = Snapshot::of(appimage());
  // The exit status carries only a small number, so the error text travels through a pipe.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int code = in_child([&] {
    ::close(pipe_fds[0]);
    // The group is changed first, because after setuid the process would no longer have the right
    // to do it. Exit code 3 becomes a skip in the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    auto installed = install_bytes(new_, appimage(), {tmp_dir(), app_dir()});
    std::string message = installed ? "" : installed.message();
    if (::write(pipe_fds[1], message.data(), message.size()) < 0) return 4;
    return installed ? 0 : 1;
  });
  ::close(pipe_fds[1]);
  char buffer[256];
  // The child has exited and the parent has closed its own writing end, so an empty message gives
  // end of file instead of blocking. The text is short enough to wait in the pipe until the child
  // has been reaped.
  ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
  ::close(pipe_fds[0]);
  if (code == 3) GTEST_SKIP() << "cannot change to an unprivileged user";
  ASSERT_EQ(code, 1);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "Permission denied (os error 13)");
  before.expect_unchanged(appimage());
  expect_no_leftovers({tmp_dir(), app_dir()});
}

// Covers fifteen deaths, nine for an archive and six for a raw release. After each one the install
// path must hold a complete AppImage with its mode, and the cleanup of a later start must remove
// the rest without touching it.
TEST_F(AppImageInstall, AlwaysLeavesAWholeAppImageWhenKilled) {
  const std::string archive = make_tar_gz({{Kind::file, "README", "x"}, {Kind::file, "ormi.AppImage", new_}});
  for (bool packed : {false, true}) {
    for (InstallStep crash_at : steps_of(packed)) {
      SCOPED_TRACE(std::string(packed ? "archive" : "raw") + ", killed after step " +
                   std::to_string(static_cast<int>(crash_at)));
      write_file(appimage(), old_, 0751);
      // Differs from the 0 and 1 of a finished installation and from the 99 of an exception, so
      // the assertion on it proves that the process died at the chosen step.
      constexpr int killed = 77;
      int code = in_child([&] {
        InstallOptions options;
        options.on_step = [&](InstallStep step) {
          // Leaving from within the callback skips all cleanup by the installer and by the objects
          // on the stack, which has the effect of a kill at this point.
          if (step == crash_at) ::_exit(killed);
        };
        return install_bytes(packed ? archive : new_, appimage(), candidates_for(appimage()), options) ? 0 : 1;
      });
      ASSERT_EQ(code, killed) << "the step was never reached";
      std::string now = read_file(appimage());
      // Relies on the steps being numbered in the order they happen: from renamed_into_place on
      // the new AppImage is expected, and before it the old one.
      bool placed = static_cast<int>(crash_at) >= static_cast<int>(InstallStep::renamed_into_place);
      EXPECT_TRUE(now == (placed ? new_ : old_)) << "the install path holds " << now.size() << " bytes";
      EXPECT_EQ(permission_bits(appimage()), 0751);
      // A later start clears what the killed installer could not.
      remove_update_leftovers(appimage(), candidates_for(appimage()));
      expect_no_leftovers({app_dir(), tmp_dir(), cache_dir()});
      EXPECT_TRUE(read_file(appimage()) == (placed ? new_ : old_));
    }
  }
}

TEST_F(AppImageInstall, ObservesTheStepsInOrder) {
  const std::string archive = make_tar_gz({{Kind::file, "ormi.AppImage", new_}});
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "archive" : "raw");
    write_file(appimage(), old_, 0755);
    std::vector<InstallStep> steps;
    InstallOptions options;
    options.on_step = [&](InstallStep step) {
      steps.push_back(step);
      // At no step is the install path anything but a whole AppImage, old or new.
      std::string now = read_file(appimage());
      EXPECT_TRUE(now == old_ || now == new_);
    };
    ASSERT_TRUE(install_bytes(packed ? archive : new_, appimage(), candidates_for(appimage()), options));
    // Comparing whole vectors also rejects a step that is repeated, missing or out of order.
    EXPECT_EQ(steps, steps_of(packed));
  }
}

TEST_F(AppImageInstall, RenamesTheDownloadedReleaseItself) {
  // Downloaded into the AppImage's own directory, the release can be renamed into place without a
  // copy.
  ReleaseFile release = release_file(new_, {app_dir()});
  const fs::path downloaded = release.path();
  struct stat before;
  ASSERT_EQ(::stat(downloaded.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0600u) << "a download is private until it is installed";
  auto installed = install_appimage(release, appimage(), candidates_for(appimage()));
  ASSERT_TRUE(installed) << installed.message();
  struct stat after;
  ASSERT_EQ(::stat(appimage().c_str(), &after), 0);
  // A copy would have a new inode, so an equal number proves that the rename was used.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the install path names the downloaded file";
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(downloaded));
  // The file now belongs to the install path. The release object has given up its path and so has
  // nothing left to remove.
  EXPECT_TRUE(release.path().empty());
  EXPECT_EQ(list_dir(app_dir()), std::vector<std::string>{"ormi.AppImage"});
}

TEST_F(AppImageInstall, NeverInstallsAPatch) {
  // A patch's magic at the start, whatever else follows and however the file got here.
  const std::string patch = "ORMIDLTA" + new_;
  struct Case {
    const char* name;
    std::string release;
  };
  // The first case is caught on the release as downloaded. In the second the archive itself is in
  // order and the magic appears only once the entry is unpacked, so the unpacked content has to be
  // checked too.
  const Case cases[] = {
      {"a patch as the release", patch},
      {"a patch as the archive's AppImage", make_tar_gz({{Kind::file, "ormi.AppImage", patch}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot before = Snapshot::of(appimage());
    auto installed = install_bytes(c.release, appimage(), candidates_for(appimage()));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.message(), not_an_appimage);
    before.expect_unchanged(appimage());
    EXPECT_EQ(list_dir(app_dir()), std::vector<std::string>{"ormi.AppImage"});
    expect_no_leftovers({tmp_dir(), cache_dir()});
  }
}

}  // namespace
}  // namespace ormi::updates
