# What an installation holds besides the hook (top-level CMakeLists.txt) and
# the qevlease command (tools/qevlease): the man page, the operators' docs and
# the example configuration. The Debian package (debian/, built by
# scripts/package.sh with dpkg-buildpackage) installs through these rules.
set(QEVLEASE_PACKAGE_NAME kea-dhcp4-qevlease)
set(QEVLEASE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${QEVLEASE_PACKAGE_NAME})

if(EXISTS ${PROJECT_SOURCE_DIR}/tools/qevlease/qevlease.1)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/qevlease/qevlease.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The operators' guide is the installed README; the pages it links to sit
# next to it, each installed only when it exists.
install(FILES ${PROJECT_SOURCE_DIR}/docs/operators.md
        DESTINATION ${QEVLEASE_DOC_DIR} RENAME README.md)
foreach(page high-availability.md monitoring.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${page})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${page} DESTINATION ${QEVLEASE_DOC_DIR})
  endif()
endforeach()

# The example names the hook by the folder this build installs it into, so
# the installed copy is right for the machine's architecture.
# kea-dhcp4.json: the plain library, multi-threading off (Kea 2.2's
# default); kea-dhcp4-multi-threaded.json: the variant, multi-threading on
# (the default from Kea 2.4).
foreach(example kea-dhcp4.json kea-dhcp4-multi-threaded.json)
  configure_file(${PROJECT_SOURCE_DIR}/examples/${example}
                 ${PROJECT_BINARY_DIR}/examples/${example} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/examples/${example}
          DESTINATION ${QEVLEASE_DOC_DIR}/examples)
endforeach()

if(QEVLEASE_BUILD_TESTS)
  # Builds the package with scripts/package.sh into this build tree, checks
  # it with lintian, installs it, runs kea-dhcp4 on the installed example
  # and purges it (root and network namespaces).
  add_test(NAME e2e_package
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${PROJECT_BINARY_DIR})
  # Started early (COST): after valgrind's run, the longest test.
  set_tests_properties(e2e_package PROPERTIES
    LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 1200 COST 500)
endif()
