# The tray and the menu handlers. The platform's tray facility is added to
# shellkit here, since the platform's own list has no tray entry.
include(${CMAKE_SOURCE_DIR}/src/platform/tray.cmake)
target_link_libraries(ormi_shell PUBLIC PkgConfig::APPINDICATOR)
