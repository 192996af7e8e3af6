/*
 * Pins down how the trusted comment of a signature is read and compared with what an update
 * announced. The tests work on plain strings, with no key, file or server. release_identity and
 * patch_identity turn a comment into an optional value; check_release_identity and
 * check_patch_identity compare it with the wanted versions and target and answer a status whose
 * message is compared word for word. A change to the comment's form or to a message therefore has
 * to be made here as well.
 */
#include "updates/release_identity.hpp"

#include <gtest/gtest.h>

namespace ormi::updates {
namespace {

TEST(ReleaseIdentity, OnlyTheReleaseScriptsFormNamesAVersionAndTarget) {
  struct Case {
    const char* comment;
    std::optional<ReleaseIdentity> expected;
  };
  // The two accepted rows show the room inside the form: the version may carry pre-release and
  // build parts, and the time may end in Z or in a numeric offset such as +01:00. Among the
  // refused rows are a missing time, a fifth field and a doubled space.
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
    // Presence is compared first and a mismatch ends the test, so once `got` is set below,
    // `c.expected` may be dereferenced as well.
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
    // Rows that leave this out pass an empty list, so the signed target has to equal the announced
    // one.
    std::vector<std::string> also_accepted = {};
  };
  // Versions are compared as written: 0.1.0+build is refused against 0.1.0, though semantic
  // versioning gives the two equal precedence. The last two rows differ in also_accepted and so in
  // outcome: the signed linux-x86_64-appimage passes for an announced linux-x86_64 when the list
  // names it, and fails when the list holds just linux-x86_64.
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

TEST(ReleaseIdentity, APatchMustConnectTheNeededVersions) {
  constexpr const char* signed_as = "ORMI patch 0.2.9 0.3.0 linux-x86_64-appimage 2026-01-05T08:00:00Z";
  struct Case {
    const char* comment;
    const char* from;
    const char* to;
    const char* target;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {signed_as, "0.2.9", "0.3.0", "linux-x86_64-appimage", nullptr},
      {signed_as, "0.2.9", "0.3.0", "linux-x86_64", nullptr},  // the plain entry this shell also looks up
      {signed_as, "0.2.8", "0.3.0", "linux-x86_64-appimage",
       "The patch is signed as from version 0.2.9 to 0.3.0 for linux-x86_64-appimage, but from version 0.2.8 to "
       "0.3.0 for linux-x86_64-appimage is needed"},
      {signed_as, "0.2.9", "0.3.1", "linux-x86_64-appimage",
       "The patch is signed as from version 0.2.9 to 0.3.0 for linux-x86_64-appimage, but from version 0.2.9 to "
       "0.3.1 for linux-x86_64-appimage is needed"},
      {"ORMI patch 0.2.9 0.3.0 linux-aarch64-appimage 2026-01-05T08:00:00Z", "0.2.9", "0.3.0", "linux-x86_64-appimage",
       "The patch is signed as from version 0.2.9 to 0.3.0 for linux-aarch64-appimage, but from version 0.2.9 to "
       "0.3.0 for linux-x86_64-appimage is needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // Each row passes both names as accepted targets. That lets the signed linux-x86_64-appimage
    // serve the row that asks for linux-x86_64, while a signed linux-aarch64-appimage matches
    // neither the wanted target nor the list.
    auto status = check_patch_identity(c.comment, c.from, c.to, c.target, {"linux-x86_64-appimage", "linux-x86_64"});
    if (!c.error) {
      EXPECT_TRUE(status) << status.message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.message(), c.error);
    }
    // Neither form reads as the other.
    EXPECT_FALSE(release_identity(c.comment) && patch_identity(c.comment));
  }
}

// Every comment that is not exactly the expected form is refused, naming the form expected;
// none of them is read as the other kind either.
TEST(ReleaseIdentity, EveryOtherCommentFormIsRefused) {
  constexpr const char* time = "2026-12-01T10:00:00Z";
  const std::string release = std::string("ORMI 0.3.0 linux-x86_64-appimage ") + time;
  const std::string patch = std::string("ORMI patch 0.2.9 0.3.0 linux-x86_64-appimage ") + time;
  struct Case {
    const char* name;
    std::string comment;
  };
  // Builds damaged variants of a good comment. `kind` is both the label of the last row and its
  // switch: with "a patch's comment" that row holds the intact patch comment, otherwise the intact
  // release comment, so a well-formed comment of the other kind has to be refused too.
  auto malformed = [&](const std::string& good, const char* kind) {
    const std::string rest = good.substr(5);  // after "ORMI "
    return std::vector<Case>{
        {"minisign's default", "timestamp:1733040000\tfile:ORMI-0.3.0-x86_64.AppImage\thashed"},
        {"no time", good.substr(0, good.rfind(' '))},
        {"an extra field", good + " extra"},
        {"a double space", "ORMI  " + rest},
        {"a trailing space", good + " "},
        {"lower-case ormi", "ormi " + rest},
        {"a time that is no RFC 3339 time", good.substr(0, good.rfind(' ')) + " yesterday"},
        {"empty", ""},
        {kind, std::string(kind) == std::string("a patch's comment") ? patch : release},
    };
  };
  for (const Case& c : malformed(release, "a patch's comment")) {
    SCOPED_TRACE(std::string("release: ") + c.name);
    auto status = check_release_identity(c.comment, "0.3.0", "linux-x86_64-appimage", {"linux-x86_64"});
    ASSERT_FALSE(status);
    // The expected form quotes the announced version and target, not the also accepted
    // linux-x86_64, and leaves <time> as a placeholder. These comments are short enough to be
    // quoted whole.
    EXPECT_EQ(status.message(), "The release's signature does not name a release: its trusted comment is \"" +
                                    c.comment + "\", where \"ORMI 0.3.0 linux-x86_64-appimage <time>\" was expected");
  }
  for (const Case& c : malformed(patch, "a release's comment")) {
    SCOPED_TRACE(std::string("patch: ") + c.name);
    auto status = check_patch_identity(c.comment, "0.2.9", "0.3.0", "linux-x86_64-appimage", {"linux-x86_64"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.message(), "The patch's signature does not name a patch: its trusted comment is \"" + c.comment +
                                    "\", where \"ORMI patch 0.2.9 0.3.0 linux-x86_64-appimage <time>\" was expected");
  }
  // "Patch" is not "patch".
  EXPECT_FALSE(check_patch_identity("ORMI Patch 0.2.9 0.3.0 linux-x86_64-appimage " + std::string(time), "0.2.9",
                                    "0.3.0", "linux-x86_64-appimage"));
  // A long comment is shown cut, at a character boundary.
  const std::string long_comment = std::string(119, 'x') + "\xc3\xa9" + std::string(50, 'y');
  // The two-byte character takes bytes 120 and 121, so a cut after byte 120 would split it. The
  // excerpt has to stop after the 119 x's instead.
  auto status = check_release_identity(long_comment, "0.3.0", "linux-x86_64-appimage");
  ASSERT_FALSE(status);
  EXPECT_NE(status.message().find("\"" + std::string(119, 'x') + "...\""), std::string::npos) << status.message();
}

}  // namespace
}  // namespace ormi::updates
