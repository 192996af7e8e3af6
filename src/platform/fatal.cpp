/*
 * Prints through stdio and ends through std::_Exit, flushing first because std::_Exit need not.
 */
#include "platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace shellkit {

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void fatal(std::string_view message, int status) {
  // The precision bounds the read, since a string_view need not end in a null.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  end_process(status);
}

}  // namespace shellkit
