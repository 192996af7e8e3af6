# The platform's tray facility (libayatana-appindicator3).
target_sources(shellkit PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tray.cpp)
target_link_libraries(shellkit PUBLIC PkgConfig::APPINDICATOR)
