// Deep-link intake: the handoff callback, the link listener, `handle_deep_link`
// and the start-up link step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace ormi::shell {

// Called for every handoff from a later launch (on the session bus's thread).
void on_handoff(shellkit::App& app, const std::vector<std::string>& argv, const std::string& cwd);

// Setup step: installs the link listener, then applies a start-up link.
void install_link_intake(shellkit::App& app);

// Raises the main window and dispatches "ormi-deeplink" with `link` into its page.
void handle_deep_link(shellkit::App& app, std::string_view link);

}  // namespace ormi::shell
