#include "bridge/opener_plugin.hpp"

#include "bridge/open_external.hpp"
#include "bridge/page_scripts.hpp"
#include "config/capabilities.hpp"
#include "platform/app.hpp"
#include "platform/command_plugin.hpp"
#include "platform/process.hpp"

namespace ormi::bridge {
namespace {

bool any_pattern(const nlohmann::json& list, std::string_view url) {
  if (!list.is_array()) return false;
  for (const auto& entry : list) {
    // An entry is either an object with a "url" member or the bare pattern. An object without
    // "url" is not a string and is skipped.
    const nlohmann::json* pattern = entry.is_object() && entry.contains("url") ? &entry["url"] : &entry;
    if (pattern->is_string() && config::glob_match(pattern->get<std::string>(), url)) return true;
  }
  return false;
}

shellkit::Answer open_url(shellkit::Invocation& inv) {
  auto url = TRY(inv.arguments().required<std::string>("url"));
  if (!url_in_scope(url, inv.access)) return shellkit::fail("Not allowed to open url " + url);
  return shellkit::to_answer(launch_url(url));
}

}  // namespace

shellkit::Status launch_url(const std::string& url) {
  return start_url_handler(url, {{"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open"}});
}

shellkit::Status open_for_page(std::string_view url, const shellkit::AccessDecision& access) {
  if (!access.allowed || !url_in_scope(url, access)) return shellkit::fail("Not allowed to open url " + std::string(url));
  return launch_url(std::string(url));
}

bool url_in_scope(std::string_view url, const shellkit::AccessDecision& access) {
  bool allowed = false;
  for (const nlohmann::json* scope : access.scopes) {
    if (!scope || !scope->is_object()) continue;
    // A deny match ends the search even if an earlier scope allowed the URL, so an allow match
    // only sets the flag and the loop goes on. With no scopes the result is false.
    if (scope->contains("deny") && any_pattern((*scope)["deny"], url)) return false;
    if (scope->contains("allow") && any_pattern((*scope)["allow"], url)) allowed = true;
  }
  return allowed;
}

std::unique_ptr<shellkit::Plugin> make_opener_plugin() {
  shellkit::CommandTable commands;
  commands["open_url"] = shellkit::answering(open_url);
  // Named by the opener's permissions but not served: the shell opens no
  // files or folders for pages.
  commands["open_path"] = shellkit::not_served().not_in_default_set();
  commands["reveal_item_in_dir"] = shellkit::not_served();
  return shellkit::CommandPlugin::create("opener", std::move(commands), std::string(scripts::opener_js)).value();
}

}  // namespace ormi::bridge
