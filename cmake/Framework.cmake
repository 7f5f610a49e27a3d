# Which CppMicroServices the build uses, and where it comes from.
#
# CONNECTOR_USE_SYSTEM_CPPMICROSERVICES (top-level CMakeLists.txt) chooses between an
# installed CppMicroServices 3 and the bundled stand-in. With
# CONNECTOR_FETCH_CPPMICROSERVICES=ON the configure step first builds CppMicroServices
# 3.8.12 itself, with scripts/build-cppmicroservices.sh, from
# CONNECTOR_CPPMICROSERVICES_URL (the release's source archive on the internet by
# default; a URL, a local archive or a source tree), installs it into
# CONNECTOR_CPPMICROSERVICES_PREFIX, and builds against that install. The framework
# is built once: a later configure (or one with another build tree and the same
# prefix) reuses the install while the source is the same.
#
# Sets CONNECTOR_CPPMICROSERVICES (the framework target every other target links:
# CppMicroServices or the stand-in) and CONNECTOR_CPPMICROSERVICES_INSTALLED.

set(CONNECTOR_CPPMICROSERVICES_RELEASE_URL
    "https://github.com/CppMicroServices/CppMicroServices/archive/refs/tags/v3.8.12.tar.gz")
option(CONNECTOR_FETCH_CPPMICROSERVICES
       "Build CppMicroServices 3.8.12 from CONNECTOR_CPPMICROSERVICES_URL while configuring, and build against it" OFF)
set(CONNECTOR_CPPMICROSERVICES_URL "${CONNECTOR_CPPMICROSERVICES_RELEASE_URL}" CACHE STRING
    "With CONNECTOR_FETCH_CPPMICROSERVICES: the CppMicroServices 3.8.12 source, a URL of its archive, or a local archive or tree")
set(CONNECTOR_CPPMICROSERVICES_SHA256 "" CACHE STRING
    "With CONNECTOR_FETCH_CPPMICROSERVICES: the SHA-256 a downloaded archive must have (empty: none is required)")
# The environment's CONNECTOR_CPPMICROSERVICES_PREFIX, when set, is the default:
# one install serves every build tree (and the package tests of stand-in builds).
if(DEFINED ENV{CONNECTOR_CPPMICROSERVICES_PREFIX} AND NOT "$ENV{CONNECTOR_CPPMICROSERVICES_PREFIX}" STREQUAL "")
  set(_connector_default_prefix "$ENV{CONNECTOR_CPPMICROSERVICES_PREFIX}")
else()
  set(_connector_default_prefix "${PROJECT_BINARY_DIR}/cppmicroservices-3.8.12")
endif()
set(CONNECTOR_CPPMICROSERVICES_PREFIX "${_connector_default_prefix}" CACHE PATH
    "With CONNECTOR_FETCH_CPPMICROSERVICES: where the framework is installed; an install of this project refers to it")

include(${CMAKE_CURRENT_LIST_DIR}/TemporaryPlace.cmake)

# Builds CppMicroServices 3.8.12 from CONNECTOR_CPPMICROSERVICES_URL into
# CONNECTOR_CPPMICROSERVICES_PREFIX and points CppMicroServices_DIR at the install.
function(connector_fetch_cppmicroservices)
  set(source "${CONNECTOR_CPPMICROSERVICES_URL}")
  if(source MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://")
    string(REGEX REPLACE "[?#].*$" "" file_name "${source}")
    get_filename_component(file_name "${file_name}" NAME)
    set(archive "${PROJECT_BINARY_DIR}/_deps/cppmicroservices-${file_name}")
    if(EXISTS "${archive}" AND CONNECTOR_CPPMICROSERVICES_SHA256)
      file(SHA256 "${archive}" sum)
      if(NOT sum STREQUAL CONNECTOR_CPPMICROSERVICES_SHA256)
        file(REMOVE "${archive}")
      endif()
    endif()
    if(NOT EXISTS "${archive}")
      message(STATUS "CppMicroServices: downloading ${source}")
      file(DOWNLOAD "${source}" "${archive}.part" STATUS status TLS_VERIFY ON SHOW_PROGRESS)
      list(GET status 0 code)
      if(NOT code EQUAL 0)
        list(GET status 1 why)
        file(REMOVE "${archive}.part")
        message(FATAL_ERROR
          "CppMicroServices: downloading ${source} failed: ${why}. Without the internet, download the "
          "CppMicroServices 3.8.12 source archive elsewhere (from "
          "https://github.com/CppMicroServices/CppMicroServices/releases/tag/v3.8.12) and configure with "
          "-DCONNECTOR_CPPMICROSERVICES_URL=/path/to/that/archive")
      endif()
      if(CONNECTOR_CPPMICROSERVICES_SHA256)
        file(SHA256 "${archive}.part" sum)
        if(NOT sum STREQUAL CONNECTOR_CPPMICROSERVICES_SHA256)
          file(REMOVE "${archive}.part")
          message(FATAL_ERROR "CppMicroServices: ${source} has SHA-256 ${sum}, not the "
                              "${CONNECTOR_CPPMICROSERVICES_SHA256} that CONNECTOR_CPPMICROSERVICES_SHA256 asks for")
        endif()
      endif()
      file(RENAME "${archive}.part" "${archive}")
    endif()
    set(source "${archive}")
  else()
    if(source MATCHES "^file:")
      string(REGEX REPLACE "^file:(//)?" "" source "${source}")
    endif()
    # A relative path is taken from the folder cmake was started in.
    set(base "${PROJECT_SOURCE_DIR}")
    if(DEFINED ENV{PWD} AND IS_DIRECTORY "$ENV{PWD}")
      set(base "$ENV{PWD}")
    endif()
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${base}")
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR
        "CppMicroServices: CONNECTOR_CPPMICROSERVICES_URL names ${source}, which does not exist. Give a URL, "
        "or the CppMicroServices 3.8.12 source archive or tree (from "
        "https://github.com/CppMicroServices/CppMicroServices/releases/tag/v3.8.12)")
    endif()
  endif()

  get_filename_component(prefix "${CONNECTOR_CPPMICROSERVICES_PREFIX}" ABSOLUTE BASE_DIR "${PROJECT_BINARY_DIR}")
  set(config_dir "${prefix}/share/cppmicroservices3/cmake")
  # What was built, and when its archive last changed: the same again needs no run.
  # A tree's edits do not show in its folder's time: the script compares its files.
  file(TIMESTAMP "${source}" changed)
  set(built "${source} ${changed} -> ${prefix}")
  if(IS_DIRECTORY "${source}" OR NOT _CONNECTOR_FETCHED_CPPMICROSERVICES STREQUAL built
     OR NOT EXISTS "${config_dir}/CppMicroServicesConfig.cmake")
    message(STATUS "CppMicroServices: 3.8.12 from ${source}, installed into ${prefix} "
                   "(built once, then reused while the source is the same)")
    find_program(CONNECTOR_BASH bash REQUIRED)
    mark_as_advanced(CONNECTOR_BASH)
    execute_process(COMMAND "${CONNECTOR_BASH}" "${PROJECT_SOURCE_DIR}/scripts/build-cppmicroservices.sh"
                            "${source}" "${prefix}"
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "CppMicroServices: building it from ${source} failed (the lines above say why)")
    endif()
    set(_CONNECTOR_FETCHED_CPPMICROSERVICES "${built}" CACHE INTERNAL "")
  endif()
  set(CppMicroServices_DIR "${config_dir}" CACHE PATH "The directory containing CppMicroServicesConfig.cmake" FORCE)
