# Statistics seen from outside a running demo: zq stat --json counts, a real
# Prometheus scraping zq run --http, headless chromium loading the page.
if(TARGET zq AND TARGET quantrel)
  foreach(mode counts prometheus browser)
    add_test(NAME stat_${mode}_system_test
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/stat_test.sh ${mode} ${CMAKE_BINARY_DIR}
                     ${CMAKE_SOURCE_DIR})
    set_tests_properties(stat_${mode}_system_test PROPERTIES LABELS system
                         SKIP_REGULAR_EXPRESSION "test skipped:" TIMEOUT 240)
  endforeach()
endif()
