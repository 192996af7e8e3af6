// The argument tables of the two notify commands: which keys are read, in which
// order, with which defaults, and the exact rejection texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "bridge/notification_options.hpp"

namespace {

using nlohmann::json;
using ormi::bridge::DesktopNotification;

// The key shows up twice, as the argument at fault and at the end of the reason, so
// missing("title") ends in "missing required key title". Both tests build their Args with the name
// "notify", which is why it can be fixed in the text here.
std::string missing(const std::string& key) {
  return "invalid args `" + key + "` for command `notify`: command notify missing required key " + key;
}

// `wanted` and `got` bring their own article ("a string", "an array"), while a null value is
// passed as the bare word "null".
std::string mistyped(const std::string& key, const std::string& wanted, const std::string& got) {
  return "invalid args `" + key + "` for command `notify`: expected " + wanted + ", not " + got;
}

// A key inside `options` with a value of another type: the argument at fault is `options`.
std::string option_mistyped(const std::string& key, const std::string& wanted, const std::string& got) {
  // Covers a wrong type directly under a key. A bad array element adds "item 0:" after the key, so
  // those rows spell out their text in full.
  return "invalid args `options` for command `notify`: key `" + key + "`: expected " + wanted + ", not " + got;
}

// One row of either table. The rows are filled by position, so reordering the fields means
// rewriting both tables.
struct Case {
  const char* name;
  // The whole argument object of the call, so rows for the second test carry their keys one level
  // down, under `options`.
  json args;
  std::string error;  // empty: the call is accepted
  // The default lets rejection rows stop after the error text. An accepted row such as {"T", "B"}
  // leaves icon and sound at their defaults, and these are still compared.
  DesktopNotification expected = {};
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, so
// the caller's loop still goes on to the next row.
void check(const Case& c, const shellkit::Result<DesktopNotification>& got) {
  // All rows fail on the same lines below, so the row's name is what tells them apart in the
  // output.
  SCOPED_TRACE(c.name);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.message(), c.error);
    return;
  }
  // Must stop here on a rejection, since the lines below dereference the result.
  ASSERT_TRUE(got.has_value()) << got.message();
  EXPECT_EQ(got->summary, c.expected.summary);
  EXPECT_EQ(got->body, c.expected.body);
  EXPECT_EQ(got->icon, c.expected.icon);
  EXPECT_EQ(got->sound, c.expected.sound);
}

// Rows with two faults pin the order: with body and channelId both numbers and no title, the
// missing title is reported. Null counts as absent for channelId but as a wrong type for title.
TEST(OrmiNotifyArgs, ReadsTitleBodyChannelIdInThatOrder) {
  // Braced pairs that start with a string become a JSON object; empty braces would give null,
  // hence json::object() for a call without arguments.
  const std::vector<Case> cases = {
      {"title and body", {{"title", "T"}, {"body", "B"}}, "", {"T", "B"}},
      {"passed on unchanged", {{"title", "  <b>x</b>\n"}, {"body", ""}}, "", {"  <b>x</b>\n", ""}},
      {"channelId string", {{"title", "T"}, {"body", "B"}, {"channelId", "c"}}, "", {"T", "B"}},
      {"channelId null", {{"title", "T"}, {"body", "B"}, {"channelId", nullptr}}, "", {"T", "B"}},
      {"own keys ignored", {{"title", "T"}, {"body", "B"}, {"icon", "i"}, {"sound", "s"}}, "", {"T", "B"}},
      {"nothing", json::object(), missing("title")},
      {"title first", {{"body", 1}, {"channelId", 1}}, missing("title")},
      {"body second", {{"title", "T"}, {"channelId", 1}}, missing("body")},
      {"title mistyped", {{"title", false}, {"body", "B"}}, mistyped("title", "a string", "a boolean")},
      {"title null", {{"title", nullptr}, {"body", "B"}}, mistyped("title", "a string", "null")},
      {"body mistyped", {{"title", "T"}, {"body", json::array()}}, mistyped("body", "a string", "an array")},
      {"channelId number", {{"title", "T"}, {"body", "B"}, {"channelId", 3}}, mistyped("channelId", "a string", "a number")},
      {"channelId object", {{"title", "T"}, {"body", "B"}, {"channelId", json::object()}},
       mistyped("channelId", "a string", "an object")},
  };
  for (const auto& c : cases) check(c, ormi::bridge::read_ormi_notify_args(shellkit::Args(c.args, "notify")));
}

