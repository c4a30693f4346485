# Installs the build tree BUILD_DIR into WORK_DIR/prefix, checks what landed
# there, then builds CONSUMER_DIR against it (WAY: cmake or pkgconfig) and
# runs the result.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/install_run.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What a consumer relies on, wherever the platform puts its libraries.
file(GLOB_RECURSE config ${prefix}/*/QORxnConfig.cmake)
file(GLOB_RECURSE pcfile ${prefix}/*/qorxn.pc)
if(NOT config OR NOT pcfile)
  message(FATAL_ERROR "no package config or no qorxn.pc under ${prefix}")
endif()
get_filename_component(libdir ${pcfile} DIRECTORY)
get_filename_component(libdir ${libdir} DIRECTORY)
foreach(f
    ${libdir}/libQORxn.so ${libdir}/libQORkernel.so
    ${prefix}/include/qorxn/enum/xn_enum.h ${prefix}/include/qorxn/kernel/ko_File.h
    ${prefix}/include/qorxn/protocol/xn_protocol.h ${prefix}/include/qorxn/server/xn_server.h
    ${prefix}/include/qorxn/client/xn_client.h)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
get_filename_component(configdir ${config} DIRECTORY)
if(NOT EXISTS ${configdir}/QORxnConfigVersion.cmake)
  message(FATAL_ERROR "no QORxnConfigVersion.cmake beside ${config}")
endif()
file(GLOB internal ${prefix}/include/qorxn/kernel/ko_posix.h ${prefix}/include/qorxn/kernel/ko_serviceState.h)
if(internal)
  message(FATAL_ERROR "headers internal to the kernel were installed: ${internal}")
endif()

# The installed programs find the installed libraries by themselves, and
# their manual pages name every option their help lists.
foreach(program xnserve xnwalk)
  if(EXISTS ${prefix}/bin/${program})
    run(${prefix}/bin/${program} --version)
    run(${prefix}/bin/${program} --help)
    string(REGEX MATCHALL "--[a-z][a-z-]*" options "${run_output}")
    set(page ${prefix}/share/man/man1/${program}.1)
    if(NOT EXISTS ${page})
      message(FATAL_ERROR "no manual page: ${page}")
    endif()
    file(READ ${page} roff)
    string(REPLACE "\\-" "-" roff "${roff}")
    foreach(option ${options})
      string(FIND "${roff}" "${option}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "${page} does not name ${option}, which ${program} --help lists")
      endif()
    endforeach()
    if(NOT roff MATCHES "\\.TH ${program} 1")
      message(FATAL_ERROR "${page} has no title line")
    endif()
  endif()
endforeach()

# The pages beside the programs' own: the users-file tool's and the server's settings file.
if(EXISTS ${prefix}/bin/xnserve)
  foreach(f ${prefix}/bin/xnpasswd ${prefix}/share/man/man1/xnpasswd.1 ${prefix}/share/man/man5/xnserve.conf.5)
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
endif()

# The library's run path must find the platform layer, whatever the linker
# kept of the program's own needs.
set(programs consumer enum_only client_only server_only)
set(exes "")
foreach(mode plain as_needed)
  set(dir ${WORK_DIR}/${mode})
  set(link_flags "")
  if(mode STREQUAL "as_needed")
    set(link_flags "-Wl,--as-needed")
  endif()
  if(WAY STREQUAL "cmake")
    set(as_needed OFF)
    if(mode STREQUAL "as_needed")
      set(as_needed ON)
    endif()
    run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${dir} -G ${GENERATOR}
        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DAS_NEEDED=${as_needed}
        "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
    run(${CMAKE_COMMAND} --build ${dir})
  elseif(WAY STREQUAL "pkgconfig")
    find_program(PKG_CONFIG pkg-config REQUIRED)
    set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
    run(${PKG_CONFIG} --cflags qorxn)
    string(STRIP "${run_output}" cflags)
    run(${PKG_CONFIG} --libs qorxn)
    string(STRIP "${run_output}" libs)
    separate_arguments(cflags UNIX_COMMAND "${cflags}")
    separate_arguments(libs UNIX_COMMAND "${libs}")
    separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
    file(MAKE_DIRECTORY ${dir})
    foreach(program ${programs})
      set(source ${CONSUMER_DIR}/${program}.cpp)
      if(program STREQUAL "consumer")
        set(source ${CONSUMER_DIR}/main.cpp)
      endif()
      # The program's own run path names the library directory; the platform
      # layer is found through the library's.
      run(${CXX} -std=c++17 -pthread ${extra} ${cflags} ${source} -o ${dir}/${program} ${link_flags} ${libs}
          -Wl,-rpath,${libdir})
    endforeach()
  else()
    message(FATAL_ERROR "WAY must be cmake or pkgconfig")
  endif()
  foreach(program ${programs})
    list(APPEND exes ${dir}/${program})
  endforeach()
endforeach()

foreach(exe ${exes})
  run(${exe})
  if(NOT run_output MATCHES "consumer: ok")
    message(FATAL_ERROR "${exe} said: ${run_output}")
  endif()
  message(STATUS "${exe}: ${run_output}")
endforeach()

# What a user does not include is not there.
foreach(internal server/xn_connect.h server/xn_enumController.h server/xn_remoteParentEnum.h server/xn_service.h
                 protocol/xn_module.h)
  if(EXISTS ${prefix}/include/qorxn/${internal})
    message(FATAL_ERROR "an internal header was installed: ${internal}")
  endif()
endforeach()
foreach(f ${prefix}/include/qorxn/qorxn_version.h ${prefix}/share/doc/qorxn/LICENSE ${prefix}/share/doc/qorxn/CHANGELOG.md
    ${prefix}/share/doc/qorxn/README.md ${prefix}/share/doc/qorxn/docs/programs.md)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
