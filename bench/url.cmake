# URL parse+serialize throughput against Node's URL class (bench/url/url_bench.cpp).
#   cmake --build <dir> --target bench_url
set(ORMI_BENCH_NODE /usr/bin/node CACHE FILEPATH "Node.js the URL benchmark compares against")
add_executable(url_bench ${CMAKE_CURRENT_LIST_DIR}/url/url_bench.cpp)
target_link_libraries(url_bench PRIVATE shellkit_url)
target_compile_definitions(url_bench PRIVATE
  URL_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}/url"
  ORMI_NODE_PATH="${ORMI_BENCH_NODE}")
# run-all.sh runs every bench_* target.
add_custom_target(bench_url
  COMMAND $<TARGET_FILE:url_bench>
  DEPENDS url_bench
  USES_TERMINAL)
