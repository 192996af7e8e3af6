#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <thread>

#include "desktop/deep_link_plugin.hpp"

namespace {

using nlohmann::json;
using ormi::desktop::DeepLinkPlugin;
using ormi::desktop::link_from_args;

// Schemes of several records are joined in order, so {"a", "b"} and {"c"} give a, b, c. Settings
// of the wrong shape give an empty list, and a wrong entry inside a list is skipped without losing
// its neighbours.
TEST(DeepLinkSettings, SchemesFromOneRecordOrAList) {
  struct Case {
    const char* what;
    json settings;
    std::vector<std::string> schemes;
  };
  const Case cases[] = {
      {"the shell's own", {{"desktop", {{"schemes", {"ormi"}}}}}, {"ormi"}},
      {"a list of records", {{"desktop", json::array({{{"schemes", {"a", "b"}}}, {{"schemes", {"c"}}}})}}, {"a", "b", "c"}},
      {"entries that are not strings", {{"desktop", {{"schemes", {"a", 1, nullptr, "b"}}}}}, {"a", "b"}},
      {"no desktop key", {{"mobile", {{"schemes", {"a"}}}}}, {}},
      {"schemes not a list", {{"desktop", {{"schemes", "ormi"}}}}, {}},
      {"not an object", json::array({"ormi"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ormi::desktop::schemes_from_settings(c.settings), c.schemes) << c.what;
}

// The position of the link matters as well as its form: a flag before it or a word after it makes
// three entries, and the whole vector is refused. An accepted link comes back as the parser writes
// it, so some expected values differ from the input.
TEST(CommandLineRule, ExactlyTheProgramAndOneLinkOfAConfiguredScheme) {
  const std::vector<std::string> schemes = {"ormi"};
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> link;
  };
  // E2 80 A8 is U+2028 in UTF-8 and is encoded byte by byte. Of the last two rows, FF is not valid
  // UTF-8 at all, while EF BF BD is the valid encoding of the replacement character U+FFFD; both
  // are refused.
  const Case cases[] = {
      {{"ormi-desktop", "ormi://channel/abc"}, "ormi://channel/abc"},
      {{"ormi-desktop", "ormi://channel/abc/"}, "ormi://channel/abc/"},
      // The parser's serialization: scheme lowered, spaces and controls encoded.
      {{"ormi-desktop", "ORMI://channel/a b"}, "ormi://channel/a%20b"},
      {{"ormi-desktop", "ormi://channel/x'y\\z"}, "ormi://channel/x'y\\z"},
      {{"ormi-desktop", "ormi:opaque\xE2\x80\xA8"}, "ormi:opaque%E2%80%A8"},
      {{"ormi-desktop"}, std::nullopt},
      {{}, std::nullopt},
      {{"ormi-desktop", "ormi://channel/abc", "extra"}, std::nullopt},
      {{"ormi-desktop", "--flag", "ormi://channel/abc"}, std::nullopt},
      {{"ormi-desktop", "https://example.com/"}, std::nullopt},
      {{"ormi-desktop", "ormix://channel/abc"}, std::nullopt},
      {{"ormi-desktop", "channel/abc"}, std::nullopt},  // relative: no base, no URL
      {{"ormi-desktop", ""}, std::nullopt},
      {{"ormi-desktop", "ormi://[bad"}, std::nullopt},
      {{"ormi-desktop", "ormi://channel/\xff"}, std::nullopt},
      {{"ormi-desktop", "ormi://channel/\xEF\xBF\xBD"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Rows with fewer than two arguments have no argv[1] to print.
    EXPECT_EQ(link_from_args(schemes, c.argv), c.link) << (c.argv.size() > 1 ? c.argv[1] : "(short)");
  }
  // An empty scheme list matches nothing. In the check after it, the parser has lowered the link's
  // scheme to "ormi", so a name configured in capitals does not match.
  EXPECT_FALSE(link_from_args({}, {"p", "ormi://channel/abc"}));
  // Byte-for-byte comparison with the configured names.
  EXPECT_FALSE(link_from_args({"ORMI"}, {"p", "ormi://channel/abc"}));
}

// The lock covers add() alone. The test reads payloads without it straight after the calls, and so
// counts on the listener having run before command_line_rule() returns.
struct Heard {
  std::mutex lock;
  std::vector<json> payloads;
  void add(const json& p) {
    std::lock_guard lk(lock);
    payloads.push_back(p);
  }
};

TEST(DeepLinkPlugin, AcceptedLinksReplaceTheCurrentOnesAndAreEmitted) {
  shellkit::EventBus bus([](const shellkit::Channel&, json) {});
  Heard heard;
  bus.listen("deep-link://new-url", [&](const json& p) { heard.add(p); });
  DeepLinkPlugin plugin;
  const json settings = {{"desktop", {{"schemes", {"ormi"}}}}};
  plugin.configure(&settings);
  // Before the first accepted link there is no list at all, as opposed to an empty one.
  EXPECT_FALSE(plugin.current_links());

  EXPECT_EQ(plugin.command_line_rule(bus, {"p", "ormi://channel/one"}), "ormi://channel/one");
  EXPECT_EQ(plugin.current_links(), std::vector<std::string>{"ormi://channel/one"});
  EXPECT_EQ(plugin.command_line_rule(bus, {"p", "ormi://channel/two"}), "ormi://channel/two");
  // Reading does not clear; a rejected vector changes nothing and emits nothing.
  EXPECT_EQ(plugin.current_links(), std::vector<std::string>{"ormi://channel/two"});
  EXPECT_FALSE(plugin.command_line_rule(bus, {"p"}));
  EXPECT_FALSE(plugin.command_line_rule(bus, {"p", "https://x/"}));
  EXPECT_EQ(plugin.current_links(), std::vector<std::string>{"ormi://channel/two"});
  // Fatal on purpose: with fewer payloads the indexing below would run past the end.
  ASSERT_EQ(heard.payloads.size(), 2u);
  EXPECT_EQ(heard.payloads[0], json::array({"ormi://channel/one"}));
  EXPECT_EQ(heard.payloads[1], json::array({"ormi://channel/two"}));
}

TEST(DeepLinkPlugin, AHandoffServedBeforeTheStartKeepsItsLink) {
  shellkit::EventBus bus([](const shellkit::Channel&, json) {});
  const json settings = {{"desktop", {{"schemes", {"ormi"}}}}};
  DeepLinkPlugin early;
  early.configure(&settings);
  // A later launch hands over between the single-instance plugin's start and this one's.
  EXPECT_EQ(early.command_line_rule(bus, {"p", "ormi://channel/later"}), "ormi://channel/later");
  EXPECT_FALSE(early.startup_rule(bus, {"p", "ormi://channel/own"}));
  EXPECT_EQ(early.current_links(), std::vector<std::string>{"ormi://channel/later"});
  // Without one, the process's own link is the current one, and later handoffs replace it.
  DeepLinkPlugin plain;
  plain.configure(&settings);
  EXPECT_EQ(plain.startup_rule(bus, {"p", "ormi://channel/own"}), "ormi://channel/own");
  EXPECT_EQ(plain.current_links(), std::vector<std::string>{"ormi://channel/own"});
  EXPECT_EQ(plain.command_line_rule(bus, {"p", "ormi://channel/later"}), "ormi://channel/later");
  EXPECT_EQ(plain.current_links(), std::vector<std::string>{"ormi://channel/later"});
}

// Covers both a plugin that was never configured and one configured with null settings.
TEST(DeepLinkPlugin, WithoutConfigurationNothingIsAccepted) {
  shellkit::EventBus bus([](const shellkit::Channel&, json) {});
  int heard = 0;
  bus.listen("deep-link://new-url", [&](const json&) { heard++; });
  DeepLinkPlugin plugin;
  EXPECT_FALSE(plugin.command_line_rule(bus, {"p", "ormi://channel/abc"}));
  plugin.configure(nullptr);
  EXPECT_FALSE(plugin.command_line_rule(bus, {"p", "ormi://channel/abc"}));
  EXPECT_FALSE(plugin.current_links());
  EXPECT_EQ(heard, 0);
}

// Four writers replace the link 500 times each while one thread keeps reading. The numbers do not
// overlap: writer 2 uses 2000 to 2499.
TEST(DeepLinkPlugin, ReadersNeverSeeAHalfWrittenList) {
  shellkit::EventBus bus([](const shellkit::Channel&, json) {});
  DeepLinkPlugin plugin;
  const json settings = {{"desktop", {{"schemes", {"ormi"}}}}};
  plugin.configure(&settings);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto links = plugin.current_links();
      // No list is fine, as the reader may come before the first write. Otherwise a single link
      // with the full prefix is expected, whichever writer it came from.
      if (links && (links->size() != 1 || links->front().rfind("ormi://channel/", 0) != 0)) bad++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i) plugin.command_line_rule(bus, {"p", "ormi://channel/" + std::to_string(w * 1000 + i)});
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers are joined, so the reader can run against all of their writes.
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST(DesktopEntry, DeclaresTheSchemeAndPassesTheLinkAlone) {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  // The message is evaluated only when loading failed, which is when error is set.
  ASSERT_TRUE(g_key_file_load_from_file(file, ORMI_DESKTOP_ENTRY, G_KEY_FILE_NONE, &error)) << error->message;
  auto get = [&](const char* key) {
    // A missing key gives null, which turns into an empty string and fails the comparison instead
    // of crashing.
    char* v = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
    std::string out = v ? v : "";
    g_free(v);
    return out;
  };
  EXPECT_EQ(get("Type"), "Application");
  EXPECT_EQ(get("Name"), "ORMI");
  // %u hands over a single URL as one argument, which gives the two-entry vector that
  // link_from_args() accepts.
  EXPECT_EQ(get("Exec"), "ormi-desktop %u");
  EXPECT_EQ(get("Icon"), "dev.solvar.ormi");
  EXPECT_EQ(get("MimeType"), "x-scheme-handler/ormi;");
  EXPECT_EQ(get("Categories"), "Network;");
  EXPECT_EQ(get("StartupWMClass"), "dev.solvar.ormi");
  g_key_file_free(file);
}

}  // namespace
