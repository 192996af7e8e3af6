#include "platform/command_guard.hpp"

#include <exception>
#include <new>
#include <string>

#include "platform/log.hpp"

namespace shellkit {

namespace {

// Best effort: under memory pressure the log line or the answer may itself
// fail to allocate, which must not escape either.
void fail_call(const Invocation& inv, const char* what) noexcept {
  try {
    log::error("command `" + inv.identifier + "` failed: " + what);
  } catch (...) {
  }
  try {
    inv.reply.reject(internal_error_text);
  } catch (...) {
  }
}

}  // namespace

void run_guarded(Invocation& inv, const std::function<void(Invocation&)>& handler) {
  try {
    handler(inv);
  } catch (const std::bad_alloc&) {
    fail_call(inv, "out of memory");
  } catch (const std::exception& e) {
    fail_call(inv, e.what());
  } catch (...) {
    fail_call(inv, "unknown exception");
  }
}

}  // namespace shellkit
