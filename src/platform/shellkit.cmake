# The GTK/WebKit half of the platform: app, windows, bridge, events, resources.
set(_shellkit_embedded)
ormi_embed(_shellkit_embedded NAMESPACE shellkit::scripts SYMBOL core_js FILE ${CMAKE_CURRENT_LIST_DIR}/js/core.js)
ormi_embed(_shellkit_embedded NAMESPACE shellkit::scripts SYMBOL drag_js FILE ${CMAKE_CURRENT_LIST_DIR}/js/drag.js)
ormi_embed(_shellkit_embedded NAMESPACE shellkit::scripts SYMBOL log_js FILE ${CMAKE_CURRENT_LIST_DIR}/js/log.js)

add_library(shellkit STATIC
  app.cpp
  assets.cpp
  bridge_host.cpp
  builtin_commands.cpp
  downloads.cpp
  events.cpp
  load_trace.cpp
  main_queue.cpp
  process.cpp
  permissions.cpp
  resources.cpp
  sandbox.cpp
  web_context.cpp
  web_data.cpp
  window.cpp
  window_identity.cpp
  ${_shellkit_embedded})
target_include_directories(shellkit PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(shellkit PUBLIC shellkit_core shellkit_url PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::GIO)
include(${CMAKE_CURRENT_LIST_DIR}/commands/commands.cmake)

# The web-process extension, placed where the executable looks for it:
# <prefix>/<library dir>/web-extensions, in the build tree as in an install;
# the application names its library dir (SHELLKIT_LIBRARY_DIR, e.g. lib/<package>).
if(NOT SHELLKIT_LIBRARY_DIR)
  message(FATAL_ERROR "SHELLKIT_LIBRARY_DIR names the application's library folder below the prefix")
endif()
set(SHELLKIT_WEBEXT_DIR ${CMAKE_BINARY_DIR}/${SHELLKIT_LIBRARY_DIR}/web-extensions)
add_library(shellkit_webext MODULE webext/extension.cpp)
target_link_libraries(shellkit_webext PRIVATE PkgConfig::WEBEXT)
target_include_directories(shellkit_webext PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(shellkit_webext PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${SHELLKIT_WEBEXT_DIR}
  OUTPUT_NAME shellkit-webext
  CXX_VISIBILITY_PRESET hidden)
install(TARGETS shellkit_webext LIBRARY DESTINATION ${SHELLKIT_LIBRARY_DIR}/web-extensions)
