/*
 * Checks the shell's capability table: which commands a page may call, judged by window label,
 * address, document origin and whether the document is still current. The table is resolved once
 * from the shell's own record and shared by the tests; a helper builds callers, and the table's
 * decision on each is compared with the expected one. Further tests hold the table's shape and its
 * full text against a pinned file, so a changed grant shows even where no single decision covers
 * it. The glob test covers the matcher for patterns with stars.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "config/origin.hpp"
#include "config/record.hpp"
#include "lib/plugins.hpp"
#include "platform/core/assets.hpp"
#include "platform/core/bridge_message.hpp"
#include "ormi/build_settings.hpp"

namespace {

using ormi::config::CapabilityTable;

const CapabilityTable& table() {
  // A local static, so the record is resolved on the first call only and the returned reference
  // stays valid to the end of the run.
  static const ormi::config::Record r = ormi::lib::shell_record().value();
  return r.table;
}

const std::string origin(ormi::build::service_origin);

// A frame's current document whose security origin is that of its URL, as the
// engine gives it (the asset scheme's pages included).
shellkit::Caller caller(std::string window, std::string url) {
  shellkit::Caller c;
  c.window_label = window;
  c.webview_label = window;
  c.url = url;
  // An address with no origin of its own, such as about:blank or data:, gets "null", the way an
  // opaque origin is written. The asset scheme is handled apart and takes the fixed asset origin.
  c.origin = url.rfind("appshell:", 0) == 0 ? std::string(shellkit::asset_origin)
                                            : ormi::config::origin_of(url).value_or("null");
  c.local = shellkit::is_local_content(c.url, c.origin);
  c.document_active = true;
  return c;
}

struct Case {
  const char* identifier;
  std::string window;
  std::string url;
  bool allowed;
};

TEST(Capabilities, Decisions) {
  const std::string local = "appshell://local/index.html";
  const std::string app = origin + "/app?ch=x#frag";
  // The star may stand for nothing, so the label aux- fits aux-* while aux does not. The row with
  // origin + "0/app" puts a digit straight after the origin; comparing by prefix would take that
  // for the service.
  const std::vector<Case> cases = {
      {"plugin:ormi-notify|notify", "main", app, true},
      {"plugin:ormi-window|new_window", "aux-3", app, true},
      {"plugin:menu|new", "main", app, false},
      {"plugin:menu|new", "main", local, true},
      {"plugin:window|set_title", "main", app, false},
      {"plugin:window|set_title", "main", local, false},
      {"plugin:window|title", "main", local, true},
      {"plugin:window|title", "main", app, false},
      {"plugin:window|close", "aux-1", app, true},
      {"plugin:window|close", "aux-", app, true},
      {"plugin:window|close", "aux", app, false},
      {"plugin:window|close", "main1", app, false},
      {"plugin:window|close", "Main", app, false},
      {"plugin:window|close", "xaux-1", local, false},
      {"plugin:app|version", "main", app, true},
      {"plugin:app|name", "main", app, false},
      {"plugin:app|name", "main", local, true},
      {"plugin:process|restart", "main", app, true},
      {"plugin:process|exit", "main", app, false},
      {"plugin:process|exit", "main", local, false},
      {"plugin:deep-link|get_current", "main", app, false},
      {"plugin:deep-link|get_current", "main", local, false},
      {"plugin:deep-link|register", "main", local, false},
      {"plugin:log|log", "main", local, false},
      {"plugin:opener|open_url", "main", app, true},
      {"plugin:opener|open_path", "main", app, false},
      {"plugin:updater|check", "aux-9", local, true},
      {"plugin:updater|install", "main", app, true},
      {"plugin:resources|close", "main", app, false},
      {"plugin:resources|close", "main", local, true},
      // The updater's own close: what it gave a page, that page may release.
      {"plugin:updater|close", "main", app, true},
      {"plugin:updater|close", "aux-2", local, true},
      {"plugin:notification|cancel", "main", app, true},
      // Another scheme, port, host or origin than the service's is not the service.
      {"plugin:ormi-notify|notify", "main", "http://" + origin.substr(origin.find("://") + 3) + "/app", false},
      {"plugin:ormi-notify|notify", "main", origin + "0/app", false},
      {"plugin:ormi-notify|notify", "main", "https://sub." + origin.substr(origin.find("://") + 3) + "/", false},
      {"plugin:ormi-notify|notify", "main", "https://example.com/app", false},
      {"plugin:ormi-notify|notify", "main", "about:blank", false},
      {"plugin:ormi-notify|notify", "main", "data:text/html,hi", false},
      // Bare names: local content proceeds; remote pages find no entry.
      {"open_in_browser", "main", local, true},
      {"install_local_server", "main", local, true},
      {"open_in_browser", "main", app, false},
      {"install_local_server", "aux-1", app, false},
      // Identifiers compare whole, byte for byte.
      {"plugin:ormi-notify|notify ", "main", app, false},
      {"plugin:ORMI-notify|notify", "main", app, false},
      {"plugin:ormi-notify|", "main", local, false},
  };
  for (const Case& c : cases) {
    auto d = table().decide(c.identifier, caller(c.window, c.url));
    EXPECT_EQ(d.allowed, c.allowed) << c.identifier << " from " << c.window << " at " << c.url;
  }
}

TEST(Capabilities, OpenUrlCarriesItsScope) {
  auto d = table().decide("plugin:opener|open_url", caller("main", origin + "/app"));
  ASSERT_TRUE(d.allowed);
  ASSERT_EQ(d.scopes.size(), 1u);
  // Compared as JSON values, so spacing does not count, but the order of the two patterns in the
  // array does.
  EXPECT_EQ((*d.scopes[0])["allow"], nlohmann::json::parse(R"([{"url":"http://**"},{"url":"https://**"}])"));
  // An allowed command without a scope gives an empty list, not a list holding an empty entry.
  EXPECT_TRUE(table().decide("plugin:ormi-notify|notify", caller("main", origin + "/")).scopes.empty());
}

TEST(Capabilities, TableShape) {
  const auto& entries = table().entries();
  // A count of identifiers, not of grants. A command added to or taken from the record changes it,
  // whichever origin it is granted to.
  EXPECT_EQ(entries.size(), 121u);
  const std::set<std::string> remote = {
      "plugin:app|version", "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
      "plugin:event|unlisten", "plugin:window|internal_toggle_maximize", "plugin:window|is_fullscreen",
      "plugin:window|is_maximized", "plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
      "plugin:window|toggle_maximize", "plugin:notification|batch", "plugin:notification|cancel",
      "plugin:notification|check_permissions", "plugin:notification|create_channel",
      "plugin:notification|delete_channel", "plugin:notification|get_active", "plugin:notification|get_pending",
      "plugin:notification|is_permission_granted", "plugin:notification|list_channels", "plugin:notification|notify",
      "plugin:notification|permission_state", "plugin:notification|register_action_types",
      "plugin:notification|register_listener", "plugin:notification|remove_active",
      "plugin:notification|request_permission", "plugin:notification|show", "plugin:opener|open_url",
      "plugin:process|restart", "plugin:ormi-notify|notify", "plugin:ormi-window|new_window", "plugin:updater|check",
      "plugin:updater|download", "plugin:updater|download_and_install", "plugin:updater|install",
      "plugin:updater|close"};
  // Gathers the identifiers with at least one remote grant. Comparing it with the list as sets
  // catches both a command that gained remote access and one that lost it.
  std::set<std::string> with_remote;
  for (const auto& [id, grants] : entries) {
    bool has_local = false;
    // Each grant must name the same windows in the same order and no web view, while one local
    // grant among them is enough for the entry.
    for (const auto& g : grants) {
      if (g.local) has_local = true;
      else with_remote.insert(id);
      EXPECT_EQ(g.windows, (std::vector<std::string>{"aux-*", "main"})) << id;
      EXPECT_TRUE(g.webviews.empty()) << id;
    }
    EXPECT_TRUE(has_local) << id << " must be granted to local content";
  }
  EXPECT_EQ(with_remote, remote);
  // The first eight of the list carry a second local grant from the defaults.
  for (const char* id : {"plugin:app|version", "plugin:event|emit", "plugin:window|is_maximized"}) {
    EXPECT_EQ(entries.at(id).size(), 3u) << id;
  }
  EXPECT_EQ(entries.at("plugin:ormi-notify|notify").size(), 2u);
}

// The whole resolved table, one line per grant in the table's order:
// identifier, local content or the remote origin, windows, web views, scope.
std::string dump(const CapabilityTable& t) {
  auto list = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return "[" + out + "]";
  };
  std::string out;
  for (const auto& [id, grants] : t.entries()) {
    for (const auto& g : grants) {
      // The service's origin is written as the word service, so the pinned text does not change
      // with the origin a build is made for.
      const std::string where = g.local ? "local" : g.remote_origin == origin ? "service" : g.remote_origin;
      // A grant to the service for both window patterns, with no web views and no scope, reads:
      // plugin:ormi-notify|notify service windows=[aux-*,main] webviews=[] scope=-
      out += id + " " + where + " windows=" + list(g.windows) + " webviews=" + list(g.webviews) +
             " scope=" + (g.scope ? t.scopes().at(*g.scope).dump() : "-") + "\n";
    }
  }
  return out;
}

// What every page may call, pinned: a change to the grants shows here as a
// change of this file, line by line. A run with ORMI_TEST_REPIN=1 writes the
// table as it now resolves into the file, for a change of grants meant so.
TEST(Capabilities, TheResolvedTableIsThePinnedOne) {
  // The temporary stream is closed at the end of this statement, so the read below sees the new
  // text. The variable's presence is what counts: even a value of 0 rewrites the file.
  if (std::getenv("ORMI_TEST_REPIN")) std::ofstream(ORMI_TEST_CAPABILITY_TABLE) << dump(table());
  std::ifstream in(ORMI_TEST_CAPABILITY_TABLE);
  ASSERT_TRUE(in) << ORMI_TEST_CAPABILITY_TABLE;
  const std::string pinned((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string resolved = dump(table());
  if (resolved == pinned) return;
  // The lines that differ: those only pinned, then those only resolved.
  auto lines = [](const std::string& text) {
    // A multiset, since the same line can occur more than once and a change in how often must show
    // too.
    std::multiset<std::string> out;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) out.insert(line);
    return out;
  };
  const auto before = lines(pinned), after = lines(resolved);
  std::string changes;
  for (const auto& l : before) {
    // A line found twice in the file and once in the table is listed twice, because the loop
    // visits each copy.
    if (before.count(l) > after.count(l)) changes += "- " + l + "\n";
  }
  for (const auto& l : after) {
    if (after.count(l) > before.count(l)) changes += "+ " + l + "\n";
  }
  // A change of order alone leaves the list of changes empty, but the texts differ and the test
  // still fails.
  ADD_FAILURE() << "the table as resolved differs from " << ORMI_TEST_CAPABILITY_TABLE << ":\n" << changes;
}

struct GlobCase {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(Capabilities, GlobMatchesWholeText) {
  // Stars match across slashes, and the dot is a plain character. For a*b*c the stars take xx and
  // yy out of axxbyyc; axxbyy fails because nothing is left for the final c.
  const std::vector<GlobCase> cases = {
      {"aux-*", "aux-1", true},     {"aux-*", "aux-", true},          {"aux-*", "aux", false},
      {"aux-*", "xaux-1", false},   {"main", "main", true},           {"main", "main1", false},
      {"main", "mai", false},       {"https://**", "https://a/b", true}, {"https://**", "http://a", false},
      {"*", "", true},              {"a*b*c", "axxbyyc", true},       {"a*b*c", "axxbyy", false},
      {"**", "anything", true},     {"a.b", "axb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ormi::config::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace

namespace {

// The caller is a document: its own origin, the frame's URL at call time and
// whether it is still the frame's current document all have to fit.
TEST(Capabilities, DocumentIdentity) {
  const std::string app = origin + "/app";
  auto with = [&](std::string url, std::string doc_origin, bool active) {
    shellkit::Caller c = caller("main", url);
    // Replaces the origin that caller() derived from the address; the local flag must then be
    // worked out again, or it would still reflect the old origin.
    c.origin = std::move(doc_origin);
    c.local = shellkit::is_local_content(c.url, c.origin);
    c.document_active = active;
    return c;
  };
  struct Case {
    const char* name;
    shellkit::Caller caller;
    bool allowed;
  };
  // The command is granted to the service and to local content alike, so each refusal below comes
  // from the document's identity and not from the command.
  const std::vector<Case> cases = {
      {"the service's current document", with(app, origin, true), true},
      {"a stale or unloading document", with(app, origin, false), false},
      {"an opaque origin at a service URL (sandbox, CSP sandbox, blob)", with(app, "null", true), false},
      {"no origin at all", with(app, "", true), false},
      {"a foreign document, frame now at the service", with(app, "https://127.0.0.1:1", true), false},
      {"the service's document, frame now elsewhere", with("https://127.0.0.1:1/x", origin, true), false},
      {"local content", with("appshell://local/index.html", "appshell://local", true), true},
      {"a sandboxed local page", with("appshell://local/index.html", "null", true), false},
      {"local content no longer current", with("appshell://local/index.html", "appshell://local", false), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table().decide("plugin:app|version", c.caller).allowed, c.allowed) << c.name;
  }
  // Bare names: local content only, and only while current.
  EXPECT_TRUE(table().decide("open_in_browser", with("appshell://local/index.html", "appshell://local", true)).allowed);
  // Being at a local address is not enough: a document no longer current is refused, and in the
  // next line one with an opaque origin.
  EXPECT_FALSE(table().decide("open_in_browser", with("appshell://local/index.html", "appshell://local", false)).allowed);
  EXPECT_FALSE(table().decide("open_in_browser", with("appshell://local/index.html", "null", true)).allowed);
}

}  // namespace
