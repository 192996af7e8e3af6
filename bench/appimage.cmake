# AppImage start-up (cold and warm, FUSE-mounted and extracted) against the
# installed binary's, in one run (bench/appimage/appimage_bench.py).
#   cmake --build <dir> --target bench_appimage
if(TARGET appimage)
  add_custom_target(bench_appimage
    COMMAND ${CMAKE_COMMAND} -E env
            "ORMI_BIN=$<TARGET_FILE:ormi-desktop>"
            "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
            "ORMI_BUILD_DIR=${CMAKE_BINARY_DIR}"
            "ORMI_APPIMAGE=${ORMI_APPIMAGE}"
            /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/appimage/appimage_bench.py
    DEPENDS appimage
    USES_TERMINAL)
endif()
