# Compares the C++ symbols of this project that LIBRARY exports (nm -D
# --defined-only -C, names only: the symbol kind of a vtable or typeinfo differs
# between compilers) with the list in EXPECTED. Symbols of
# the toolchain (sanitizer runtimes, linker-made markers) are not ours and are
# left out by keeping only names that mention the project's namespaces.
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(actual "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.*)$")
    set(name "${CMAKE_MATCH_2}")
    if(name MATCHES "connector|foundation|cppmicroservices|us_service_interface_iid")
      list(APPEND actual "${name}")
    endif()
  endif()
endforeach()
# A constructor or destructor's several ABI variants demangle alike: compare names once.
list(REMOVE_DUPLICATES actual)
list(SORT actual)
file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
list(SORT expected)
if(NOT actual STREQUAL expected)
  string(REPLACE ";" "\n  " actualText "${actual}")
  string(REPLACE ";" "\n  " expectedText "${expected}")
  message(FATAL_ERROR "exported symbols differ.\nexported:\n  ${actualText}\nexpected:\n  ${expectedText}")
endif()
