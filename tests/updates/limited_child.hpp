// Runs a piece of a test in a child process whose address space is limited, so that running
// out of memory can be tried without risking the test process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ormi::updates::testing {

// The process's address space now, in bytes (VmSize).
std::size_t address_space();

// Runs `body` in a forked child limited to its address space now plus `headroom`; answers
// the text `body` returned, or what happened to the child ("killed by signal N").
std::string run_with_memory_limit(std::size_t headroom, const std::function<std::string()>& body);

}  // namespace ormi::updates::testing
