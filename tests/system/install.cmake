# The installed tree on its own: `cmake --install` into a temporary prefix,
# then the installed zq compiles the installed demo example and runs it with
# the source and build trees hidden (a private mount namespace lays an empty
# tmpfs over them), so nothing compiled in from the build can be used.
# Included by CMakeLists.txt it adds the test; run with -P it is the test
# (ZQ_BUILD, ZQ_SOURCE set).
if(NOT CMAKE_SCRIPT_MODE_FILE)
  if(TARGET zq AND TARGET quantrel)
    add_test(NAME install_system_test
             COMMAND ${CMAKE_COMMAND} -DZQ_BUILD=${CMAKE_BINARY_DIR} -DZQ_SOURCE=${CMAKE_SOURCE_DIR}
                     -P ${CMAKE_CURRENT_LIST_FILE})
    set_tests_properties(install_system_test PROPERTIES LABELS system
                         SKIP_REGULAR_EXPRESSION "install test skipped")
  endif()
  return()
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE st OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(st "${st}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(unshare --mount --map-root-user true)
if(NOT st EQUAL 0)
  message("install test skipped: no private mount namespace (unshare): ${out}")
  return()
endif()
run(mktemp -d /tmp/zqinstall.XXXXXX)
string(STRIP "${out}" work)
set(prefix ${work}/prefix)
run(${CMAKE_COMMAND} --install ${ZQ_BUILD} --prefix ${prefix})
if(NOT st EQUAL 0)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()

# An application name of its own, so that the test runs beside the demo.
set(example ${prefix}/share/doc/quantrel/examples/demo)
file(READ ${example}/app.toml app)
string(REPLACE "name = \"demo\"" "name = \"zqinstall\"" app "${app}")
file(WRITE ${work}/app.toml "${app}")
set(steps "mount -t tmpfs tmpfs '${ZQ_BUILD}' && mount -t tmpfs tmpfs '${ZQ_SOURCE}'"
          "'${prefix}/bin/zq' ct build '${work}/app.toml' --out '${work}/app'"
          "cp '${example}/sim.toml' '${work}/app/'"
          "'${prefix}/bin/zq' run --app '${work}/app' --for 2")
list(JOIN steps " && " script)
run(unshare --mount --map-root-user sh -c "${script}")
file(REMOVE_RECURSE ${work})
message("${out}")
if(NOT st EQUAL 0)
  message(FATAL_ERROR "the installed zq failed (status ${st})")
endif()
foreach(expected "ZQROOT ${prefix}/share/quantrel/root" "Quantrel running"
                 "every task stopped cleanly")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed zq run did not print '${expected}'")
  endif()
endforeach()
