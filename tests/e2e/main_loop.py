"""What the test build's main-loop probe (ORMI_TEST_MAIN_LOOP_LOG) wrote down: every
stall of the shell's main loop at the priority of drawing, on the monotonic clock
that time.monotonic() reads too."""


def main_loop_stalls(probe, start, end):
    """The stalls (ms) that the probe wrote to `probe` between two time.monotonic() readings."""
    try:
        with open(probe) as fh:
            lines = [line.split() for line in fh if line.strip()]
    except FileNotFoundError:
        return []
    return [int(gap) / 1000.0 for at, gap in lines if start <= int(at) / 1e6 <= end]
