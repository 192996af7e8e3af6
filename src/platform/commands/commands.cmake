# The platform's built-in command groups beyond app, event, window and resources.
option(SHELLKIT_DEVELOPER_EXTRAS "Pages of local content may open the web inspector (plugin:webview|internal_toggle_devtools)"
       ${ORMI_BUILD_TESTS})
if(SHELLKIT_DEVELOPER_EXTRAS AND ORMI_RELEASE)
  message(FATAL_ERROR "SHELLKIT_DEVELOPER_EXTRAS is for non-release builds only")
endif()
target_sources(shellkit PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_listeners.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_monitors.cpp)
if(SHELLKIT_DEVELOPER_EXTRAS)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/webview.cpp PROPERTIES COMPILE_DEFINITIONS SHELLKIT_DEVELOPER_EXTRAS)
endif()
