# Update-check latency on loopback against a bare `curl` of the same URL in the
# same run (and a bare libcurl request), reported as ratios. The server is the
# update-check tests' scripted HTTPS server with the build's throwaway CA.
#   cmake --build <dir> --target bench_update_check   (or run bin/ormi_bench_update_check [runs])
set(_bench_check_tls ${CMAKE_BINARY_DIR}/fixtures/tls)
if(NOT EXISTS ${_bench_check_tls}/cert.pem)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/make-fixtures.sh ${CMAKE_BINARY_DIR}/fixtures)
endif()
add_executable(ormi_bench_update_check
  ${CMAKE_CURRENT_LIST_DIR}/update_check/main.cpp
  ${CMAKE_SOURCE_DIR}/tests/updates/https_server.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/run_program.cpp)
target_include_directories(ormi_bench_update_check PRIVATE ${CMAKE_SOURCE_DIR}/tests/updates ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(ormi_bench_update_check PRIVATE ormi_updates_check PkgConfig::CURL)
# It finds the client's HTTP module beside it.
file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
file(CREATE_LINK ${ORMI_HTTP_MODULE} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/libormi-http.so SYMBOLIC)
target_compile_definitions(ormi_bench_update_check PRIVATE
  ORMI_TEST_PYTHON="/usr/bin/python3"
  ORMI_TEST_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/updates/https_server.py"
  ORMI_TEST_TLS_DIR="${_bench_check_tls}")
add_custom_target(bench_update_check COMMAND ormi_bench_update_check USES_TERMINAL)
