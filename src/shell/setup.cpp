/*
 * Runs the start-up steps in order; when the tray cannot be built, its error is returned and the
 * later steps are skipped.
 */
#include "shell/setup.hpp"

#include "shell/deep_links.hpp"
#include "shell/main_window.hpp"
#include "shell/no_tray_notice.hpp"
#include "shell/tray.hpp"

namespace ormi::shell {

shellkit::Status setup(shellkit::App& app) {
  if (auto tray = build_tray(app); !tray) return tray;
  install_no_tray_notice(app);
  adjust_main_window(app);
  install_offline_frame(app);
  install_link_intake(app);
  return {};
}

}  // namespace ormi::shell
