#include "bridge/open_external.hpp"

#include "platform/process.hpp"

namespace ormi::bridge {

void open_external(std::string_view url) {
  (void)shellkit::spawn_detached({"xdg-open", std::string(url)});
}

}  // namespace ormi::bridge
