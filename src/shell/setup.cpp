#include "shell/setup.hpp"

#include "shell/main_window.hpp"

namespace ormi::shell {

shellkit::Status setup(shellkit::App& app) {
  adjust_main_window(app);
  return {};
}

}  // namespace ormi::shell
