# The updater plugin: page commands on top of the check, download and installer.
set(_updater_embedded)
ormi_embed(_updater_embedded NAMESPACE ormi::updates::scripts SYMBOL updater_js FILE ${CMAKE_CURRENT_LIST_DIR}/js/updater.js)
add_library(ormi_updates_plugin STATIC
  ${CMAKE_CURRENT_LIST_DIR}/download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_plugin.cpp
  ${_updater_embedded})
target_include_directories(ormi_updates_plugin PUBLIC ${CMAKE_SOURCE_DIR}/src ${ORMI_GENERATED_DIR})
target_link_libraries(ormi_updates_plugin PUBLIC ormi_updates shellkit)
