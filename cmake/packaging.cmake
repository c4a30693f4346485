# Debian packages, made by CPack from the install rules (cmake/install.cmake):
# scripts/package.sh configures a release build for the prefix /usr with
# QORXN_PACKAGE_DEB on, builds it and runs cpack. One package per component:
#
#   libqorxn2      libraries    libQORxn.so.2 and libQORkernel.so.2 (the SONAME's major)
#   libqorxn-dev   development  headers, CMake package, pkg-config file, the example plugin's source
#   qorxn-server   server       xnserve, xnpasswd, the systemd unit, /etc/qorxn/xnserve.conf
#   qorxn-tools    tools        xnwalk and its bash completion
#   python3-qorxn  python       the Python package, when the build has it
#
# Each package's Depends come from dpkg-shlibdeps; the packages of this tree
# are named by hand, at this exact version, since none of them is installed
# where the shlibs of libqorxn2 could be found.
option(QORXN_PACKAGE_DEB "Install what Debian's packages carry besides the programs (copyright, changelog.Debian.gz, the unit and config file)" OFF)
set(QORXN_PACKAGE_MAINTAINER "QORxn maintainers <maintainers@qorxn.example.org>" CACHE STRING
  "The Maintainer of the Debian packages")
set(QORXN_PACKAGE_RELEASE 1 CACHE STRING "The Debian revision of the packages")
set(QORXN_PACKAGE_COPYRIGHT "2026-2027 QORxn developers")

set(QORXN_DEB_VERSION ${PROJECT_VERSION}-${QORXN_PACKAGE_RELEASE})
set(qorxn_lib_package libqorxn${PROJECT_VERSION_MAJOR})
set(qorxn_same "(= ${QORXN_DEB_VERSION})")

set(qorxn_packaged_components libraries development server tools)
if(QORXN_PYTHON AND TARGET qorxn_core)
  list(APPEND qorxn_packaged_components python)
endif()

set(qorxn_libraries_package ${qorxn_lib_package})
set(qorxn_development_package libqorxn-dev)
set(qorxn_server_package qorxn-server)
set(qorxn_tools_package qorxn-tools)
set(qorxn_python_package python3-qorxn)

