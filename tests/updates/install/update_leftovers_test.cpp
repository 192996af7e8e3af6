// What a start of the shell removes of earlier installations, and what it leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "install/support.hpp"
#include "updates/appimage_installer.hpp"
#include "updates/update_leftovers.hpp"

namespace ormi::updates {
namespace {

using namespace ormi::updates::testing;

// Each test starts with an installed AppImage and two candidate directories. `apps` is both a
// candidate and the AppImage's own directory, so a cleanup can come upon it by two routes.
class UpdateLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    fs::create_directories(apps());
    write_file(appimage(), "old", 0755);
  }
  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path apps() const { return root_.path() / "apps"; }
  fs::path appimage() const { return apps() / "ORMI.AppImage"; }
  CandidateDirs candidates() const { return {tmp(), apps()}; }
  // Imitates the backup an installation makes: a directory holding the old AppImage under a fixed
  // name.
  void backup_dir(const fs::path& dir) {
    fs::create_directories(dir);
    write_file(dir / "current_app.AppImage", "old", 0755);
  }

  ScratchDir root_;
};

TEST_F(UpdateLeftovers, RemovesOnlyWhatInstallationsNameAndThisUserOwns) {
  // Removed: what a killed installation leaves.
  write_file(apps() / ".ormi-update-new-a1B2c3", "half a release");
  backup_dir(tmp() / "ormi-update-Zz09aa");
  backup_dir(apps() / "ormi-update-q1w2e3");
  // ... and what a killed download left where the AppImage's directory took none.
  write_file(tmp() / ".ormi-update-new-D0wn1d", "half a download");
  // Kept: other names, other kinds, the AppImage itself.
  const std::vector<fs::path> kept = {
      apps() / ".ormi-update-new-short",   apps() / ".ormi-update-new-toolong1", apps() / "ormi-update-new-abcdef",
      apps() / ".ormi-update-new-ab.def", tmp() / "ormi-update-abc",          tmp() / "ormi-update-abcdefg",
      tmp() / "other-abcdef",
  };
  // Each name misses the pattern in one way: a suffix of five, eight, three or seven characters
  // instead of six, no leading dot, a dot inside the suffix, or another prefix.
  for (const auto& path : kept) write_file(path, "x");
  // A directory where a file is expected and the reverse, and a link named like a backup directory.
  backup_dir(apps() / ".ormi-update-new-dir123");
  // The suffixes `dir123`, `file12` and `link12` all have the right six characters, so only the
  // kind of entry can save these three.
  write_file(tmp() / "ormi-update-file12", "x");
  fs::create_directory_symlink(tmp() / "ormi-update-Zz09aa", tmp() / "ormi-update-link12");

  // Two release files and two backup directories make four, which also shows that nothing in
  // `apps` is counted twice.
  EXPECT_EQ(remove_update_leftovers(appimage(), candidates()), 4u);
  EXPECT_FALSE(fs::exists(apps() / ".ormi-update-new-a1B2c3"));
  EXPECT_FALSE(fs::exists(tmp() / ".ormi-update-new-D0wn1d"));
  EXPECT_FALSE(fs::exists(tmp() / "ormi-update-Zz09aa"));
  EXPECT_FALSE(fs::exists(apps() / "ormi-update-q1w2e3"));
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(apps() / ".ormi-update-new-dir123"));
  EXPECT_TRUE(fs::exists(tmp() / "ormi-update-file12"));
  // The link's target has just been removed, so the link dangles. fs::exists would follow it and
  // answer false, while is_symlink looks at the link itself.
  EXPECT_TRUE(fs::is_symlink(tmp() / "ormi-update-link12"));
  EXPECT_TRUE(read_file(appimage()) == "old");
}

TEST_F(UpdateLeftovers, KeepsWhatAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  write_file(apps() / ".ormi-update-new-other1", "theirs");
  backup_dir(tmp() / "ormi-update-other1");
  // The names fit the pattern, so ownership alone must keep these entries.
  ASSERT_EQ(::chown((apps() / ".ormi-update-new-other1").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((tmp() / "ormi-update-other1").c_str(), 65534, 65534), 0);
  EXPECT_EQ(remove_update_leftovers(appimage(), candidates()), 0u);
  EXPECT_TRUE(fs::exists(apps() / ".ormi-update-new-other1"));
  // Looks inside the directory, since a cleanup that emptied it but left it standing would be
  // wrong too.
  EXPECT_TRUE(fs::exists(tmp() / "ormi-update-other1" / "current_app.AppImage"));
}

TEST_F(UpdateLeftovers, LeavesARunningInstallationAlone) {
  const std::string release = pattern_bytes(2 << 20, 7);
  // A value no cleanup here would return, so the check for 0 fails if the callback never ran.
  std::size_t removed_during = 99;
  std::vector<std::string> seen_in_tmp, seen_in_apps;
  InstallOptions options;
  options.on_step = [&](InstallStep step) {
    // Acts at one step only, when the release file and the backup directory both exist.
    if (step != InstallStep::new_file_synced) return;
    // Another shell starting now finds this installation's files locked.
    removed_during = remove_update_leftovers(appimage(), candidates());
    seen_in_tmp = list_dir(tmp());
    seen_in_apps = list_dir(apps());
  };
  // A download held by a page meanwhile, in the temporary directory.
  std::optional<ReleaseFile> held(release_file("a downloaded release", {tmp()}));
  // No release directories are passed, so the release is written beside the AppImage, in `apps`.
  // That is why `apps` holds two entries during the installation.
  auto installed = install_bytes(release, appimage(), candidates(), options);
  ASSERT_TRUE(installed) << installed.message();
  EXPECT_EQ(removed_during, 0u);
  EXPECT_TRUE(fs::exists(held->path()));
  held.reset();
  EXPECT_EQ(seen_in_tmp.size(), 2u) << "the backup directory and the held download";
  EXPECT_EQ(seen_in_apps.size(), 2u) << "the AppImage and the downloaded release";
  EXPECT_TRUE(read_file(appimage()) == release);
  EXPECT_EQ(list_dir(tmp()), std::vector<std::string>{});
  EXPECT_EQ(list_dir(apps()), std::vector<std::string>{"ORMI.AppImage"});
}

}  // namespace
}  // namespace ormi::updates
