# Download + verify + install of a 100 MiB release through the real shell against
# curl -o + minisign -V + cp of the same file in the same run, and the shell's RSS
# growth during it against the release size (bench/update_install/update_install_bench.py).
#   cmake --build <dir> --target bench_update_install
add_custom_target(bench_update_install
  COMMAND ${CMAKE_COMMAND} -E env
          "ORMI_BIN=$<TARGET_FILE:ormi-desktop>" "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/update_install/update_install_bench.py
  DEPENDS ormi-desktop shellkit_webext
  USES_TERMINAL)
