// The startup notification a launch sends when it ends without a window:
// which display the toolkit would use, and the message on the wire.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/core/startup_notice.hpp"

namespace {

using shellkit::DisplayKind;

// Each case supplies a whole environment of its own through a lookup function, so the variables of
// the machine running the test play no part.
TEST(ToolkitDisplay, FollowsTheBackendTheToolkitWouldOpen) {
  struct Case {
    std::map<std::string, std::string> env;
    DisplayKind expected;
  };
  // The first name in GDK_BACKEND decides even when its display variable is missing: "wayland,x11"
  // with only DISPLAY set still gives wayland. A "*" or an empty value leaves the choice to the
  // display variables, where an empty one counts as unset. A backend that is neither of the two
  // gives none.
  const Case cases[] = {
      {{}, DisplayKind::none},
      {{{"DISPLAY", ":3"}}, DisplayKind::x11},
      {{{"WAYLAND_DISPLAY", "wayland-1"}}, DisplayKind::wayland},
      // A Wayland session with Xwayland: the toolkit takes Wayland first.
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, DisplayKind::wayland},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}}, DisplayKind::x11},
      {{{"DISPLAY", ""}}, DisplayKind::none},
      {{{"GDK_BACKEND", "x11"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, DisplayKind::x11},
      {{{"GDK_BACKEND", "wayland"}, {"DISPLAY", ":0"}}, DisplayKind::wayland},
      {{{"GDK_BACKEND", "wayland,x11"}, {"DISPLAY", ":0"}}, DisplayKind::wayland},
      {{{"GDK_BACKEND", "x11,wayland"}, {"WAYLAND_DISPLAY", "w"}}, DisplayKind::x11},
      {{{"GDK_BACKEND", "*"}, {"DISPLAY", ":0"}}, DisplayKind::x11},
      {{{"GDK_BACKEND", "*"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "w"}}, DisplayKind::wayland},
      {{{"GDK_BACKEND", "broadway"}, {"DISPLAY", ":0"}}, DisplayKind::none},
      {{{"GDK_BACKEND", ""}, {"DISPLAY", ":0"}}, DisplayKind::x11},
  };
  for (const auto& c : cases) {
    std::string described;
    for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      // Unset and set-but-empty reach the function as different answers, nullopt and "", which the
      // cases with empty values depend on.
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(shellkit::toolkit_display(lookup), c.expected) << described;
  }
}

TEST(StartupMessage, QuotesValuesAndEscapesSpacesQuotesAndBackslashes) {
  EXPECT_EQ(shellkit::startup_message("remove", {{"ID", "launch-1_TIME42"}}), "remove: ID=\"launch-1_TIME42\"");
  EXPECT_EQ(shellkit::startup_message("change", {{"ID", "a\"b\\c d"}, {"NAME", "x"}}),
            "change: ID=\"a\\\"b\\\\c\\ d\" NAME=\"x\"");
  // With no fields, nothing follows the colon, not even a space.
  EXPECT_EQ(shellkit::startup_message("remove", {}), "remove:");
}

TEST(StartupMessage, GoesOutInTwentyBytePiecesEndedByANul) {
  struct Case {
    std::string message;
    std::size_t pieces;
  };
  // The NUL takes a byte of its own: 19 characters and the NUL fill one piece, while 20 need a
  // second. 45 characters take three pieces, the last 15 bytes being NULs, and an empty message
  // still sends one piece.
  const Case cases[] = {{"", 1}, {std::string(19, 'a'), 1}, {std::string(20, 'a'), 2}, {std::string(45, 'a'), 3}};
  for (const auto& c : cases) {
    auto pieces = shellkit::startup_message_pieces(c.message);
    ASSERT_EQ(pieces.size(), c.pieces) << c.message.size();
    std::string joined;
    for (const auto& p : pieces) {
      EXPECT_EQ(p.size(), shellkit::startup_message_piece_bytes);
      joined += p;
    }
    EXPECT_EQ(joined.substr(0, c.message.size()), c.message);
    // The rest of the last piece is NULs, with no stray bytes after the message.
    EXPECT_EQ(joined.find_first_not_of('\0', c.message.size()), std::string::npos);
    EXPECT_EQ(joined[c.message.size()], '\0');
  }
}

TEST(StartupId, OnlyPrintableAsciiWithoutSpacesOfBoundedLength) {
  EXPECT_TRUE(shellkit::valid_startup_id("ormi-1_TIME123"));
  EXPECT_TRUE(shellkit::valid_startup_id(std::string(shellkit::max_startup_id_bytes, 'a')));
  // The explicit length of 3 keeps the embedded NUL in the string; built from the literal alone it
  // would end after "a" and be a valid id. The last entry is one byte over the limit, which is
  // itself still accepted above.
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("a\nb"), std::string("\xc3\xa9"),
                                std::string("a\0b", 3), std::string(shellkit::max_startup_id_bytes + 1, 'a')}) {
    EXPECT_FALSE(shellkit::valid_startup_id(bad)) << bad;
  }
}

TEST(CompleteStartup, SendsNothingWithoutAnX11Display) {
  // The test runs with no DISPLAY of its own making: nothing is tried.
  ::unsetenv("DISPLAY");
  ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
  EXPECT_FALSE(shellkit::complete_startup("launch-1_TIME42"));
  ::unsetenv("WAYLAND_DISPLAY");
  // Now neither display variable is set, where the call before had a Wayland one.
  EXPECT_FALSE(shellkit::complete_startup("launch-1_TIME42"));
}

}  // namespace
