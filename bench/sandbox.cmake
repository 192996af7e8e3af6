# Start-up with the web-process sandbox: the shell (sandbox on where the host
# can run it) against a bare WebKitGTK window with the sandbox on and off
# (bench/sandbox/sandbox_bench.py).
#   cmake --build <dir> --target bench_sandbox
ormi_shell_bench(sandbox sandbox/sandbox_bench.py BARE)
