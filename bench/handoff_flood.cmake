# The longest main-loop stall while a bus peer floods the shell with 50,000
# handoffs, against the same shell left alone as long (bench/handoff/flood_bench.py).
#   cmake --build <dir> --target bench_handoff_flood
ormi_shell_bench(handoff_flood handoff/flood_bench.py)
