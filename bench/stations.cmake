# Stations: a continuous read through two zq mqtt tasks and a loopback
# mosquitto against a bare libmosquitto request/reply round trip over the
# same broker; tags per second with 100 data sources.
if(TARGET zqmqtt AND TARGET zq AND TARGET quantrel)
  zq_add_bench(NAME stations_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/stations_bench.cc
    LIBS zqmqtt)
  target_include_directories(stations_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/system)
  target_compile_definitions(stations_bench PRIVATE ZQ_TOOL="$<TARGET_FILE:zq>"
                             ZQ_BIN_DIR="$<TARGET_FILE_DIR:quantrel>")
  add_dependencies(stations_bench zq quantrel)
endif()
