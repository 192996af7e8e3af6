# Delta updates: the patch between two consecutive releases built from this tree (one line
# of source apart) against the whole AppImage: bytes, update time and memory, with zsync's
# bytes as the peer figure when zsync is installed (bench/delta/delta_bench.py).
#   cmake --build <dir> --target bench_delta
if(TARGET appimage)
  ormi_shell_bench(delta delta/delta_bench.py ENV "ORMI_BUILD_DIR=${CMAKE_BINARY_DIR}" DEPENDS appimage)
endif()