// In "used keys first" both ongoing and sound are mistyped and sound is reported, although ongoing
// comes first in the row: the four used keys are checked before the ignored ones. Ignored known
// keys must still have the right type, while unknown ones such as id may hold anything.
TEST(NotifyOptions, UsesTitleBodyIconSoundAndChecksTheOtherKnownKeys) {
  // Wraps the keys as the call carries them: opts({{"title", "T"}}) gives {"options": {"title":
  // "T"}}.
  auto opts = [](json options) { return json{{"options", std::move(options)}}; };
  // The extra braces around the attachments value make it an array holding one object; with one
  // pair fewer it would be the object itself and be rejected.
  const std::vector<Case> cases = {
      {"all four", opts({{"title", "T"}, {"body", "B"}, {"icon", "dialog-information"}, {"sound", "bell"}}), "",
       {"T", "B", "dialog-information", "bell"}},
      {"empty options", opts(json::object()), "", {"ORMI", "", std::nullopt, std::nullopt}},
      {"nulls are absent", opts({{"title", nullptr}, {"body", nullptr}, {"icon", nullptr}, {"sound", nullptr}}), "",
       {"ORMI", "", std::nullopt, std::nullopt}},
      {"empty title kept", opts({{"title", ""}}), "", {"", ""}},
      {"icon path", opts({{"title", "T"}, {"icon", "/usr/share/icons/x.png"}}), "",
       {"T", "", "/usr/share/icons/x.png", std::nullopt}},
      {"ignored keys of their types",
       opts({{"title", "T"},
             {"channelId", "c"},
             {"largeBody", "l"},
             {"summary", "s"},
             {"actionTypeId", "a"},
             {"group", "g"},
             {"groupSummary", true},
             {"inboxLines", {"1", "2"}},
             {"largeIcon", "li"},
             {"iconColor", "#fff"},
             {"attachments", {{{"id", "a"}, {"url", "asset:///a.png"}}}},
             {"extra", {{"any", {1, 2}}}},
             {"ongoing", false},
             {"autoCancel", true},
             {"silent", false}}),
       "",
       {"T", ""}},
      {"unknown keys ignored", opts({{"title", "T"}, {"id", "not a number"}, {"schedule", 5}}), "", {"T", ""}},
      {"no options", json::object(), missing("options")},
      {"options null", json{{"options", nullptr}}, mistyped("options", "an object", "null")},
      {"options string", json{{"options", "T"}}, mistyped("options", "an object", "a string")},
      {"options array", json{{"options", json::array()}}, mistyped("options", "an object", "an array")},
      {"title number", opts({{"title", 1}}), option_mistyped("title", "a string", "a number")},
      {"body object", opts({{"body", json::object()}}), option_mistyped("body", "a string", "an object")},
      {"icon bool", opts({{"icon", true}}), option_mistyped("icon", "a string", "a boolean")},
      {"sound number", opts({{"sound", 2}}), option_mistyped("sound", "a string", "a number")},
      {"used keys first", opts({{"ongoing", "x"}, {"sound", 2}}), option_mistyped("sound", "a string", "a number")},
      {"channelId number", opts({{"channelId", 1}}), option_mistyped("channelId", "a string", "a number")},
      {"groupSummary string", opts({{"groupSummary", "yes"}}), option_mistyped("groupSummary", "a boolean", "a string")},
      {"inboxLines string", opts({{"inboxLines", "a"}}), option_mistyped("inboxLines", "an array", "a string")},
      {"inboxLines of numbers", opts({{"inboxLines", {1}}}), "invalid args `options` for command `notify`: key `inboxLines`: item 0: expected a string, not a number"},
      {"attachments object", opts({{"attachments", json::object()}}), option_mistyped("attachments", "an array", "an object")},
      {"attachments of strings", opts({{"attachments", {"a"}}}), "invalid args `options` for command `notify`: key `attachments`: item 0: expected an object, not a string"},
      {"extra array", opts({{"extra", json::array()}}), option_mistyped("extra", "an object", "an array")},
      {"ongoing string", opts({{"ongoing", "yes"}}), option_mistyped("ongoing", "a boolean", "a string")},
      {"autoCancel number", opts({{"autoCancel", 1}}), option_mistyped("autoCancel", "a boolean", "a number")},
      {"silent string", opts({{"silent", "no"}}), option_mistyped("silent", "a boolean", "a string")},
  };
  // "ORMI" is the fallback title, expected when title is absent or null; an empty title is kept as
  // it is.
  for (const auto& c : cases) check(c, ormi::bridge::read_notify_options(shellkit::Args(c.args, "notify"), "ORMI"));
}

}  // namespace
