# cmake -DPROGRAM=<file> -DEXPECTED=<;-list> [-DEXACT=ON] [-DEMULATOR=<;-list>]
#       [-DTIMEOUT=<seconds>] -P RunAndExpect.cmake
#
# Runs PROGRAM (through EMULATOR, say valgrind, when given) and fails unless it
# exits with 0 within TIMEOUT and its standard output contains every line of
# EXPECTED, in that order. With EXACT, the output must be exactly those lines:
# nothing more, nothing twice. Standard error is shown, not checked.
if(NOT DEFINED TIMEOUT)
  set(TIMEOUT 100)
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT ${TIMEOUT})
message("${output}${errors}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${result}")
endif()
if(EXACT)
  string(REPLACE ";" "\\;" escaped "${output}")
  string(REGEX REPLACE "\n$" "" escaped "${escaped}")
  string(REPLACE "\n" ";" lines "${escaped}")
  if(NOT lines STREQUAL EXPECTED)
    list(JOIN EXPECTED "\n" wanted)
    message(FATAL_ERROR "the output is not exactly, in this order:\n${wanted}")
  endif()
  return()
endif()
set(rest "${output}")
foreach(line IN LISTS EXPECTED)
  string(FIND "${rest}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing, or out of order: '${line}'")
  endif()
  string(LENGTH "${line}\n" length)
  math(EXPR from "${at} + ${length}")
  string(SUBSTRING "${rest}" ${from} -1 rest)
endforeach()
