# Auxiliary window opening and page-event fan-out in the real shell against a bare
# WebKit program doing the same in the same run (bench/windows/windows_bench.py,
# baseline ormi_bench_bare_webview --windows from startup.cmake).
#   cmake --build <dir> --target bench_windows
add_custom_target(bench_windows
  COMMAND ${CMAKE_COMMAND} -E env
          "ORMI_BIN=$<TARGET_FILE:ormi-desktop>" "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
          "ORMI_BENCH_BARE=$<TARGET_FILE:ormi_bench_bare_webview>"
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/windows/windows_bench.py
  DEPENDS ormi_bench_bare_webview ormi-desktop shellkit_webext
  USES_TERMINAL)
