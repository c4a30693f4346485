# The README's first example, built from an install with the README's own
# commands (its install and pkg-config lines, with the test's own prefix in
# place of /opt/qorxn), and run.
#   cmake -DREADME=... -DBUILD_DIR=... -DWORK_DIR=... -DEXTRA_FLAGS=... -P readme_example.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/install_run.cmake)

# The text between `open` (searched from `from`) and the next fence.
function(readme_block text open from result)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md: no '${from}'")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "${open}" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "README.md: no block after '${from}'")
  endif()
  string(LENGTH "${open}" length)
  math(EXPR begin "${begin} + ${length}")
  string(SUBSTRING "${text}" ${begin} -1 text)
  string(FIND "${text}" "```" end)
  string(SUBSTRING "${text}" 0 ${end} text)
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

file(READ ${README} readme)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

readme_block("${readme}" "```sh\n" "## Building and linking" build_lines)
if(NOT build_lines MATCHES "cmake --install build --prefix /opt/qorxn")
  message(FATAL_ERROR "README.md: the install line is not where it was")
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

readme_block("${readme}" "```sh\n" "With pkg-config:" link_lines)
readme_block("${readme}" "```cpp\n" "## Local enumerators" example)
file(WRITE ${WORK_DIR}/app.cpp "${example}")
string(REPLACE "/opt/qorxn" "${prefix}" link_lines "${link_lines}")
# A sanitized library wants its runtime in the program too.
string(REPLACE "c++ " "c++ ${EXTRA_FLAGS} " link_lines "${link_lines}")
run(sh -e -c "cd '${WORK_DIR}' && ${link_lines}")
run(${WORK_DIR}/a.out)
if(NOT run_output STREQUAL "2\n4\n6\n8\n10\n")
  message(FATAL_ERROR "the README's first example printed:\n${run_output}")
endif()
message(STATUS "the README's first example, built from the install: ok")
