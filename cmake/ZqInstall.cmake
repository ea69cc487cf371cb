# Installation (cmake --install) and the Debian package (make package, CPack):
# the programs in bin, the installation root under share/quantrel/root (zq
# finds it relative to itself), docs and examples under share/doc/quantrel, a
# man page per program and the zq-run@ systemd template.
set(ZQ_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/quantrel)
set(ZQ_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/cmake/package)

install(TARGETS zq quantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/root/ DESTINATION ${ZQ_INSTALL_ROOTDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${ZQ_PACKAGE_DIR}/copyright
        DESTINATION ${ZQ_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${ZQ_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples DESTINATION ${ZQ_INSTALL_DOCDIR})

# Debian wants the changelog compressed, reproducibly (gzip -n).
set(ZQ_CHANGELOG ${CMAKE_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${ZQ_CHANGELOG}
                   COMMAND gzip -9nc ${ZQ_PACKAGE_DIR}/changelog > ${ZQ_CHANGELOG}
                   DEPENDS ${ZQ_PACKAGE_DIR}/changelog VERBATIM)
install(FILES ${ZQ_CHANGELOG} DESTINATION ${ZQ_INSTALL_DOCDIR})

# Man pages, compressed: zq's from its --help (help2man, scripts/deps.sh);
# quantrel has no options, its page is written by hand.
set(ZQ_MAN_QUANTREL ${CMAKE_BINARY_DIR}/package/quantrel.1.gz)
add_custom_command(OUTPUT ${ZQ_MAN_QUANTREL}
                   COMMAND gzip -9nc ${ZQ_PACKAGE_DIR}/quantrel.1 > ${ZQ_MAN_QUANTREL}
                   DEPENDS ${ZQ_PACKAGE_DIR}/quantrel.1 VERBATIM)
list(APPEND ZQ_GENERATED ${ZQ_MAN_QUANTREL})
find_program(ZQ_HELP2MAN help2man)
if(ZQ_HELP2MAN)
  set(ZQ_MAN_ZQ ${CMAKE_BINARY_DIR}/package/zq.1.gz)
  add_custom_command(
    OUTPUT ${ZQ_MAN_ZQ}
    COMMAND ${ZQ_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
            "--name=QUANTREL run-time manager, operator and configuration tool" $<TARGET_FILE:zq>
            | gzip -9n > ${ZQ_MAN_ZQ}
    DEPENDS zq VERBATIM)
  list(APPEND ZQ_GENERATED ${ZQ_MAN_ZQ})
else()
  message(STATUS "help2man not found: zq gets no man page (install help2man)")
endif()
install(FILES ${ZQ_GENERATED} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
add_custom_target(zq_package_files ALL DEPENDS ${ZQ_GENERATED} ${ZQ_CHANGELOG})

# One service per application: zq-run@NAME runs the application in /etc/quantrel/NAME.
# Its program path is the prefix of this installation (the package's is /usr),
# so the file is made when installing.
install(CODE "set(ZQ_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(${ZQ_PACKAGE_DIR}/zq-run@.service.in ${CMAKE_BINARY_DIR}/package/zq-run@.service
                 @ONLY)")
install(FILES ${CMAKE_BINARY_DIR}/package/zq-run@.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)  # installs with prefix /usr into a staging DESTDIR
set(CPACK_PACKAGE_CONTACT "QUANTREL maintainers <maintainers@quantrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tag database translator task and its zq tool")
set(CPACK_PACKAGE_DESCRIPTION
    "QUANTREL moves data between a real-time shared-memory tag database and\n"
    "provider tasks (protocol drivers): block reads and writes, writes on change\n"
    "and unsolicited data, converting device bytes to tag values and back.\n"
    "The zq tool runs applications (zq run, also as the zq-run@ service),\n"
    "compiles their configuration and gives the operator the tags.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
