#include "platform/core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/core/startup_notice.hpp"

namespace shellkit {

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void fatal(std::string_view message, int status) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  // A launch that ends here shows no window: its launcher is told it is over.
  complete_own_startup();
  end_process(status);
}

}  // namespace shellkit
