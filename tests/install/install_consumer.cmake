# Installs the build tree BUILD_DIR into WORK_DIR/prefix, checks what landed
# there, then builds CONSUMER_DIR against it (WAY: cmake or pkgconfig) and
# runs the result.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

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

# The installed programs find the installed libraries by themselves.
foreach(program xnserve xnwalk)
  if(EXISTS ${prefix}/bin/${program})
    run(${prefix}/bin/${program} --version)
  endif()
endforeach()

set(exe ${WORK_DIR}/consumer)
if(WAY STREQUAL "cmake")
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
      "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  set(exe ${WORK_DIR}/build/consumer)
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
  run(${CXX} -std=c++17 -pthread ${extra} ${cflags} ${CONSUMER_DIR}/main.cpp -o ${exe} ${libs}
      -Wl,-rpath,${libdir})
else()
  message(FATAL_ERROR "WAY must be cmake or pkgconfig")
endif()

run(${exe})
if(NOT run_output MATCHES "consumer: ok")
  message(FATAL_ERROR "the consumer said: ${run_output}")
endif()
message(STATUS "${run_output}")
