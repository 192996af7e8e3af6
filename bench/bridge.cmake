# The command bridge: page call -> native -> resolved promise in the real shell against
# a bare WebKit script-message round trip in the same run (bench/bridge/bridge_bench.py,
# baseline ormi_bench_bare_webview --bridge from startup.cmake), and the access decision
# alone (ormi_bench_acl, Google Benchmark).
#   cmake --build <dir> --target bench_bridge
find_package(benchmark REQUIRED)
add_executable(ormi_bench_acl ${CMAKE_CURRENT_LIST_DIR}/bridge/acl_bench.cpp)
target_link_libraries(ormi_bench_acl PRIVATE ormi_shell_plugins benchmark::benchmark)
ormi_shell_bench(bridge bridge/bridge_bench.py BARE DEPENDS ormi_bench_acl
  BEFORE COMMAND ormi_bench_acl --benchmark_min_time=0.2 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
