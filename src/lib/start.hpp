#pragma once

namespace ormi {

// The start-up sequence and the assembly of the application: registers the
// plugins and handlers, builds the context on its own thread, builds the
// application and runs its loop. Does not return; the process ends with the
// loop's exit status.
[[noreturn]] void start();

}  // namespace ormi
