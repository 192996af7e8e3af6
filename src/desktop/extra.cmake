# The deep-link service's page script and the URL parser behind its
# command-line rule; GIO for the session bus.
set(_desktop_embedded)
ormi_embed(_desktop_embedded NAMESPACE ormi::desktop::scripts SYMBOL deep_link_js
           FILE ${CMAKE_CURRENT_LIST_DIR}/js/deep_link.js)
target_sources(ormi_desktop_integration PRIVATE ${_desktop_embedded})
target_link_libraries(ormi_desktop_integration PUBLIC shellkit_url PkgConfig::GIO)
