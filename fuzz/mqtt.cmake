# zq mqtt's command payloads for every tag type, and the published payload's
# round trip. Fuzz builds leave out the program folders, so the payload
# library (no libmosquitto) is taken from its folder here.
if(NOT TARGET zqmqtt_payload)
  add_subdirectory(${CMAKE_SOURCE_DIR}/src/bridges/mqtt ${CMAKE_BINARY_DIR}/fuzz/bridges_mqtt)
endif()
zq_add_fuzzer(NAME fuzz_mqtt_payload
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mqtt_payload.cc
  LIBS zqmqtt_payload)
zq_add_fuzzer(NAME fuzz_mqtt_wire
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mqtt_wire.cc
  LIBS zqmqtt_payload)
