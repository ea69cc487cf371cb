# The zq sim process serving a client on a shared-memory database.
zq_add_test(NAME sim_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_process_test.cc
            LIBS zqfiles zqkernel LABEL system)
target_compile_definitions(sim_process_test PRIVATE ZQ_PATH="$<TARGET_FILE:zq>")
add_dependencies(sim_process_test zq)
