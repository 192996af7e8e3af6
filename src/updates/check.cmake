# ormi_updates_check: everything of the update check that needs no toolkit:
# the libcurl client (shared with the download), SemVer, RFC 3339, the release
# manifest, the endpoint template and the check procedure.
add_library(ormi_updates_check STATIC
  ${CMAKE_CURRENT_LIST_DIR}/curl_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/release_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rfc3339.cpp
  ${CMAKE_CURRENT_LIST_DIR}/semver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_check.cpp)
target_include_directories(ormi_updates_check PUBLIC ${CMAKE_SOURCE_DIR}/src ${ORMI_GENERATED_DIR})
target_link_libraries(ormi_updates_check
  PUBLIC shellkit_core nlohmann_json::nlohmann_json
  PRIVATE shellkit_url ormi_config ${CMAKE_DL_LIBS})
# libcurl is loaded on first use (curl_loader.cpp): its headers only, no link.
target_include_directories(ormi_updates_check PRIVATE $<TARGET_PROPERTY:PkgConfig::CURL,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(ormi_updates INTERFACE ormi_updates_check)