endfunction()

string(TOUPPER "${CONNECTOR_USE_SYSTEM_CPPMICROSERVICES}" _connector_framework_choice)
if(CONNECTOR_FETCH_CPPMICROSERVICES)
  if(NOT _connector_framework_choice STREQUAL "AUTO" AND NOT CONNECTOR_USE_SYSTEM_CPPMICROSERVICES)
    message(FATAL_ERROR "CONNECTOR_FETCH_CPPMICROSERVICES=ON builds against the CppMicroServices it builds, "
                        "but CONNECTOR_USE_SYSTEM_CPPMICROSERVICES=${CONNECTOR_USE_SYSTEM_CPPMICROSERVICES} asks "
                        "for the stand-in: turn one of them off")
  endif()
  connector_fetch_cppmicroservices()
  set(_connector_framework_choice ON)
endif()

if(_connector_framework_choice STREQUAL "AUTO")
  find_package(CppMicroServices 3 CONFIG QUIET)
  set(CONNECTOR_CPPMICROSERVICES_INSTALLED ${CppMicroServices_FOUND})
  set(_connector_stand_in_reason "no installed CppMicroServices 3 found; CMAKE_PREFIX_PATH may point at one")
elseif(_connector_framework_choice)
  find_package(CppMicroServices 3 CONFIG)
  if(NOT CppMicroServices_FOUND)
    message(FATAL_ERROR
      "CONNECTOR_USE_SYSTEM_CPPMICROSERVICES=ON, and no installed CppMicroServices 3 was found. Point "
      "CMAKE_PREFIX_PATH at its install prefix (the folder with share/cppmicroservices3/cmake/), or let the "
      "configure step build it: -DCONNECTOR_FETCH_CPPMICROSERVICES=ON (see docs/building.md, \"Which CppMicroServices a "
      "build uses\")")
  endif()
  set(CONNECTOR_CPPMICROSERVICES_INSTALLED TRUE)
else()
  set(CONNECTOR_CPPMICROSERVICES_INSTALLED FALSE)
  set(_connector_stand_in_reason "CONNECTOR_USE_SYSTEM_CPPMICROSERVICES is ${CONNECTOR_USE_SYSTEM_CPPMICROSERVICES}")
endif()

if(CONNECTOR_CPPMICROSERVICES_INSTALLED)
  set(CONNECTOR_CPPMICROSERVICES CppMicroServices)
  message(STATUS "CppMicroServices: the installed CppMicroServices ${CppMicroServices_VERSION} from ${CppMicroServices_DIR}")
  # The installed package's CMake files and .pc name the framework's folders.
  connector_temporary_place(_connector_framework_place "${CppMicroServices_DIR}")
  if(CONNECTOR_INSTALL AND _connector_framework_place)
    message(WARNING
      "CppMicroServices comes from ${CppMicroServices_DIR}, in ${_connector_framework_place}. An install of this "
      "project refers to that folder (its CMake package files and qxconnectorrequestresponse.pc), so every "
      "program built from the install breaks when the folder is cleaned. Install the framework into a lasting "
      "prefix, for example scripts/build-cppmicroservices.sh <its source> /opt/cppmicroservices-3.8.12, or "
      "-DCONNECTOR_CPPMICROSERVICES_PREFIX=/opt/cppmicroservices-3.8.12 with CONNECTOR_FETCH_CPPMICROSERVICES, "
      "and configure against that.")
  endif()
else()
  set(CONNECTOR_CPPMICROSERVICES cppmicroservices_stand_in)
  message(STATUS "CppMicroServices: the bundled stand-in (${_connector_stand_in_reason})")
endif()
