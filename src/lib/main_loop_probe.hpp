// test seam (test builds only): a heartbeat on the main loop that writes down every stall,
// so that end-to-end tests and benchmarks can see how long the loop stood
// still under load. Release builds never start it.
#pragma once

namespace ormi::lib {

// With ORMI_TEST_MAIN_LOOP_LOG set (test builds), ticks every few milliseconds
// on the main loop, at the priority of drawing, and appends "<monotonic µs> <gap µs>" to that file for every
// gap between ticks above 10 ms (the monotonic clock is CLOCK_MONOTONIC, as
// Python's time.monotonic()). Main thread, once the loop runs.
void start_main_loop_probe();

}  // namespace ormi::lib
