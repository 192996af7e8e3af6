# Release verification (minisign over libsodium), rebuilding a release from a patch (libzstd)
# and AppImage replacement (libarchive for gzip-compressed tar releases). No HTTP and no toolkit: callable from any worker thread.
add_library(ormi_updates_install STATIC
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delta_patch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/archive_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/appimage_installer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_leftovers.cpp)
target_include_directories(ormi_updates_install PUBLIC ${CMAKE_SOURCE_DIR}/src ${ORMI_GENERATED_DIR})
target_link_libraries(ormi_updates_install PUBLIC shellkit_core PRIVATE PkgConfig::SODIUM PkgConfig::ARCHIVE PkgConfig::ZSTD)
target_link_libraries(ormi_updates INTERFACE ormi_updates_install)
