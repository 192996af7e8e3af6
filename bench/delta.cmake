# Delta updates: the patch between two consecutive releases built from this tree (one line
# of source apart) against the whole AppImage: bytes, update time and memory, with zsync's
# bytes as the peer figure when zsync is installed (bench/delta/delta_bench.py).
#   cmake --build <dir> --target bench_delta
if(TARGET appimage)
  add_custom_target(bench_delta
    COMMAND ${CMAKE_COMMAND} -E env
            "ORMI_BIN=$<TARGET_FILE:ormi-desktop>"
            "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
            "ORMI_BUILD_DIR=${CMAKE_BINARY_DIR}"
            /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/delta/delta_bench.py
    DEPENDS appimage
    USES_TERMINAL)
endif()
