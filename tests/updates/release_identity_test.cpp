#include "updates/release_identity.hpp"

#include <gtest/gtest.h>

namespace ormi::updates {
namespace {

TEST(ReleaseIdentity, OnlyTheReleaseScriptsFormNamesAVersionAndTarget) {
  struct Case {
    const char* comment;
    std::optional<ReleaseIdentity> expected;
  };
  const Case cases[] = {
      {"ORMI 0.3.0 linux-x86_64-appimage 2026-12-01T10:00:00Z", ReleaseIdentity{"0.3.0", "linux-x86_64-appimage"}},
      {"ORMI 1.0.0-rc.1+b7 linux-x86_64 2026-12-01T10:00:00+01:00", ReleaseIdentity{"1.0.0-rc.1+b7", "linux-x86_64"}},
      // Anything else names nothing.
      {"timestamp:1733040000\tfile:ORMI-0.3.0-x86_64.AppImage\thashed", std::nullopt},
      {"ORMI 0.3.0 linux-x86_64-appimage", std::nullopt},
      {"ORMI 0.3.0 linux-x86_64-appimage 2026-12-01T10:00:00Z extra", std::nullopt},
      {"ORMI  0.3.0 linux-x86_64-appimage 2026-12-01T10:00:00Z", std::nullopt},
      {"ORMI 0.3.0 linux-x86_64-appimage yesterday", std::nullopt},
      {"ormi 0.3.0 linux-x86_64-appimage 2026-12-01T10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = release_identity(c.comment);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.comment;
    if (got) {
      EXPECT_EQ(got->version, c.expected->version) << c.comment;
      EXPECT_EQ(got->target, c.expected->target) << c.comment;
    }
  }
}

TEST(ReleaseIdentity, AReleaseMustBeWhatWasAnnounced) {
  constexpr const char* signed_as = "ORMI 0.1.0 linux-x86_64-appimage 2026-01-05T08:00:00Z";
  struct Case {
    const char* comment;
    const char* version;
    const char* target;
    const char* error;  // nullptr: accepted
    std::vector<std::string> also_accepted = {};
  };
  const Case cases[] = {
      {signed_as, "0.1.0", "linux-x86_64-appimage", nullptr},
      {signed_as, "9.9.9", "linux-x86_64-appimage",
       "The release is signed as version 0.1.0 for linux-x86_64-appimage, but version 9.9.9 for "
       "linux-x86_64-appimage was announced"},
      {signed_as, "0.1.0", "linux-aarch64-appimage",
       "The release is signed as version 0.1.0 for linux-x86_64-appimage, but version 0.1.0 for "
       "linux-aarch64-appimage was announced"},
      {signed_as, "0.1.0+build", "linux-x86_64-appimage",
       "The release is signed as version 0.1.0 for linux-x86_64-appimage, but version 0.1.0+build for "
       "linux-x86_64-appimage was announced"},
      // Under the feed's plain entry, when the shell looked up both names.
      {signed_as, "0.1.0", "linux-x86_64", nullptr, {"linux-x86_64-appimage", "linux-x86_64"}},
      {signed_as, "0.1.0", "linux-x86_64",
       "The release is signed as version 0.1.0 for linux-x86_64-appimage, but version 0.1.0 for "
       "linux-x86_64 was announced",
       {"linux-x86_64"}},
      // A release signed without the release script says nothing that could disagree.
      {"timestamp:1733040000\tfile:release.bin", "9.9.9", "linux-x86_64-appimage", nullptr},
  };
  for (const auto& c : cases) {
    auto checked = check_release_identity(c.comment, c.version, c.target, c.also_accepted);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.comment << " as " << c.version;
    } else {
      ASSERT_FALSE(checked) << c.comment << " as " << c.version;
      EXPECT_EQ(checked.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace ormi::updates
