# Start-up time and memory of the shell against a bare WebKitGTK window loading
# the same service page, in one run (bench/startup/startup_bench.py).
#   cmake --build <dir> --target bench_startup
# ormi_bench_bare_webview is also the baseline of the bridge and windows benchmarks.
add_executable(ormi_bench_bare_webview ${CMAKE_CURRENT_LIST_DIR}/startup/bare_webview.cpp)
target_link_libraries(ormi_bench_bare_webview PRIVATE shellkit PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::GIO)

ormi_shell_bench(startup startup/startup_bench.py BARE)
