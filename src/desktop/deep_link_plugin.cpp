#include "desktop/deep_link_plugin.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "platform/app.hpp"
#include "platform/gobject.hpp"
#include "platform/core/log.hpp"
#include "platform/process.hpp"
#include "platform/url/url.hpp"
#include "platform/core/utf8.hpp"

namespace ormi::desktop {

namespace scripts {
extern const std::string_view deep_link_js;
}

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

void add_schemes(const nlohmann::json& record, std::vector<std::string>& out) {
  if (!record.is_object()) return;
  auto schemes = record.find("schemes");
  if (schemes == record.end() || !schemes->is_array()) return;
  for (const auto& s : *schemes) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !g_ascii_isalpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

std::vector<std::string> schemes_from_settings(const nlohmann::json& settings) {
  std::vector<std::string> out;
  if (!settings.is_object()) return out;
  auto desktop = settings.find("desktop");
  if (desktop == settings.end()) return out;
  if (desktop->is_array()) {
    for (const auto& record : *desktop) add_schemes(record, out);
  } else {
    add_schemes(*desktop, out);
  }
  return out;
}

std::optional<std::string> link_from_args(const std::vector<std::string>& schemes,
                                          const std::vector<std::string>& argv) {
  if (argv.size() != 2) return std::nullopt;
  const std::string& text = argv[1];
  // The URL parser would decode broken bytes to U+FFFD and then percent-encode
  // them into a well-formed link; an argument that is not clean UTF-8 is not
  // what a desktop hands over, so it carries no link.
  if (!shellkit::is_valid_utf8(text)) return std::nullopt;
  if (text.find(replacement_character) != std::string::npos) return std::nullopt;
  auto url = shellkit::url::parse(text);
  if (!url) return std::nullopt;
  if (std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end()) return std::nullopt;
  return url->href();
}

DeepLinkPlugin::DeepLinkPlugin() {
  commands_["get_current"] = shellkit::answering([this](shellkit::Invocation&) -> shellkit::Answer {
    auto links = current_links();
    return links ? nlohmann::json(*links) : nlohmann::json(nullptr);
  });
  // Only the current links are in the plugin's default set.
  commands_["is_registered"] = shellkit::answering([this](shellkit::Invocation& inv) -> shellkit::Answer {
    auto protocol = TRY(inv.arguments().required<std::string>("protocol"));
    if (!is_scheme(protocol)) return nlohmann::json(false);
    // Registered means: the desktop's default handler for the
    // scheme is this application's desktop entry.
    auto info = shellkit::GObjectPtr<GAppInfo>::adopt(g_app_info_get_default_for_uri_scheme(protocol.c_str()));
    const char* id = info ? g_app_info_get_id(info.get()) : nullptr;
    return nlohmann::json(id != nullptr && !identifier_.empty() && std::string_view(id) == identifier_ + ".desktop");
  }).not_in_default_set();
  // The package's desktop entry declares the schemes; nothing of the shell
  // changes the desktop's handlers at run time.
  auto refuse = [](shellkit::Invocation& inv) -> shellkit::Answer {
    TRY(inv.arguments().required<std::string>("protocol"));
    return shellkit::fail("URL schemes are declared by the installed desktop entry, not at run time");
  };
  commands_["register"] = shellkit::answering(refuse).not_in_default_set();
  commands_["unregister"] = shellkit::answering(refuse).not_in_default_set();
}

shellkit::Status DeepLinkPlugin::init(shellkit::App& app) {
  identifier_ = app.info().identifier;
  // Nobody listens yet; the start-up link step reads the current links instead.
  configure_from(app);
  startup_rule(app.events(), shellkit::process_args());
  return {};
}

std::string_view DeepLinkPlugin::page_script() const { return scripts::deep_link_js; }

void DeepLinkPlugin::configure(const nlohmann::json* settings) {
  std::lock_guard lk(lock_);
  configured_ = true;
  if (settings) schemes_ = schemes_from_settings(*settings);
  else schemes_.reset();
}

// The settings come from the application's record, which is complete before
// any plugin starts: a handoff that the single-instance plugin serves before
// this plugin's own start still finds the schemes.
void DeepLinkPlugin::configure_from(shellkit::App& app) {
  {
    std::lock_guard lk(lock_);
    if (configured_) return;
  }
  auto it = app.context().service_settings.find(name());
  configure(it == app.context().service_settings.end() ? nullptr : &it->second);
}

std::optional<std::string> DeepLinkPlugin::command_line_rule(shellkit::App& app,
                                                             const std::vector<std::string>& argv) {
  configure_from(app);
  return command_line_rule(app.events(), argv);
}

std::optional<std::string> DeepLinkPlugin::command_line_rule(shellkit::EventBus& events,
                                                             const std::vector<std::string>& argv) {
  return apply_rule(events, argv, /*keep_current=*/false);
}

std::optional<std::string> DeepLinkPlugin::startup_rule(shellkit::EventBus& events,
                                                        const std::vector<std::string>& argv) {
  return apply_rule(events, argv, /*keep_current=*/true);
}

std::optional<std::string> DeepLinkPlugin::apply_rule(shellkit::EventBus& events, const std::vector<std::string>& argv,
                                                      bool keep_current) {
  std::optional<std::string> link;
  {
    std::lock_guard lk(lock_);
    if (!schemes_) return std::nullopt;
    link = link_from_args(*schemes_, argv);
    if (!link || (keep_current && current_)) return std::nullopt;
    current_ = std::vector<std::string>{*link};
  }
  // Listeners run on this thread and may read the current links themselves.
  if (auto s = events.emit(link_event, nlohmann::json::array({*link})); !s) {
    shellkit::log::warning("cannot emit the link event: " + s.message());
  }
  return link;
}

std::optional<std::vector<std::string>> DeepLinkPlugin::current_links() const {
  std::lock_guard lk(lock_);
  return current_;
}

std::unique_ptr<shellkit::Plugin> make_deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }

}  // namespace ormi::desktop
