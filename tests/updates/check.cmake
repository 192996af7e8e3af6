# Tests of the update check (ormi_updates_check). ctest names start with
# "updates.check.".

add_executable(ormi_updates_check_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/curl_loader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoint_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/feed_bounds_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/release_identity_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rfc3339_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/semver_test.cpp)
target_link_libraries(ormi_updates_check_unit_tests PRIVATE ormi_updates_check GTest::gtest_main)
gtest_discover_tests(ormi_updates_check_unit_tests TEST_PREFIX "updates.check." PROPERTIES TIMEOUT 30)

# Loopback HTTPS tests: a scripted Python server with the build's throwaway
# certificates (generated at configure time for local-service builds).
set(_check_tls_dir ${CMAKE_BINARY_DIR}/fixtures/tls)
if(NOT EXISTS ${_check_tls_dir}/cert.pem OR NOT EXISTS ${_check_tls_dir}/untrusted-cert.pem)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/make-fixtures.sh ${CMAKE_BINARY_DIR}/fixtures
                  RESULT_VARIABLE _check_fixture_rc)
  if(NOT _check_fixture_rc EQUAL 0)
    message(FATAL_ERROR "could not create the TLS fixtures for the update-check tests")
  endif()
endif()

# The scripted loopback server, shared by the tests that talk HTTPS.
add_library(ormi_updates_test_server STATIC ${CMAKE_CURRENT_LIST_DIR}/https_server.cpp)
target_link_libraries(ormi_updates_test_server PUBLIC nlohmann_json::nlohmann_json)
target_compile_definitions(ormi_updates_test_server PUBLIC
  ORMI_TEST_PYTHON="${ORMI_PYTHON}"
  ORMI_TEST_SERVER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/https_server.py"
  ORMI_TEST_TLS_DIR="${_check_tls_dir}")

add_executable(ormi_updates_check_net_tests
  ${CMAKE_CURRENT_LIST_DIR}/dev_trust_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_path_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_check_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trust_store_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/run_program.cpp)
target_include_directories(ormi_updates_check_net_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(ormi_updates_check_net_tests PRIVATE ormi_updates_check ormi_updates_test_server ormi_config
  GTest::gtest_main)
gtest_discover_tests(ormi_updates_check_net_tests TEST_PREFIX "updates.check." PROPERTIES TIMEOUT 60)

# Downloads under an address-space limit (the download lives in the updater plugin's library).
# Downloads through patches (made with the zstd tool, signed with the minisign tool).
add_executable(ormi_updates_download_tests
  ${CMAKE_CURRENT_LIST_DIR}/download_memory_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patch_download_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/limited_child.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/run_program.cpp)
target_include_directories(ormi_updates_download_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(ormi_updates_download_tests PRIVATE ormi_updates_plugin ormi_updates_test_server
  GTest::gtest_main)
gtest_discover_tests(ormi_updates_download_tests TEST_PREFIX "updates.download." PROPERTIES TIMEOUT 120)
