/*
 * Feeds menu item ids to the tray's handler and to the app-wide one and compares both answers with
 * a table. An id that belongs to one handler must give none in the other, and a near miss must
 * give none in both, so no listed id sets off two actions. A failing row prints its id through an
 * escaping helper, because several ids hold bytes that would not show in a log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/tray.hpp"

namespace {

using ormi::shell::MenuAction;

struct Case {
  std::string id;
  // The answers expected from the two handlers for the same id; at most one of them is other than
  // none in a row.
  MenuAction tray;
  MenuAction app;
};

std::string printable(const std::string& id) {
  std::string out = "\"";
  // Unsigned matters: as a signed char 0xc3 would be negative and give a negative index into the
  // digits after the shift.
  for (unsigned char c : id) {
    if (c < 0x20 || c >= 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      // The high four bits come first, then the low four: the byte 0xc3 becomes \xc3 and a newline
      // \x0a.
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Every menu event reaches both handlers; each acts on its own ids only, and
// only on the exact bytes (length included).
TEST(MenuIds, EachHandlerMatchesItsOwnIdsByteForByte) {
  // Ids with a zero byte are built with their length: a bare literal "open\0" would end at the
  // zero and become "open", which the tray accepts.
  const std::vector<Case> cases = {
      {"open", MenuAction::show_main, MenuAction::none},
      {"quit", MenuAction::quit, MenuAction::none},
      {"new_window", MenuAction::none, MenuAction::new_window},
      {"help_guide", MenuAction::none, MenuAction::open_guide},
      {"help_contact", MenuAction::none, MenuAction::contact_support},
      // Case, padding, prefixes and extensions of the tray's ids.
      {"Open", MenuAction::none, MenuAction::none},
      {"OPEN", MenuAction::none, MenuAction::none},
      {"open ", MenuAction::none, MenuAction::none},
      {" open", MenuAction::none, MenuAction::none},
      {"open\n", MenuAction::none, MenuAction::none},
      {"ope", MenuAction::none, MenuAction::none},
      {"opened", MenuAction::none, MenuAction::none},
      {std::string("open\0", 5), MenuAction::none, MenuAction::none},
      {"Quit", MenuAction::none, MenuAction::none},
      {"QUIT", MenuAction::none, MenuAction::none},
      {"quit ", MenuAction::none, MenuAction::none},
      {std::string("quit\0x", 6), MenuAction::none, MenuAction::none},
      {"quitx", MenuAction::none, MenuAction::none},
      {"qui", MenuAction::none, MenuAction::none},
      // The item texts and the tray's own id are not item ids.
      {"Open ORMI", MenuAction::none, MenuAction::none},
      {"Quit ORMI", MenuAction::none, MenuAction::none},
      {"main-tray", MenuAction::none, MenuAction::none},
      // Near misses of the app-wide ids.
      {"new-window", MenuAction::none, MenuAction::none},
      {"New_window", MenuAction::none, MenuAction::none},
      {"new_window ", MenuAction::none, MenuAction::none},
      {std::string("new_window\0", 11), MenuAction::none, MenuAction::none},
      {"new_windows", MenuAction::none, MenuAction::none},
      {"help", MenuAction::none, MenuAction::none},
      {"help_", MenuAction::none, MenuAction::none},
      {"help_guid", MenuAction::none, MenuAction::none},
      {"HELP_GUIDE", MenuAction::none, MenuAction::none},
      {"help_contact\t", MenuAction::none, MenuAction::none},
      {"help-contact", MenuAction::none, MenuAction::none},
      // Nothing at all, and bytes that are not ASCII.
      {"", MenuAction::none, MenuAction::none},
      {std::string(1, '\0'), MenuAction::none, MenuAction::none},
      {"\xc3\xb6pen", MenuAction::none, MenuAction::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ormi::shell::tray_action(c.id), c.tray) << "tray handler, id " << printable(c.id);
    EXPECT_EQ(ormi::shell::app_menu_action(c.id), c.app) << "app-wide handler, id " << printable(c.id);
  }
}

}  // namespace
