# Release verification (minisign over libsodium), rebuilding a release from a patch (libzstd)
# and AppImage replacement (libarchive for gzip-compressed tar releases). No HTTP and no toolkit: callable from any worker thread.
add_library(ormi_updates_install STATIC
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delta_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delta_patch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/archive_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/appimage_installer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_leftovers.cpp)
target_include_directories(ormi_updates_install PUBLIC ${CMAKE_SOURCE_DIR}/src ${ORMI_GENERATED_DIR})
target_link_libraries(ormi_updates_install PUBLIC shellkit_core PRIVATE PkgConfig::SODIUM PkgConfig::ARCHIVE PkgConfig::ZSTD)
target_link_libraries(ormi_updates INTERFACE ormi_updates_install)
# Making release patches, for the ormi-delta tool that packaging/release.sh runs (and the
# tests); the shell only applies them.
add_library(ormi_delta_maker STATIC ${CMAKE_CURRENT_LIST_DIR}/delta_maker.cpp)
target_link_libraries(ormi_delta_maker PUBLIC ormi_updates_install PRIVATE PkgConfig::SODIUM PkgConfig::ZSTD)
add_executable(ormi-delta ${CMAKE_CURRENT_LIST_DIR}/ormi_delta_main.cpp)
target_link_libraries(ormi-delta PRIVATE ormi_delta_maker)
