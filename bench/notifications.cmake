# Notification delivery against a bare `gdbus call` of Notify in the same run:
#   ormi_bench_notify_sender: the sender alone on a private bus, one connection
#     per notification vs one shared connection (latency and burst throughput);
#   notifications/page_bench.py with ormi_bench_notify_server: the whole road,
#     page call -> Notify received, in the real shell under the e2e harness.
#   cmake --build <dir> --target bench_notifications
add_executable(ormi_bench_notify_sender
  ${CMAKE_CURRENT_LIST_DIR}/notifications/sender_main.cpp
  ${CMAKE_SOURCE_DIR}/tests/notifications/bus_fixture.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/private_bus.cpp)
target_include_directories(ormi_bench_notify_sender PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(ormi_bench_notify_sender PRIVATE ormi_bridge)
add_executable(ormi_bench_notify_server
  ${CMAKE_CURRENT_LIST_DIR}/notifications/server_main.cpp
  ${CMAKE_SOURCE_DIR}/tests/notifications/bus_fixture.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/private_bus.cpp)
target_include_directories(ormi_bench_notify_server PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(ormi_bench_notify_server PRIVATE shellkit_core PkgConfig::GIO)
add_custom_target(bench_notifications
  COMMAND ormi_bench_notify_sender
  COMMAND ${CMAKE_COMMAND} -E env "ORMI_BIN=$<TARGET_FILE:ormi-desktop>" "ORMI_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
          "ORMI_BENCH_NOTIFY_SERVER=$<TARGET_FILE:ormi_bench_notify_server>"
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/notifications/page_bench.py
  DEPENDS ormi_bench_notify_sender ormi_bench_notify_server ormi-desktop shellkit_webext
  USES_TERMINAL)
