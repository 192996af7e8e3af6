#include "shell/deep_links.hpp"

#include "shell/main_window.hpp"

namespace ormi::shell {

void on_handoff(shellkit::App& app, const std::vector<std::string>&, const std::string&) { show_main(app); }

void install_link_intake(shellkit::App&) {}

void handle_deep_link(shellkit::App& app, std::string_view) { show_main(app); }

}  // namespace ormi::shell
