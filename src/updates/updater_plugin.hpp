// The updater service: check, download, install and download_and_install, for
// pages. The work runs on workers; records and downloaded bytes live in the
// calling web view's resource table.
#pragma once

#include <memory>

#include "platform/plugin.hpp"

namespace ormi::updates {

std::unique_ptr<shellkit::Plugin> make_updater_plugin();

}  // namespace ormi::updates
