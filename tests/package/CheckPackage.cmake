# The installed package, used by a project of its own (consumer/: a host, a
# provider and a consumer), in one of three ways (MODE):
#   cmake       install BUILD into a fresh prefix; check that nothing installed
#               takes the real framework's names or places; build and run the
#               project with find_package, and once more with the library's
#               sources (PROJECT_SOURCE) added as a subdirectory
#   pkg-config  install into a fresh prefix; build and run with pkg-config's flags
#   beside-cppmicroservices
#               copy a real CppMicroServices install (REAL_PREFIX, or the
#               environment's CONNECTOR_CPPMICROSERVICES_PREFIX) and install BUILD
#               into the copy; check that every file of the framework is
#               byte-identical afterwards; build and run with find_package there
# A mode that cannot run here prints "package test skipped: <why>", which ctest
# reports as skipped. CXX and CXX_FLAGS are the compiler and flags of the build
# under test (a sanitizer build's consumers need the same instrumentation);
# DEPENDENCY_PREFIXES is where its dependencies were found; STAND_IN is ON when it
# built the framework stand-in.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
  message("${out}")
endfunction()

function(skip why)
  message("package test skipped: ${why}")
endfunction()

# Configures, builds and runs consumer/ in DIR; the rest are extra cache settings.
function(build_and_run dir)
  run(${CMAKE_COMMAND} -S ${SOURCE}/consumer -B ${dir} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
      ${ARGN})
  run(${CMAKE_COMMAND} --build ${dir} -j 4)
  run(${dir}/package_host)
endfunction()

# Every file (and symlink) under DIR, relative to it.
function(files_under dir out)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# What identifies a file's contents: its symlink target, or its SHA-256.
function(fingerprint path out)
  if(IS_SYMLINK ${path})
    file(READ_SYMLINK ${path} target)
    set(${out} "-> ${target}" PARENT_SCOPE)
  elseif(EXISTS ${path})
    file(SHA256 ${path} sum)
    set(${out} ${sum} PARENT_SCOPE)
  else()
    set(${out} "missing" PARENT_SCOPE)
  endif()
endfunction()

set(run_dir ${WORK}/${MODE})
file(REMOVE_RECURSE ${run_dir})
set(prefix ${run_dir}/prefix)
string(REPLACE ";" "\\;" dependency_prefixes "${DEPENDENCY_PREFIXES}")

if(MODE STREQUAL "cmake")
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
  files_under(${prefix} installed)
  foreach(file IN LISTS installed)
    if(file MATCHES "(^|/)libCppMicroServices[.]so|^include/cppmicroservices3/|(^|/)cppmicroservices3/cmake/|CppMicroServices(Config|Targets)")
      message(FATAL_ERROR "the install takes a name or place of the real framework: ${file}")
    endif()
    if(STAND_IN AND file MATCHES "[.]cmake$")
      file(STRINGS ${prefix}/${file} defines REGEX "add_library[(]CppMicroServices[ )]")
      if(defines)
        message(FATAL_ERROR "${file} defines a target CppMicroServices: ${defines}")
      endif()
    endif()
  endforeach()

  string(REPLACE ";" "\\;" prefixes "${prefix};${DEPENDENCY_PREFIXES}")
  build_and_run(${run_dir}/find-package "-DCMAKE_PREFIX_PATH=${prefixes}")
  # add_subdirectory, as FetchContent does: the library's own tests, examples and
  # install rules stay off when it is not the top-level project.
  if(STAND_IN)
    set(choice OFF)
  else()
    set(choice ON)
  endif()
  build_and_run(${run_dir}/from-source -DCONNECTOR_SOURCE_DIR=${PROJECT_SOURCE}
                -DCONNECTOR_USE_SYSTEM_CPPMICROSERVICES=${choice} "-DCMAKE_PREFIX_PATH=${dependency_prefixes}")

elseif(MODE STREQUAL "pkg-config")
  find_program(PKG_CONFIG pkg-config)
  if(NOT PKG_CONFIG)
    skip("pkg-config is not installed (apt-get install pkg-config)")
    return()
  endif()
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qxconnectorrequestresponse
    OUTPUT_VARIABLE flags RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know qxconnectorrequestresponse")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
  # The installed binaries find the libraries of every -L directory at run time.
  set(rpath "")
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-L(.+)$")
      list(APPEND rpath "-Wl,-rpath,${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(out ${run_dir}/out)
  file(MAKE_DIRECTORY ${out})
  foreach(module Provider Consumer)
    run(${CXX} ${extra} -fPIC -shared -fvisibility=hidden -o ${out}/lib${module}.so ${SOURCE}/consumer/${module}.cpp
        ${flags} -Wl,-z,defs ${rpath})
  endforeach()
  run(${CXX} ${extra} -o ${out}/package_host ${SOURCE}/consumer/Host.cpp -L${out} -lProvider -lConsumer ${flags}
      -Wl,-rpath,${out} ${rpath})
  run(${out}/package_host)

elseif(MODE STREQUAL "beside-cppmicroservices")
  if(NOT REAL_PREFIX)
    set(REAL_PREFIX "$ENV{CONNECTOR_CPPMICROSERVICES_PREFIX}")
  endif()
  if(NOT REAL_PREFIX OR NOT EXISTS ${REAL_PREFIX}/share/cppmicroservices3/cmake/CppMicroServicesConfig.cmake)
    skip("no real CppMicroServices install to install beside (set CONNECTOR_CPPMICROSERVICES_PREFIX)")
    return()
  endif()
  file(MAKE_DIRECTORY ${prefix})
  file(COPY ${REAL_PREFIX}/ DESTINATION ${prefix})
  files_under(${prefix} framework_files)
  foreach(file IN LISTS framework_files)
    fingerprint(${prefix}/${file} before_${file})
  endforeach()

  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
  foreach(file IN LISTS framework_files)
    fingerprint(${prefix}/${file} after)
    if(NOT after STREQUAL before_${file})
      message(FATAL_ERROR "installing changed the framework's ${file}: ${before_${file}}, now ${after}")
    endif()
  endforeach()
  list(LENGTH framework_files count)
  message("the framework's ${count} files are unchanged")

  build_and_run(${run_dir}/find-package "-DCMAKE_PREFIX_PATH=${prefix}")

else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
