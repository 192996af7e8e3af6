# A dead web process -> the page loaded again, the shell against a bare WebKitGTK
# window that reloads on web-process-terminated (bench/recovery/recovery_bench.py).
#   cmake --build <dir> --target bench_recovery
ormi_shell_bench(recovery recovery/recovery_bench.py BARE)
