#include "bridge/shell_commands.hpp"

#include "bridge/open_external.hpp"
#include "ormi/build_settings.hpp"
#include "platform/process.hpp"

namespace ormi::bridge {
namespace {

// The slash keeps out longer host names that merely begin with the origin. It also refuses the
// bare origin. The size test comes first so that the index is in range.
bool starts_with_origin(std::string_view url, std::string_view origin) {
  return url.size() > origin.size() && url.substr(0, origin.size()) == origin && url[origin.size()] == '/';
}

shellkit::Answer open_in_browser(shellkit::Invocation& inv) {
  auto url = TRY(inv.arguments().required<std::string>("url"));
  if (!url_under_allowed_origin(url, build::service_origin, build::staging_origin)) {
    return shellkit::fail("origin not allowed");
  }
  open_external(url);
  return nlohmann::json();
}

shellkit::Answer install_local_server(shellkit::Invocation&) {
  // The final `exec sh` leaves a shell in the terminal, so the script's output stays readable.
  std::string command = "curl -fsSL " + std::string(build::service_origin) + "/install.sh | sh; exec sh";
  return shellkit::to_answer(shellkit::spawn_detached({"x-terminal-emulator", "-e", "sh", "-c", command}));
}

}  // namespace

bool url_under_allowed_origin(std::string_view url, std::string_view service_origin, std::string_view staging_origin) {
  return starts_with_origin(url, service_origin) || starts_with_origin(url, staging_origin);
}

shellkit::CommandTable shell_commands() {
  shellkit::CommandTable commands;
  commands["open_in_browser"] = shellkit::answering(open_in_browser);
  commands["install_local_server"] = shellkit::answering(install_local_server);
  return commands;
}

}  // namespace ormi::bridge
