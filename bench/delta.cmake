# Delta updates: patches between releases built from this tree (a version bump, code added in
# one file, one compiler flag more) against the whole AppImage: bytes (with zsync's beside when
# zsync is installed), update time and memory on loopback, and install-to-restart time through a
# 10 Mbit/s, 40 ms link (bench/delta/delta_bench.py).
#   cmake --build <dir> --target bench_delta
if(TARGET appimage)
  ormi_shell_bench(delta delta/delta_bench.py ENV "ORMI_BUILD_DIR=${CMAKE_BINARY_DIR}" DEPENDS appimage)
endif()
