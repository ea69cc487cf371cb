# zq mqtt: tag changes from the database to a subscriber through zq mqtt,
# against a bare libmosquitto loop publishing the same payloads to the same
# loopback broker; zq_write-to-receipt latency; idle CPU of zq mqtt.
if(TARGET zqmqtt AND TARGET zq)
  zq_add_bench(NAME mqtt_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mqtt_bench.cc
    LIBS zqmqtt zqfiles zqkernel)
  target_include_directories(mqtt_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/system)
  target_compile_definitions(mqtt_bench PRIVATE ZQ_TOOL="$<TARGET_FILE:zq>")
  add_dependencies(mqtt_bench zq)
endif()
