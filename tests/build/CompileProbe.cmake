# cmake -DCOMPILER=<c++> -DFLAGS=<list> -DSOURCE=<file> -DCASE=<name>
#       [-DEXPECTED=<diagnostic>] -P CompileProbe.cmake
# Compiles SOURCE with -DTHREAD_SAFETY_PROBE_<CASE> and FLAGS, checking syntax and
# the analysis only. Without EXPECTED it must compile with no diagnostic at all;
# with it, it must fail, and every error it gives must be EXPECTED, turned into an
# error by -Werror ("error: <EXPECTED> [-Werror,-Wthread-safety-analysis]").
foreach(variable COMPILER FLAGS SOURCE CASE)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "CompileProbe.cmake: ${variable} is not set")
  endif()
endforeach()

set(command ${COMPILER} ${FLAGS} -fsyntax-only -DTHREAD_SAFETY_PROBE_${CASE} ${SOURCE})
execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
list(JOIN command " " shown)
message("${shown}\n${output}")

if("${EXPECTED}" STREQUAL "")
  if(NOT result EQUAL 0 OR NOT "${output}" STREQUAL "")
    message(FATAL_ERROR "case ${CASE} uses the locks soundly, yet did not compile without a diagnostic (exit ${result})")
  endif()
  return()
endif()

set(wanted "error: ${EXPECTED} [-Werror,-Wthread-safety-analysis]")
if(result EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled: the analysis did not stop it (the flags lack -Wthread-safety or "
                      "-Werror, or the annotations expand to nothing); expected: ${wanted}")
endif()
string(REGEX MATCHALL "error: [^\n]*" errors "${output}")
list(FIND errors "${wanted}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "case ${CASE} failed, but not with: ${wanted}")
endif()
list(REMOVE_ITEM errors "${wanted}")
if(errors)
  message(FATAL_ERROR "case ${CASE} failed with other errors besides the analysis' own: ${errors}")
endif()
