# Start-up with the web-process sandbox: the shell (sandbox on where the host
# can run it) against a bare WebKitGTK window with the sandbox on and off
# (bench/sandbox/sandbox_bench.py).
#   cmake --build <dir> --target bench_sandbox
add_custom_target(bench_sandbox
  COMMAND ${CMAKE_COMMAND} -E env
          "ORMI_BIN=$<TARGET_FILE:ormi-desktop>" "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
          "ORMI_BENCH_BARE=$<TARGET_FILE:ormi_bench_bare_webview>"
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/sandbox/sandbox_bench.py
  DEPENDS ormi_bench_bare_webview ormi-desktop shellkit_webext
  USES_TERMINAL)
