// The deep-link service: configured schemes, the command-line rule, current
// links and the link event "deep-link://new-url".
//
// A launch carries a link when its argument vector is exactly the program path
// and one URL of a configured scheme. The rule runs on the process's own
// arguments while the application is built and again for every handoff from a
// later launch (on the session bus's thread); an accepted link replaces the
// current links and is emitted to the whole application as a one-element
// JSON array of its serialized text. The process's own link never replaces
// one that a handoff served before this plugin started brought.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/events.hpp"
#include "platform/plugin.hpp"

namespace ormi::desktop {

inline constexpr std::string_view link_event = "deep-link://new-url";

// The schemes that the service's settings configure: the key "desktop" holds
// one protocol record or a list of them, each with a list "schemes". Entries
// that are not strings are skipped.
std::vector<std::string> schemes_from_settings(const nlohmann::json& settings);

// The rule itself: the serialized link that `argv` carries for `schemes`, if any.
// Exactly two elements; the second must be valid UTF-8 without U+FFFD (an
// element a later launch had to convert is never a link), must parse as a URL,
// and its scheme must be one of `schemes`, compared byte for byte.
std::optional<std::string> link_from_args(const std::vector<std::string>& schemes,
                                          const std::vector<std::string>& argv);

class DeepLinkPlugin final : public shellkit::Plugin {
 public:
  DeepLinkPlugin();

  std::string_view name() const override { return "deep-link"; }
  // Applies the command-line rule to the process's own arguments.
  shellkit::Status init(shellkit::App& app) override;
  const shellkit::CommandTable& commands() const override { return commands_; }
  std::string_view page_script() const override;

  // Sets the configuration from a settings object; null means none, and then
  // no link is ever accepted.
  void configure(const nlohmann::json* settings);

  // The command-line rule (any thread). Returns the accepted link after it
  // has become the current one and the link event has been emitted. Unless
  // configure() was called, the first use with `app` takes the configuration
  // from the application's "deep-link" settings.
  std::optional<std::string> command_line_rule(shellkit::App& app, const std::vector<std::string>& argv);
  std::optional<std::string> command_line_rule(shellkit::EventBus& events, const std::vector<std::string>& argv);
  // The rule on the process's own arguments, at start: a handoff that the
  // single-instance plugin served before this plugin started came from a
  // later launch, so its link stays the current one.
  std::optional<std::string> startup_rule(shellkit::EventBus& events, const std::vector<std::string>& argv);

  // A copy of the current links; nullopt until a link has been accepted.
  std::optional<std::vector<std::string>> current_links() const;

 private:
  void configure_from(shellkit::App& app);
  std::optional<std::string> apply_rule(shellkit::EventBus& events, const std::vector<std::string>& argv,
                                        bool keep_current);

  shellkit::CommandTable commands_;
  std::string identifier_;  // the application's, for the desktop-entry lookup
  mutable std::mutex lock_;
  bool configured_ = false;                          // set by configure(), or on first use with an App
  std::optional<std::vector<std::string>> schemes_;  // nullopt: no configuration
  std::optional<std::vector<std::string>> current_;
};

std::unique_ptr<shellkit::Plugin> make_deep_link_plugin();

}  // namespace ormi::desktop
