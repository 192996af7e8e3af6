# AppImage start-up (cold and warm, FUSE-mounted and extracted) against the
# installed binary's, in one run (bench/appimage/appimage_bench.py).
#   cmake --build <dir> --target bench_appimage
if(TARGET appimage)
  ormi_shell_bench(appimage appimage/appimage_bench.py
    ENV "ORMI_BUILD_DIR=${CMAKE_BINARY_DIR}" "ORMI_APPIMAGE=${ORMI_APPIMAGE}" DEPENDS appimage)
endif()
