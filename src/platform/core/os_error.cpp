#include "platform/core/os_error.hpp"

#include <cstring>

namespace shellkit {

std::string os_error_text(int err) {
  // strerror_r (GNU flavour) is safe on worker threads, unlike strerror.
  char buffer[256];
  const char* description = strerror_r(err, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(err) + ")";
}

}  // namespace shellkit
