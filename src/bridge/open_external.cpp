/*
 * Builds an argument list from a launcher and a URL and starts it detached; open_external is
 * start_url_handler with one launcher and the status dropped.
 */
#include "bridge/open_external.hpp"

#include "platform/process.hpp"

namespace ormi::bridge {

void open_external(std::string_view url) { (void)start_url_handler(url, {{"xdg-open"}}); }

shellkit::Status start_url_handler(std::string_view url, const std::vector<std::vector<std::string>>& launchers) {
  std::string first_error;
  // Copied on purpose, since the URL is appended to it.
  for (auto argv : launchers) {
    argv.emplace_back(url);
    auto started = shellkit::spawn_detached(argv);
    if (started) return {};
    if (first_error.empty()) first_error = argv[0] + ": " + started.message();
  }
  return shellkit::fail("no launcher worked, at least one error: " + first_error);
}

}  // namespace ormi::bridge
