// Runs a command handler so that nothing it throws can end the process: a C++
// exception (std::bad_alloc too) or any other failure escaping the handler
// rejects that call with "internal error" and is logged; the shell goes on.
#pragma once

#include <functional>

#include "platform/invocation.hpp"

namespace shellkit {

inline constexpr const char* internal_error_text = "internal error";

void run_guarded(Invocation& inv, const std::function<void(Invocation&)>& handler);

}  // namespace shellkit
