# cmake -DTOOL=<header_tokens> -DHEADERS=<dir> -DRECORD=<editions.txt> -DCHECK=<EditionCheck.cmake>
#       -DWORK=<dir> -P EditionCheckTest.cmake
#
# The edition check itself, on copies of the headers and of the record: it
# passes on the headers as they are and on a change of comments and whitespace
# only; it fails on a change of code without a rename (a function's body, an
# inline function added), on a rename without a record, and on a rename in some
# headers only; and it passes again once renamed everywhere and recorded.
function(run_check dir record expect what)
  execute_process(COMMAND ${CMAKE_COMMAND} -DTOOL=${TOOL} -DHEADERS=${dir} -DRECORD=${record} -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "pass" AND NOT result EQUAL 0)
    message(FATAL_ERROR "the edition check failed on ${what}:\n${out}${err}")
  elseif(expect STREQUAL "fail" AND result EQUAL 0)
    message(FATAL_ERROR "the edition check passed on ${what}:\n${out}${err}")
  endif()
  if(expect STREQUAL "pass")
    message(STATUS "the check passes, as it must, on ${what}")
  else()
    message(STATUS "the check fails, as it must, on ${what}")
  endif()
  set(last_output "${out}${err}" PARENT_SCOPE)
endfunction()

cmake_minimum_required(VERSION 3.25)

# A fresh copy of the headers and of the record, in WORK/<name>.
function(fresh name)
  file(REMOVE_RECURSE ${WORK}/${name})
  file(MAKE_DIRECTORY ${WORK}/${name})
  file(GLOB headers ${HEADERS}/*.hpp)
  file(COPY ${headers} DESTINATION ${WORK}/${name}/headers)
  file(COPY ${RECORD} DESTINATION ${WORK}/${name})
endfunction()

function(edit file from to)
  file(READ ${file} text)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} has no \"${from}\" to change: update this test")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE ${file} "${text}")
endfunction()

get_filename_component(record_name ${RECORD} NAME)
set(state SharedFutureState.hpp)

fresh(unchanged)
run_check(${WORK}/unchanged/headers ${WORK}/unchanged/${record_name} pass "the headers as they are")

fresh(comments)
file(READ ${WORK}/comments/headers/${state} text)
string(REPLACE "  bool isResolved() {" "  // A comment more.\n  bool   isResolved()\n  {" text "${text}")
file(WRITE ${WORK}/comments/headers/${state} "${text}")
run_check(${WORK}/comments/headers ${WORK}/comments/${record_name} pass "a change of comments and whitespace")

fresh(body)
edit(${WORK}/body/headers/${state} "return status != Pending;\n  }" "return Pending != status;\n  }")
run_check(${WORK}/body/headers ${WORK}/body/${record_name} fail "a function's body changed, no rename")

fresh(added)
file(APPEND ${WORK}/added/headers/Future.hpp "\nnamespace foundation::spf { inline int added() { return 1; } }\n")
run_check(${WORK}/added/headers ${WORK}/added/${record_name} fail "an inline function added, no rename")

# The current edition's name, to rename it.
file(STRINGS ${HEADERS}/${state} names REGEX "^[ \t]*inline namespace [A-Za-z0-9_]+ *{")
list(GET names 0 line)
string(REGEX MATCH "inline namespace ([A-Za-z0-9_]+)" found "${line}")
set(edition ${CMAKE_MATCH_1})

fresh(renamed)
edit(${WORK}/renamed/headers/${state} "return status != Pending;\n  }" "return Pending != status;\n  }")
file(GLOB copies ${WORK}/renamed/headers/*.hpp)
foreach(copy IN LISTS copies)
  file(READ ${copy} text)
  string(REPLACE "namespace ${edition}" "namespace ${edition}x" text "${text}")
  file(WRITE ${copy} "${text}")
endforeach()
run_check(${WORK}/renamed/headers ${WORK}/renamed/${record_name} fail "renamed, not recorded")
string(REGEX MATCH "line[ \n]+${edition}x ([0-9a-f]+)" found "${last_output}")
if(NOT found)
  message(FATAL_ERROR "the check did not say which line to record:\n${last_output}")
endif()
file(APPEND ${WORK}/renamed/${record_name} "${edition}x ${CMAKE_MATCH_1}\n")
run_check(${WORK}/renamed/headers ${WORK}/renamed/${record_name} pass "renamed everywhere and recorded")

fresh(partly)
edit(${WORK}/partly/headers/FutureFwd.hpp "inline namespace ${edition} {" "inline namespace ${edition}x {")
run_check(${WORK}/partly/headers ${WORK}/partly/${record_name} fail "renamed in one header only")
