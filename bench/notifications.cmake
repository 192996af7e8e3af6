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
target_link_libraries(ormi_bench_notify_server PRIVATE shellkit_core shellkit_handles PkgConfig::GIO)
ormi_shell_bench(notifications notifications/page_bench.py
  ENV "ORMI_BENCH_NOTIFY_SERVER=$<TARGET_FILE:ormi_bench_notify_server>"
  BEFORE COMMAND ormi_bench_notify_sender
  DEPENDS ormi_bench_notify_sender ormi_bench_notify_server)
