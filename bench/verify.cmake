# Release verification and installation throughput against the reference tools on the same
# data in the same run: minisign -V for the verifier, cp for the installer.
#   cmake --build <dir> --target bench_verify     (or run bin/ormi_bench_verify [MiB] [runs] [dir])
add_executable(ormi_bench_verify ${CMAKE_CURRENT_LIST_DIR}/verify/main.cpp)
target_link_libraries(ormi_bench_verify PRIVATE ormi_updates_install PkgConfig::SODIUM)
add_custom_target(bench_verify COMMAND ormi_bench_verify USES_TERMINAL)
