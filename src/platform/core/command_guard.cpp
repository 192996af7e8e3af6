#include "platform/core/command_guard.hpp"

#include <exception>
#include <new>
#include <string>

#include "platform/core/log.hpp"

namespace shellkit {

namespace {

// Best effort: under memory pressure the log line or the answer may itself
// fail to allocate, which must not escape either.
void fail_call(const Reply& reply, std::string_view identifier, const char* what) noexcept {
  try {
    log::error("command `" + std::string(identifier) + "` failed: " + what);
  } catch (...) {
  }
  try {
    reply.reject(internal_error_text);
  } catch (...) {
  }
}

}  // namespace

void run_guarded(const Reply& reply, std::string_view identifier, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::bad_alloc&) {
    fail_call(reply, identifier, "out of memory");
  } catch (const std::exception& e) {
    fail_call(reply, identifier, e.what());
  } catch (...) {
    fail_call(reply, identifier, "unknown exception");
  }
}

}  // namespace shellkit
