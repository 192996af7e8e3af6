# A later launch handing a link to the running shell against a bare `gdbus call`
# of the same ExecuteCallback in the same run: the second process's lifetime and
# the time until the first instance's page has the event (bench/handoff/handoff_bench.py).
#   cmake --build <dir> --target bench_handoff
ormi_shell_bench(handoff handoff/handoff_bench.py)
