# Self-test of the end-to-end harness (no shell needed). Included from tests/e2e/CMakeLists.txt.
add_test(NAME e2e.harness_selftest
         COMMAND ${ORMI_PYTHON} -m unittest -v test_harness
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e.harness_selftest PROPERTIES
                     ENVIRONMENT "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
                     TIMEOUT 120)
