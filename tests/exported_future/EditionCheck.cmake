# cmake -DTOOL=<header_tokens> -DHEADERS=<dir> -DRECORD=<editions.txt> -P EditionCheck.cmake
#
# The edition rule of the exported future's headers (every file below HEADERS):
# their code (comments and whitespace aside: header_tokens) is fingerprinted, and
# the fingerprint must be the one RECORD gives beside the name of the headers'
# inline namespace, which every header names alike. So a change of their code
# fails here until the namespace has a new name and RECORD a new line for it; a
# name once recorded keeps its fingerprint for good. RECORD's lines:
# "<edition> <SHA-256 of the token text>", oldest first; "#" starts a comment.
foreach(variable TOOL HEADERS RECORD)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "EditionCheck.cmake needs -D${variable}=...")
  endif()
endforeach()

cmake_minimum_required(VERSION 3.25)

# Every file below HEADERS, whatever its name or folder: a header the others
# include is code of the edition too.
file(GLOB_RECURSE headers RELATIVE ${HEADERS} ${HEADERS}/*)
list(SORT headers)
if(NOT headers)
  message(FATAL_ERROR "no header in ${HEADERS}")
endif()

# The edition every header names.
set(edition "")
foreach(header IN LISTS headers)
  file(STRINGS ${HEADERS}/${header} names REGEX "^[ \t]*inline namespace [A-Za-z0-9_]+ *{")
  foreach(line IN LISTS names)
    string(REGEX MATCH "inline namespace ([A-Za-z0-9_]+)" found "${line}")
    if(edition STREQUAL "")
      set(edition ${CMAKE_MATCH_1})
    elseif(NOT CMAKE_MATCH_1 STREQUAL edition)
      message(FATAL_ERROR "${header} names the edition ${CMAKE_MATCH_1}, another header ${edition}: "
                          "every header of one edition names it alike")
    endif()
  endforeach()
endforeach()
if(edition STREQUAL "")
  message(FATAL_ERROR "no header in ${HEADERS} names its edition (inline namespace <name>)")
endif()

execute_process(COMMAND ${TOOL} ${headers} WORKING_DIRECTORY ${HEADERS}
  OUTPUT_VARIABLE tokens RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "header_tokens failed (${result})")
endif()
string(SHA256 fingerprint "${tokens}")

file(STRINGS ${RECORD} lines)
set(recorded "")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT line MATCHES "^([A-Za-z0-9_]+) ([0-9a-f]+|-)$")
    message(FATAL_ERROR "${RECORD}: not \"<edition> <fingerprint>\" nor \"<edition> -\": ${line}")
  endif()
  if(CMAKE_MATCH_1 IN_LIST names)
    message(FATAL_ERROR "${RECORD}: the edition ${CMAKE_MATCH_1} is recorded twice: a name is never used again")
  endif()
  list(APPEND names ${CMAKE_MATCH_1})
  if(CMAKE_MATCH_1 STREQUAL edition)
    set(recorded ${CMAKE_MATCH_2})
  endif()
endforeach()

if(recorded STREQUAL "-")
  message(FATAL_ERROR "The exported headers name the edition ${edition}, a name retired in ${RECORD}: "
                      "a name is never used again")
endif()
if(recorded STREQUAL "")
  message(FATAL_ERROR "The exported headers name the edition ${edition}, which ${RECORD} does not record. "
                      "If their code changed, this is the new edition: add the line\n  ${edition} ${fingerprint}")
endif()
if(NOT recorded STREQUAL fingerprint)
  message(FATAL_ERROR "The exported headers' code changed while their edition is still ${edition} "
                      "(recorded ${recorded}, now ${fingerprint}). Modules built from the two versions would share "
                      "one mangled name for two definitions: give the inline namespace a new name in every header "
                      "and record it in ${RECORD} (docs/ARCHITECTURE.md, \"Changing the exported future\").")
endif()
message(STATUS "the exported headers are the edition ${edition} recorded in ${RECORD}")
