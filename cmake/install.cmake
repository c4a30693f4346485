# Installing the libraries, their headers, the host programs, a CMake package
# config (find_package(QORxn): targets QORxn::QORxn and QORxn::QORkernel) and a
# pkg-config file (qorxn.pc).
#
# Components, one Debian package each (cmake/packaging.cmake): libraries
# (the shared libraries), development (headers, CMake and pkg-config files),
# server (xnserve, xnpasswd), tools (xnwalk), docs (the license and changelog
# of a plain install; each package carries its own).
#
# Headers keep their directory names under include/qorxn, so a consumer writes
# #include "enum/xn_enum.h" with -I<prefix>/include/qorxn.
include(CMakePackageConfigHelpers)

set(QORXN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qorxn)
set(QORXN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QORxn)

set_target_properties(QORkernel PROPERTIES EXPORT_NAME QORkernel)
# The library finds the platform layer beside it, so an application that uses
# only QORxn's own calls runs even when its linker dropped libQORkernel
# (--as-needed): the loader looks for a library's needs in its own run path.
set_target_properties(QORxn PROPERTIES EXPORT_NAME QORxn INSTALL_RPATH "$ORIGIN")

install(TARGETS QORkernel QORxn
  EXPORT QORxnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libraries
  INCLUDES DESTINATION ${QORXN_INSTALL_INCLUDEDIR})

# The public headers of each layer (qorxn_layer_headers, cmake/layers.cmake).
# A header that declares itself internal (its first line begins "// Internal
# to ") stays behind: the kernel's own plumbing, the module-wide objects, the
# client's walk plumbing, and the server side's connection, controller,
# parent proxy and service objects.
foreach(layer ${QORXN_LAYERS})
  qorxn_layer_headers(${layer} public_headers)
  install(FILES ${public_headers} DESTINATION ${QORXN_INSTALL_INCLUDEDIR}/${layer} COMPONENT development)
endforeach()

install(FILES ${PROJECT_BINARY_DIR}/generated/qorxn_version.h DESTINATION ${QORXN_INSTALL_INCLUDEDIR}
  COMPONENT development)

install(EXPORT QORxnTargets
  NAMESPACE QORxn::
  DESTINATION ${QORXN_INSTALL_CMAKEDIR}
  COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QORxnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QORxnConfig.cmake
  INSTALL_DESTINATION ${QORXN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QORxnConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QORxnConfig.cmake ${PROJECT_BINARY_DIR}/QORxnConfigVersion.cmake
  DESTINATION ${QORXN_INSTALL_CMAKEDIR}
  COMPONENT development)

# pkg-config: the prefix is found from where qorxn.pc lies, so the file stays
# right for `cmake --install --prefix` and for a moved tree. Absolute install
# dirs are written as given.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(QORXN_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(QORXN_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
  file(RELATIVE_PATH pc_up /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(QORXN_PC_PREFIX "\${pcfiledir}/${pc_up}")
  set(QORXN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(QORXN_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qorxn)
else()
  set(QORXN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/qorxn")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qorxn.pc.in ${PROJECT_BINARY_DIR}/qorxn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qorxn.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# The host programs, when they are built.
set(qorxn_xnserve_component server)
set(qorxn_xnwalk_component tools)
foreach(program xnserve xnwalk)
  if(TARGET ${program})
    set(component ${qorxn_${program}_component})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    # bash completion, where bash-completion looks for a command's own file.
    install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/qorxn.bash
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program} COMPONENT ${component})
  endif()
endforeach()

# The manual pages (docs/man, roff written by hand) and the documents they
# point at. The pages are filled in with the version and the folder where
# the documents install, then installed as they are: a package compresses
# them when it is made (cmake/packaging.cmake).
#
# The documents go to share/doc/qorxn, the folder Debian gives a package of
# that name (GNUInstallDirs would take the project's name, QORxn); a
# CMAKE_INSTALL_DOCDIR given on the command line still wins. docs/ keeps its
# name there, so that README.md's "docs/programs.md" is found beside it.
if("$CACHE{CMAKE_INSTALL_DOCDIR}" STREQUAL "")
  set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/qorxn)
  GNUInstallDirs_get_absolute_install_dir(CMAKE_INSTALL_FULL_DOCDIR CMAKE_INSTALL_DOCDIR DOCDIR)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
file(GLOB QORXN_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${QORXN_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT tools)

set(QORXN_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
file(GLOB QORXN_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
foreach(source ${QORXN_MAN_PAGES})
  get_filename_component(page ${source} NAME)
  string(REGEX REPLACE ".*\\." "" section ${page})
  configure_file(${source} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  # The pages are those of the host programs: installed with them, xnwalk's
  # with the tools, the rest (xnserve, its config file, xnpasswd) with the server.
  if(TARGET xnserve)
    set(component server)
    if(page MATCHES "^xnwalk\\.")
      set(component tools)
    endif()
    install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
      COMPONENT ${component})
  endif()
endforeach()
# xnpasswd makes the lines of xnserve's users file: it goes with the server.
if(TARGET xnpasswd)
  set_target_properties(xnpasswd PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS xnpasswd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
endif()
