# A later launch handing a link to the running shell against a bare `gdbus call`
# of the same ExecuteCallback in the same run: the second process's lifetime and
# the time until the first instance's page has the event (bench/handoff/handoff_bench.py).
#   cmake --build <dir> --target bench_handoff
add_custom_target(bench_handoff
  COMMAND ${CMAKE_COMMAND} -E env "ORMI_BIN=$<TARGET_FILE:ormi-desktop>" "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/handoff/handoff_bench.py
  DEPENDS ormi-desktop shellkit_webext
  USES_TERMINAL)
