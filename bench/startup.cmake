# Start-up time and memory of the shell against a bare WebKitGTK window loading
# the same service page, in one run (bench/startup/startup_bench.py).
#   cmake --build <dir> --target bench_startup
# ormi_bench_bare_webview is also the baseline of the bridge and windows benchmarks.
add_executable(ormi_bench_bare_webview ${CMAKE_CURRENT_LIST_DIR}/startup/bare_webview.cpp)
target_include_directories(ormi_bench_bare_webview PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ormi_bench_bare_webview PRIVATE shellkit PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::GIO)

add_custom_target(bench_startup
  COMMAND ${CMAKE_COMMAND} -E env
          "ORMI_BIN=$<TARGET_FILE:ormi-desktop>" "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
          "ORMI_BENCH_BARE=$<TARGET_FILE:ormi_bench_bare_webview>"
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/startup/startup_bench.py
  DEPENDS ormi_bench_bare_webview ormi-desktop shellkit_webext
  USES_TERMINAL)
