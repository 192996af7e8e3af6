# Auxiliary window opening and page-event fan-out in the real shell against a bare
# WebKit program doing the same in the same run (bench/windows/windows_bench.py,
# baseline ormi_bench_bare_webview --windows from startup.cmake).
#   cmake --build <dir> --target bench_windows
ormi_shell_bench(windows windows/windows_bench.py BARE)
