/*
 * Enters run(), which ends the process itself; main never returns.
 */
#include "lib/run.hpp"

int main() { ormi::run(); }
