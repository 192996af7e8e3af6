# The longest main-loop stall while a bus peer floods the shell with 50,000
# handoffs, against the same shell left alone as long (bench/handoff/flood_bench.py).
#   cmake --build <dir> --target bench_handoff_flood
add_custom_target(bench_handoff_flood
  COMMAND ${CMAKE_COMMAND} -E env "ORMI_BIN=$<TARGET_FILE:ormi-desktop>" "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/handoff/flood_bench.py
  DEPENDS ormi-desktop shellkit_webext
  USES_TERMINAL)
