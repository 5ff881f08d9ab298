# Debian package: scripts/package.sh builds it with `cpack -G DEB`.
#
# Contents: the hook in Kea's hook folder (install rule in the top-level
# CMakeLists.txt), the qevlease command in /usr/bin, and the README and the
# example configuration under /usr/share/doc/<package>.
set(QEVLEASE_PACKAGE_NAME kea-dhcp4-qevlease)
set(QEVLEASE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${QEVLEASE_PACKAGE_NAME})

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QEVLEASE_DOC_DIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/examples/kea-dhcp4.json)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/kea-dhcp4.json
          DESTINATION ${QEVLEASE_DOC_DIR}/examples)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QEVLEASE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qevlease maintainers <maintainers@users.noreply.c-seed-07b3ba7e.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Kea DHCPv4 hook: hand each client the IPv4 address written in its MAC")
# The summary above is the first line; CPack indents these lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"libdhcp_qevlease.so is a hook library for kea-dhcp4 2.2. When a client's
MAC begins with the configured two-byte prefix, the remaining four bytes are
read as an IPv4 address, and the lease Kea selects or renews for that client
is changed to carry it, provided it lies in the hook's subnet filter and in
a pool of the subnet Kea chose.

The qevlease command plans the MACs for a range of addresses, shows the
address a MAC leads to, and runs the hook's own parameter checks on a
kea-dhcp4 configuration.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Kea refuses a hook built against another hooks API version, and 2.3 changed
# it: the package is for the 2.2 series only.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "kea-dhcp4-server (>= 2.2.0), kea-dhcp4-server (<< 2.3)")
# libc, libstdc++ and Kea's own libraries, from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)

if(QEVLEASE_BUILD_TESTS)
  # Builds the package from this build tree, installs it, runs kea-dhcp4 on
  # the installed example and removes it (root and network namespaces).
  add_test(NAME e2e_package
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(e2e_package PROPERTIES
    LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
