# cmake -DBUILD_DIR=<build tree> -DPREFIX=<scratch prefix> -P install_test.cmake
# Installs the build tree into PREFIX and checks what lands there.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()
# the files installed, relative to the prefix
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(expected bin/torqix share/doc/torqix/torqix.ini)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()
# the installed program runs
execute_process(COMMAND ${PREFIX}/bin/torqix -h RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^Usage: [^\n]*/bin/torqix \\[options\\]\n")
  message(FATAL_ERROR "${PREFIX}/bin/torqix -h: status ${rc}, output:\n${out}")
endif()
file(READ ${CMAKE_CURRENT_LIST_DIR}/../../torqix.ini sample)
file(READ ${PREFIX}/share/doc/torqix/torqix.ini copy)
if(NOT sample STREQUAL copy)
  message(FATAL_ERROR "the installed torqix.ini differs from the sample")
endif()
file(REMOVE_RECURSE ${PREFIX})
