// Running a helper program (tar, minisign, curl, …) from a test or a benchmark.
#pragma once

#include <string>
#include <vector>

namespace ormi::testing {

// Runs a program found on the search path with standard input and output on /dev/null,
// waits for it and answers its exit status (-1 when it could not be started or did not
// exit normally).
int run_program(const std::vector<std::string>& argv);

}  // namespace ormi::testing
