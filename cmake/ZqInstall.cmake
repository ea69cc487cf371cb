# Installation (cmake --install): the programs in bin, the installation root
# under share/quantrel/root (zq finds it relative to itself), docs and
# examples under share/doc/quantrel.
set(ZQ_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/quantrel)
set(ZQ_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/cmake/package)

install(TARGETS zq quantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/root/ DESTINATION ${ZQ_INSTALL_ROOTDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${ZQ_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${ZQ_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples DESTINATION ${ZQ_INSTALL_DOCDIR})

