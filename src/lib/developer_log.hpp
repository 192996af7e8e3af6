// The developer log: with ORMI_LOG=error|warning|debug the shell's log lines go
// to standard error. The executable and the shell library each hold their own
// copy of the logging facade, so each installs it.
#pragma once

namespace ormi::lib {

void install_developer_log();

}  // namespace ormi::lib
