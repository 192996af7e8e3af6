# The command bridge: page call -> native -> resolved promise in the real shell against
# a bare WebKit script-message round trip in the same run (bench/bridge/bridge_bench.py,
# baseline ormi_bench_bare_webview --bridge from startup.cmake), and the access decision
# alone (ormi_bench_acl, Google Benchmark).
#   cmake --build <dir> --target bench_bridge
find_package(benchmark REQUIRED)
add_executable(ormi_bench_acl ${CMAKE_CURRENT_LIST_DIR}/bridge/acl_bench.cpp)
target_link_libraries(ormi_bench_acl PRIVATE ormi_config benchmark::benchmark)
add_custom_target(bench_bridge
  COMMAND ormi_bench_acl --benchmark_min_time=0.2 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
  COMMAND ${CMAKE_COMMAND} -E env
          "ORMI_BIN=$<TARGET_FILE:ormi-desktop>" "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
          "ORMI_BENCH_BARE=$<TARGET_FILE:ormi_bench_bare_webview>"
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/bridge/bridge_bench.py
  DEPENDS ormi_bench_acl ormi_bench_bare_webview ormi-desktop shellkit_webext
  USES_TERMINAL)
