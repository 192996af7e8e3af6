#pragma once

namespace ormi {

// The shell's entry: assembles the application and runs it. Does not return;
// the process ends with the event loop's exit status.
[[noreturn]] void run();

}  // namespace ormi