if(QORXN_PACKAGE_DEB)
  find_program(QORXN_GZIP gzip REQUIRED)
  # The date of the packages' changelog: SOURCE_DATE_EPOCH when given, so
  # that two builds of one tree make the same packages.
  string(TIMESTAMP QORXN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(QORXN_PACKAGE_HOMEPAGE "")
  foreach(component ${qorxn_packaged_components})
    set(PACKAGE ${qorxn_${component}_package})
    set(doc ${PROJECT_BINARY_DIR}/packaging/${PACKAGE})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${doc}/copyright @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${doc}/changelog.Debian @ONLY)
    # gzip -9n: the most compression and no time stamp, as Debian's packages have them.
    execute_process(COMMAND ${QORXN_GZIP} -9nf ${doc}/changelog.Debian RESULT_VARIABLE gzip_failed)
    if(gzip_failed)
      message(FATAL_ERROR "gzip ${doc}/changelog.Debian failed")
    endif()
    install(FILES ${doc}/copyright ${doc}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE} COMPONENT ${component})
  endforeach()

  # The service: its unit where systemd looks for a package's units, and its
  # settings (a conffile: an upgrade keeps the operator's edits).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/xnserve.service DESTINATION /lib/systemd/system COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/xnserve.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/qorxn
    COMPONENT server)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/server-control/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/qorxn/xnserve.conf\n")

  # Manual pages compressed, as Debian's are (gzip -9n), whichever the
  # install rules put in; run after them, on what the component installed.
  foreach(component server tools development)
    install(CODE "
      file(GLOB_RECURSE qorxn_pages \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/*\")
      foreach(page \${qorxn_pages})
        if(NOT IS_SYMLINK \"\${page}\" AND NOT page MATCHES \"[.]gz\$\")
          execute_process(COMMAND ${QORXN_GZIP} -9nf \"\${page}\")
        endif()
      endforeach()" COMPONENT ${component})
  endforeach()

  # ldconfig runs on a trigger when the libraries come or go.
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/libraries-control/triggers "activate-noawait ldconfig\n")

  # The example plugin's source, with a CMakeLists.txt that builds it against the installed library.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/plugin_example/xn_evensPlugin.cpp
    ${PROJECT_SOURCE_DIR}/packaging/examples/CMakeLists.txt
    DESTINATION ${CMAKE_INSTALL_DATADIR}/qorxn/examples COMPONENT development)

  # The Python package, where Debian's python3 finds packages of the system.
  if(python IN_LIST qorxn_packaged_components)
    set(qorxn_py_dest lib/python3/dist-packages/qorxn)
    install(TARGETS qorxn_core LIBRARY DESTINATION ${qorxn_py_dest} COMPONENT python)
    file(GLOB qorxn_py_sources ${PROJECT_SOURCE_DIR}/python/qorxn/*.py ${PROJECT_SOURCE_DIR}/python/qorxn/*.pyi
      ${PROJECT_SOURCE_DIR}/python/qorxn/py.typed)
    install(FILES ${qorxn_py_sources} DESTINATION ${qorxn_py_dest} COMPONENT python)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorxn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "QORxn developers")
set(CPACK_PACKAGE_CONTACT "${QORXN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${qorxn_packaged_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QORXN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QORXN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# This tree's own libraries, for dpkg-shlibdeps to find (their packages are named by hand).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME ${qorxn_lib_package})
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/libraries-control/triggers)
# A shlibs file: what links the libraries depends on this package at this version or later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARIES_DESCRIPTION "walking sets of record references: shared libraries
QORxn walks sets of record references (crefs, 32-bit integers) through
enumerators: locally, and across client/server connections to one or many
servers.
.
This package holds the shared libraries: libQORxn (enumerators, the
protocol, the server and client sides) and libQORkernel (its platform
layer: streams, TLS, authentication, the service loop).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libqorxn-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${qorxn_lib_package} ${qorxn_same}, libssl-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "walking sets of record references: development files
QORxn walks sets of record references (crefs, 32-bit integers) through
enumerators: locally, and across client/server connections to one or many
servers.
.
This package holds the headers, the CMake package (find_package(QORxn)),
the pkg-config file (qorxn.pc) and the source of an example plugin of
enumerators for xnserve, under /usr/share/qorxn/examples.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME qorxn-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "${qorxn_lib_package} ${qorxn_same}")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/server-control/conffiles)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "walking sets of record references: the server xnserve
QORxn walks sets of record references (crefs, 32-bit integers) through
enumerators: locally, and across client/server connections to one or many
servers.
.
This package holds xnserve, which serves the built-in enumerators (and
those of plugins) to remote walkers, as a hardened systemd service
(xnserve.service, configured by /etc/qorxn/xnserve.conf), and xnpasswd,
which makes the lines of its users file.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qorxn-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${qorxn_lib_package} ${qorxn_same}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "walking sets of record references: the walker xnwalk
QORxn walks sets of record references (crefs, 32-bit integers) through
enumerators: locally, and across client/server connections to one or many
servers.
.
This package holds xnwalk, which walks the enumerators of one server or
of a fleet of them (listed, or named in DNS) and prints their crefs, with
its bash completion.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qorxn)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(Python3_VERSION_MAJOR AND Python3_VERSION_MINOR)
  # The extension module is built for this one Python version.
  math(EXPR qorxn_next_minor "${Python3_VERSION_MINOR} + 1")
  set(qorxn_python_range
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${qorxn_next_minor})")
else()
  set(qorxn_python_range python3)
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${qorxn_lib_package} ${qorxn_same}, ${qorxn_python_range}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS python3-numpy)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "walking sets of record references: the Python package
QORxn walks sets of record references (crefs, 32-bit integers) through
enumerators: locally, and across client/server connections to one or many
servers.
.
This package holds the Python 3 package qorxn: remote walks of one server
or several into numpy arrays, and local enumerators with their algebra.")

# The first line of each package's description is its own summary: CPack
# puts the summary of the whole in front unless it is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
include(CPack)
