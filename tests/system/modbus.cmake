# zq modbus in the whole chain: zq ct build, zq run with QUANTREL and zq
# modbus, zq tag, mbpoll.
if(TARGET zqmodbus)
  zq_add_test(NAME modbus_system_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_system_test.cc
    LABEL system SERIAL "*ModbusPacing*")
  target_compile_definitions(modbus_system_test PRIVATE ZQ_TOOL="$<TARGET_FILE:zq>"
                             ZQ_QUANTREL_DIR="$<TARGET_FILE_DIR:quantrel>")
  add_dependencies(modbus_system_test zq quantrel)
endif()
