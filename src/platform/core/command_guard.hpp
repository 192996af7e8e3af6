// Runs a command handler so that nothing it throws can end the process: a C++
// exception (std::bad_alloc too) or any other failure escaping the handler
// rejects that call with "internal error" and is logged; the shell goes on.
#pragma once

#include <functional>
#include <string_view>

#include "platform/core/invocation.hpp"

namespace shellkit {

inline constexpr const char* internal_error_text = "internal error";

// Runs `handler`, the handling of the call `identifier` that answers through `reply`.
void run_guarded(const Reply& reply, std::string_view identifier, const std::function<void()>& handler);

}  // namespace shellkit
