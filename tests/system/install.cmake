# The installed tree and the Debian package on their own. install: `cmake
# --install` into a temporary prefix; package: the .deb built by CPack, its
# control data and contents as dpkg-deb shows them, lintian's verdict, then
# the package unpacked. Either way the installed zq compiles the installed demo
# example and runs it with the source and build trees hidden (a private mount
# namespace lays an empty tmpfs over them), so nothing compiled in from the
# build can be used. Included by CMakeLists.txt it adds the tests; run with
# -P it is one of them (ZQ_TEST, ZQ_BUILD, ZQ_SOURCE set).
if(NOT CMAKE_SCRIPT_MODE_FILE)
  if(TARGET zq AND TARGET quantrel)
    # The package is made from a plain build only: a sanitizer build links the
    # sanitizer runtimes, which no shipped package depends on.
    set(kinds install)
    if(NOT ZQ_SANITIZE)
      list(APPEND kinds package)
    endif()
    foreach(kind IN LISTS kinds)
      add_test(NAME ${kind}_system_test
               COMMAND ${CMAKE_COMMAND} -DZQ_TEST=${kind} -DZQ_BUILD=${CMAKE_BINARY_DIR}
                       -DZQ_SOURCE=${CMAKE_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_FILE})
      set_tests_properties(${kind}_system_test PROPERTIES LABELS system
                           SKIP_REGULAR_EXPRESSION "test skipped:")
    endforeach()
  endif()
  return()
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE st OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(st "${st}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(work "")
function(fail text)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "${text}")
endfunction()

# Fails unless every one of the texts is in out.
function(expect what out)
  foreach(text IN LISTS ARGN)
    string(FIND "${out}" "${text}" at)
    if(at EQUAL -1)
      fail("${what} lacks '${text}':\n${out}")
    endif()
  endforeach()
endfunction()

run(unshare --mount --map-root-user true)
if(NOT st EQUAL 0)
  message("${ZQ_TEST} test skipped: no private mount namespace (unshare): ${out}")
  return()
endif()
run(mktemp -d /tmp/zqinstall.XXXXXX)
string(STRIP "${out}" work)

if(ZQ_TEST STREQUAL "install")
  set(prefix ${work}/prefix)
  run(${CMAKE_COMMAND} --install ${ZQ_BUILD} --prefix ${prefix})
  if(NOT st EQUAL 0)
    fail("cmake --install failed:\n${out}")
  endif()
else()
  run(cpack --config ${ZQ_BUILD}/CPackConfig.cmake -B ${work}/deb)
  file(GLOB deb ${work}/deb/quantrel_*.deb)
  if(NOT st EQUAL 0 OR NOT deb)
    fail("cpack made no package:\n${out}")
  endif()
  run(dpkg-deb --info ${deb})
  expect("dpkg-deb --info" "${out}" "Package: quantrel" "Section: misc" "Maintainer: ")
  string(REGEX MATCH "Depends: [^\n]*" depends "${out}")
  expect("dpkg-deb --info's Depends" "${depends}" "libc6" "libstdc++6" "libmosquitto1" "libmodbus5")
  if(depends MATCHES "libasan|libubsan")
    fail("the package depends on a sanitizer runtime:\n${depends}")
  endif()
  run(dpkg-deb --contents ${deb})
  expect("dpkg-deb --contents" "${out}" " ./usr/bin/zq" " ./usr/bin/quantrel"
         " ./usr/share/quantrel/root/msg/en/master.txt" " ./usr/lib/systemd/system/zq-run@.service"
         " ./usr/share/man/man1/zq.1.gz" " ./usr/share/man/man1/quantrel.1.gz")
  run(dpkg-deb -x ${deb} ${work}/unpacked)
  set(prefix ${work}/unpacked/usr)
  file(READ ${work}/unpacked/usr/lib/systemd/system/zq-run@.service service)
  expect("zq-run@.service" "${service}" "ExecStart=/usr/bin/zq run --app /etc/quantrel/%i\n"
         "Restart=on-failure\n")
  run(${prefix}/bin/zq --help)
  expect("zq --help" "${out}" "run" "ct")
  find_program(lintian lintian)
  if(lintian)
    run(${lintian} --tag-display-limit 0 ${deb})
    string(REGEX MATCHALL "(^|\n)E: [^\n]*" errors "${out}")
    if(errors OR st GREATER 1)
      fail("lintian reports errors (status ${st}):\n${out}")
    endif()
  endif()
endif()

# An application name of its own, so that the test runs beside the demo.
set(example ${prefix}/share/doc/quantrel/examples/demo)
file(READ ${example}/app.toml app)
string(REPLACE "name = \"demo\"" "name = \"zq${ZQ_TEST}\"" app "${app}")
file(WRITE ${work}/app.toml "${app}")
set(steps "mount -t tmpfs tmpfs '${ZQ_BUILD}' && mount -t tmpfs tmpfs '${ZQ_SOURCE}'"
          "'${prefix}/bin/zq' ct build '${work}/app.toml' --out '${work}/app'"
          "cp '${example}/sim.toml' '${work}/app/'"
          "'${prefix}/bin/zq' run --app '${work}/app' --for 2")
list(JOIN steps " && " script)
run(unshare --mount --map-root-user sh -c "${script}")
message("${out}")
if(NOT st EQUAL 0)
  fail("the installed zq failed (status ${st})")
endif()
expect("the installed zq run" "${out}" "ZQROOT ${prefix}/share/quantrel/root" "Quantrel running"
       "every task stopped cleanly")
file(REMOVE_RECURSE ${work})
if(ZQ_TEST STREQUAL "package" AND NOT lintian)
  message("package test skipped: lintian not installed (scripts/deps.sh), the rest passed")
endif()
