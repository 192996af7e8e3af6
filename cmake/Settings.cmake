# Every build-time setting of the shell, in one place. Values are compiled in;
# nothing at run time changes them.

option(ORMI_LOCAL_SERVICE
  "Build against the local stand-in service (https://127.0.0.1:47443) with a throwaway CA and a test signing key; never for releases"
  ${ORMI_BUILD_TESTS})
option(ORMI_RELEASE "Release build: refuses development-only settings" OFF)

if(ORMI_LOCAL_SERVICE)
  if(ORMI_RELEASE)
    message(FATAL_ERROR "ORMI_LOCAL_SERVICE cannot be used in a release build")
  endif()
  # A nested build (a test release) names its parent's fixtures instead of making its own.
  set(ORMI_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures CACHE PATH
      "Throwaway TLS certificate and test signing key of a local-service build")
  if(NOT EXISTS ${ORMI_FIXTURE_DIR}/tls/cert.pem OR NOT EXISTS ${ORMI_FIXTURE_DIR}/tls/signed-other-cert.pem
     OR NOT EXISTS ${ORMI_FIXTURE_DIR}/minisign/key.pub)
    execute_process(
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/make-fixtures.sh ${ORMI_FIXTURE_DIR}
      RESULT_VARIABLE _fixture_rc)
    if(NOT _fixture_rc EQUAL 0)
      message(FATAL_ERROR "could not create the local service fixtures")
    endif()
  endif()
  file(READ ${ORMI_FIXTURE_DIR}/minisign/key.pub _test_pub)
  string(STRIP "${_test_pub}" _test_pub)
  set(_default_origin "https://127.0.0.1:47443")
  set(_default_staging "https://staging.ormi.test")
  set(_default_pubkey "${_test_pub}")
  set(_default_ca "${ORMI_FIXTURE_DIR}/tls/cert.pem")
else()
  set(_default_origin "https://console.solvar.dev")
  set(_default_staging "https://staging.console.solvar.dev")
  # A placeholder: its secret half was never kept, so a build with it accepts no
  # release. Release builds pass the release team's key (ORMI_UPDATER_PUBKEY).
  set(_default_pubkey "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEU5M0VFMjJFOEU0OTExNApSV1FVa2VUb0l1NlRqb00wNW1HKzdLemtsZjZnblRNWUZ3dWRjSlJpbzRMUXBiS2NlUzZia3lDUAo=")
  set(_default_ca "")
endif()

set(ORMI_VERSION "0.2.9" CACHE STRING "Application version (Semantic Versioning)")
set(ORMI_SERVICE_ORIGIN "${_default_origin}" CACHE STRING "Scheme and host of the hosted service")
set(ORMI_STAGING_ORIGIN "${_default_staging}" CACHE STRING "Staging origin accepted by open_in_browser")
set(ORMI_SUPPORT_EMAIL "support@solvar.dev" CACHE STRING "Support e-mail address")
set(ORMI_UPDATER_PUBKEY "${_default_pubkey}" CACHE STRING "Base64 of the minisign public key file that release signatures are checked with")
set(ORMI_PACKAGE_KIND "appimage" CACHE STRING "Package-kind mark: appimage, deb, rpm or unknown")
set_property(CACHE ORMI_PACKAGE_KIND PROPERTY STRINGS appimage deb rpm unknown)
set(ORMI_DEV_TRUST_CA "${_default_ca}" CACHE FILEPATH
  "Non-release builds only: PEM certificate the web views and the update client accept for the service origin's host")

if(ORMI_RELEASE AND NOT ORMI_DEV_TRUST_CA STREQUAL "")
  message(FATAL_ERROR "ORMI_DEV_TRUST_CA is for non-release builds only")
endif()
if(NOT ORMI_PACKAGE_KIND MATCHES "^(appimage|deb|rpm|unknown)$")
  message(FATAL_ERROR "ORMI_PACKAGE_KIND must be appimage, deb, rpm or unknown")
endif()

set(ORMI_DEV_TRUST_CA_PEM "")
if(NOT ORMI_DEV_TRUST_CA STREQUAL "")
  file(READ ${ORMI_DEV_TRUST_CA} ORMI_DEV_TRUST_CA_PEM)
endif()
if(ORMI_RELEASE)
  set(ORMI_RELEASE_VALUE true)
else()
  set(ORMI_RELEASE_VALUE false)
endif()
if(ORMI_BUILD_TESTS)
  set(ORMI_TEST_HOOKS_VALUE true)
else()
  set(ORMI_TEST_HOOKS_VALUE false)
endif()

# Who the application is, in one place: its identifier (bus name, desktop
# entry, program class), its package name and the folder below the prefix
# that holds its shell library and the platform's web extension.
set(ORMI_IDENTIFIER "dev.solvar.ormi")
set(ORMI_PACKAGE_NAME "ormi-desktop")
set(ORMI_LIBRARY_DIR "lib/${ORMI_PACKAGE_NAME}")
set(SHELLKIT_LIBRARY_DIR ${ORMI_LIBRARY_DIR})

set(ORMI_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/config/build_settings.hpp.in
               ${ORMI_GENERATED_DIR}/ormi/build_settings.hpp @ONLY)
