// Builds the application context on a dedicated thread with an 8 MiB stack.
#pragma once

#include "config/record.hpp"
#include "platform/context.hpp"

namespace ormi::lib {

struct AppContext {
  config::Record record;
  shellkit::Context platform;
};

// Ends the process on failure: a fatal message when the thread cannot be
// created, status 101 after one line on standard error when its work fails.
AppContext build_context_on_thread();

}  // namespace ormi::lib
