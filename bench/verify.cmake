# Release verification and installation throughput against the reference tools on the same
# data in the same run: minisign -V for the verifier, cp for the installer.
#   cmake --build <dir> --target bench_verify     (or run bin/ormi_bench_verify [MiB] [runs] [dir])
add_executable(ormi_bench_verify ${CMAKE_CURRENT_LIST_DIR}/verify/main.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/run_program.cpp)
target_include_directories(ormi_bench_verify PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(ormi_bench_verify PRIVATE ormi_updates_install PkgConfig::SODIUM)
add_custom_target(bench_verify COMMAND ormi_bench_verify USES_TERMINAL)
