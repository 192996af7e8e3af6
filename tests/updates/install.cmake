# Tests of release verification and AppImage replacement. They sign with the minisign tool,
# pack archives with libarchive and GNU tar, and mount file systems where root may.
if(DEFINED ORMI_FIXTURE_DIR)
  set(_minisign_fixtures ${ORMI_FIXTURE_DIR}/minisign)
else()
  set(_minisign_fixtures "")
endif()

add_executable(ormi_updates_install_tests
  ${CMAKE_CURRENT_LIST_DIR}/install/support.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/run_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install/base64_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install/minisign_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install/delta_patch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install/archive_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install/appimage_installer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install/update_leftovers_test.cpp)
target_include_directories(ormi_updates_install_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests/support)
target_compile_definitions(ormi_updates_install_tests PRIVATE ORMI_TEST_MINISIGN_DIR="${_minisign_fixtures}")
target_link_libraries(ormi_updates_install_tests PRIVATE
  ormi_updates_install ormi_delta_maker PkgConfig::SODIUM PkgConfig::ARCHIVE GTest::gtest_main)
gtest_discover_tests(ormi_updates_install_tests TEST_PREFIX "updates_install." PROPERTIES TIMEOUT 120)
