// Builds the application context on a dedicated thread with an 8 MiB stack.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/record.hpp"
#include "platform/core/context.hpp"

namespace ormi::lib {

struct AppContext {
  config::Record record;
  shellkit::Context platform;
  // test seam: a start page read from ORMI_TEST_START_PAGE in test builds, so
  // tests can script local content. Release builds never read it.
  std::shared_ptr<const std::string> test_start_page;
};

// The record is built with `plugin_groups`, the permissions of the plugins.
// Ends the process on failure: a fatal message when the thread cannot be
// created, status 101 after one line on standard error when its work fails.
AppContext build_context_on_thread(std::vector<config::PermissionNamespace> plugin_groups);

}  // namespace ormi::lib
