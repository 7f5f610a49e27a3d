# Checks what LIBRARY exports against the allowed list in EXPECTED: every symbol
# that nm -D --defined-only lists, whatever its namespace, standard library and
# toolchain included. Fails, naming each, on
# - an export that is not in the list;
# - a listed export that is missing;
# - any GNU-unique export (kind u): glibc never unloads a library whose unique
#   symbol it bound, so dlclose would leave it mapped.
# Names are compared demangled (nm -C): a constructor's or destructor's ABI
# variants then count once, and the list reads as C++. Kinds are not compared
# (a virtual table's or type information's kind differs between compilers),
# except u.
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(actual "")
set(unique "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.*)$")
    list(APPEND actual "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 STREQUAL "u")
      list(APPEND unique "${CMAKE_MATCH_2}")
    endif()
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected line from ${NM}: ${line}")
  endif()
endforeach()
list(REMOVE_DUPLICATES actual)
file(STRINGS ${EXPECTED} expected REGEX "^[^#]")

set(unexpected ${actual})
if(expected)
  list(REMOVE_ITEM unexpected ${expected})
endif()
set(missing ${expected})
if(actual)
  list(REMOVE_ITEM missing ${actual})
endif()
set(report "")
function(add_to_report heading)
  if(ARGN)
    list(SORT ARGN)
    string(REPLACE ";" "\n  " text "${ARGN}")
    set(report "${report}${heading}:\n  ${text}\n" PARENT_SCOPE)
  endif()
endfunction()
add_to_report("exports not in the allowed list" ${unexpected})
add_to_report("allowed exports missing" ${missing})
add_to_report("GNU-unique exports (u)" ${unique})
if(report)
  message(FATAL_ERROR "${LIBRARY} (allowed list: ${EXPECTED}):\n${report}")
endif()
