#pragma once

namespace ormi {

// The executable's entry: hands the launch over to a shell that already runs,
// or loads the shell library and calls its start(), which assembles and runs
// the application. Does not return; the process ends with the event loop's
// exit status (0 after a hand-over).
[[noreturn]] void run();

}  // namespace ormi
