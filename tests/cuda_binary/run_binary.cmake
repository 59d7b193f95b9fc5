# One run of a cuda-build binary on the CPU (torqix_cpu_ptx or its knobs
# twin) in a fresh directory, with the sample torqix.ini cut down to small
# launches, and the checks of its output:
#
#   cmake -DBINARY=<program> -DCASE=<case file> -P run_binary.cmake
#
# The case file (written by this folder's CMakeLists.txt) sets WORK_DIR,
# SAMPLE_INI, ARGS, and optionally SETTINGS (Key=value, each replacing the
# sample's line of that key), ENV (NAME=value), EXPECT (regexes that must
# all match standard output and error together), REJECT (regexes none of
# which may) and EXIT_CODE (a number or "nonzero"; default 0).  The other
# keys stay the sample's, so a key the sample gains later is read from it
# instead of warned about.
cmake_minimum_required(VERSION 3.18)

include(${CASE})
foreach(var BINARY WORK_DIR SAMPLE_INI ARGS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "the case file sets no ${var}")
  endif()
endforeach()
if(NOT DEFINED EXIT_CODE)
  set(EXIT_CODE 0)
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(READ ${SAMPLE_INI} ini)
foreach(setting IN LISTS SETTINGS)
  string(REGEX MATCH "^[A-Za-z0-9]+" key "${setting}")
  if(NOT ini MATCHES "\n${key}=[^\n]*")
    message(FATAL_ERROR "the sample torqix.ini has no key ${key}")
  endif()
  string(REGEX REPLACE "\n${key}=[^\n]*" "\n${setting}" ini "${ini}")
endforeach()
file(WRITE ${WORK_DIR}/torqix.ini "${ini}")

# the knobs of the runtime stand-in and of the self-test come only from ENV
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=TQ_CUDART_CPU_PTX --unset=TQ_CUDART_CPU_PROFILE
          --unset=TORQIX_SELFTEST_DROP_FACTOR --unset=TORQIX_SELFTEST_FULL_STRIDE ${ENV}
          ${BINARY} ${ARGS}
  WORKING_DIRECTORY ${WORK_DIR}
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
set(all "${out}\n${err}")

set(failed "")
if(EXIT_CODE STREQUAL "nonzero")
  if(rc STREQUAL "0" OR NOT rc MATCHES "^[0-9]+$")
    string(APPEND failed "exit status ${rc}, expected a failure status\n")
  endif()
elseif(NOT rc STREQUAL "${EXIT_CODE}")
  string(APPEND failed "exit status ${rc}, expected ${EXIT_CODE}\n")
endif()
foreach(re IN LISTS EXPECT)
  if(NOT all MATCHES "${re}")
    string(APPEND failed "missing: ${re}\n")
  endif()
endforeach()
foreach(re IN LISTS REJECT)
  if(all MATCHES "${re}")
    string(APPEND failed "present: ${re}\n")
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "${BINARY} ${ARGS}\n${failed}--- standard output\n${out}\n--- standard error\n${err}")
endif()
# the tail of the output, for the test log
string(LENGTH "${out}" n)
if(n GREATER 1500)
  math(EXPR start "${n} - 1500")
  string(SUBSTRING "${out}" ${start} -1 out)
endif()
message(STATUS "passed; the end of its output:\n${out}")
