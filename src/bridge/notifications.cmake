# Desktop notifications: the notification service, the ormi-notify plugin and
# the page's Notification API replacement.
set(_notification_embedded)
ormi_embed(_notification_embedded NAMESPACE ormi::bridge::scripts SYMBOL notification_js
           FILE ${CMAKE_CURRENT_LIST_DIR}/js/notification.js)
target_sources(ormi_bridge PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/notification_delivery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notification_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notification_service.cpp
  ${_notification_embedded})
