# A dead web process -> the page loaded again, the shell against a bare WebKitGTK
# window that reloads on web-process-terminated (bench/recovery/recovery_bench.py).
#   cmake --build <dir> --target bench_recovery
add_custom_target(bench_recovery
  COMMAND ${CMAKE_COMMAND} -E env
          "ORMI_BIN=$<TARGET_FILE:ormi-desktop>" "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
          "ORMI_BENCH_BARE=$<TARGET_FILE:ormi_bench_bare_webview>"
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/recovery/recovery_bench.py
  DEPENDS ormi_bench_bare_webview ormi-desktop shellkit_webext
  USES_TERMINAL)
