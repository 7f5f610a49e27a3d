# The installed package, used by a project of its own (consumer/: a host, a
# provider and a consumer), in one of these ways (MODE):
#   install     install BUILD into WORK/prefix, which the next modes only read
#   cmake       check that nothing installed takes the real framework's names or
#               places; build and run the project with find_package, and once more
#               with the library's sources (PROJECT_SOURCE) added as a subdirectory
#   pkg-config  build and run with pkg-config's flags (PKG_CONFIG)
#   headers     compile every installed header alone, twice in its own translation
#               unit, with HEADER_CXX and a user's strictest warnings as errors
#               (headers/), the package's include directory given with -I
#   beside-cppmicroservices
#               copy a real CppMicroServices install (REAL_PREFIX) and install BUILD
#               into the copy; check that every file of the framework is
#               byte-identical afterwards; build and run with find_package there
#   bundles     build and run examples/bundle_providers/ in a project of its own,
#               by each recipe of its README (examples/bundle_providers/outside/):
#               against the install, and with the library's sources as a
#               subdirectory; the real framework only
# UNABLE, when set, says why the mode cannot run on this machine: it prints
# "package test skipped: <why>", which ctest reports as skipped. CXX and CXX_FLAGS
# are the compiler and flags of the build under test (a sanitizer build's
# consumers need the same instrumentation); DEPENDENCY_PREFIXES is where its
# dependencies were found; STAND_IN is ON when it built the framework stand-in.
# Each stage prints a line (ctest -V shows them).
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

function(stage what)
  message(STATUS "${MODE}: ${what}")
endfunction()

# Configures, builds and runs consumer/ in DIR; the rest are extra cache settings.
function(build_and_run dir)
  stage("configuring and building ${dir}")
  run(${CMAKE_COMMAND} -S ${SOURCE}/consumer -B ${dir} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
      ${ARGN})
  run(${CMAKE_COMMAND} --build ${dir} -j 4)
  stage("running ${dir}/package_host")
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

if(UNABLE)
  skip("${UNABLE}")
  return()
endif()
set(run_dir ${WORK}/${MODE})
set(installed ${WORK}/prefix)
if(NOT MODE STREQUAL "headers")
  file(REMOVE_RECURSE ${run_dir})
endif()
string(REPLACE ";" "\\;" dependency_prefixes "${DEPENDENCY_PREFIXES}")

if(MODE STREQUAL "install")
  file(REMOVE_RECURSE ${installed})
  stage("installing ${BUILD} into ${installed}")
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${installed})

elseif(MODE STREQUAL "cmake")
  stage("checking the names the install takes")
  files_under(${installed} installed_files)
  foreach(file IN LISTS installed_files)
    if(file MATCHES "(^|/)libCppMicroServices[.]so|^include/cppmicroservices3/|(^|/)cppmicroservices3/cmake/|CppMicroServices(Config|Targets)")
      message(FATAL_ERROR "the install takes a name or place of the real framework: ${file}")
    endif()
    if(STAND_IN AND file MATCHES "[.]cmake$")
      file(STRINGS ${installed}/${file} defines REGEX "add_library[(]CppMicroServices[ )]")
      if(defines)
        message(FATAL_ERROR "${file} defines a target CppMicroServices: ${defines}")
      endif()
    endif()
  endforeach()

  string(REPLACE ";" "\\;" prefixes "${installed};${DEPENDENCY_PREFIXES}")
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

elseif(MODE STREQUAL "headers")
  get_filename_component(compiler_name ${HEADER_CXX} NAME)
  set(run_dir ${run_dir}-${compiler_name})
  file(REMOVE_RECURSE ${run_dir})
  file(GLOB_RECURSE headers LIST_DIRECTORIES false RELATIVE ${installed}/include
       ${installed}/include/*.hpp ${installed}/include/*.h)
  if(NOT headers)
    message(FATAL_ERROR "no header installed under ${installed}/include")
  endif()
  # The include directories exactly as pkg-config gives them: the package's own
  # with -I, the real framework's as system headers (its warnings are not this
  # package's). Without pkg-config, the same directories.
  set(includes "")
  set(system_includes "")
  if(PKG_CONFIG)
    set(ENV{PKG_CONFIG_PATH} ${installed}/lib/pkgconfig)
    execute_process(COMMAND ${PKG_CONFIG} --cflags qxconnectorrequestresponse
      OUTPUT_VARIABLE cflags RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "pkg-config does not know qxconnectorrequestresponse")
    endif()
    separate_arguments(cflags UNIX_COMMAND "${cflags}")
    set(next "")
    foreach(flag IN LISTS cflags)
      if(next)
        list(APPEND ${next} ${flag})
        set(next "")
      elseif(flag STREQUAL "-isystem")
        set(next system_includes)
      elseif(flag MATCHES "^-I(.+)$")
        list(APPEND includes ${CMAKE_MATCH_1})
      endif()
    endforeach()
  else()
    set(includes ${installed}/include)
    if(STAND_IN)
      list(APPEND includes ${installed}/include/qxconnectorrequestresponse/cppmicroservices_stand_in)
    else()
      set(system_includes ${REAL_PREFIX}/include/cppmicroservices3)
    endif()
  endif()
  stage("-I ${includes}; -isystem ${system_includes}")
  list(LENGTH headers count)
  stage("compiling ${count} headers with ${HEADER_CXX}")
  string(REPLACE ";" "\\;" headers "${headers}")
  string(REPLACE ";" "\\;" includes "${includes}")
  string(REPLACE ";" "\\;" system_includes "${system_includes}")
  run(${CMAKE_COMMAND} -S ${SOURCE}/headers -B ${run_dir} -DCMAKE_CXX_COMPILER=${HEADER_CXX}
      -DHEADER_ROOT=${installed}/include "-DHEADERS=${headers}" "-DINCLUDES=${includes}"
      "-DSYSTEM_INCLUDES=${system_includes}")
  run(${CMAKE_COMMAND} --build ${run_dir} -j 4)
  stage("every header compiles alone without a warning")

elseif(MODE STREQUAL "pkg-config")
  set(ENV{PKG_CONFIG_PATH} ${installed}/lib/pkgconfig)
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
  foreach(module PackageProvider PackageConsumer)
    stage("building lib${module}.so with pkg-config's flags")
    run(${CXX} ${extra} -fPIC -shared -fvisibility=hidden -o ${out}/lib${module}.so ${SOURCE}/consumer/${module}.cpp
        ${flags} -Wl,-z,defs ${rpath})
  endforeach()
  stage("building and running package_host")
  run(${CXX} ${extra} -o ${out}/package_host ${SOURCE}/consumer/PackageHost.cpp -L${out} -lPackageProvider
      -lPackageConsumer ${flags} -Wl,-rpath,${out} ${rpath})
  run(${out}/package_host)

elseif(MODE STREQUAL "beside-cppmicroservices")
  # Known to be there when the build was configured.
  if(NOT EXISTS ${REAL_PREFIX}/share/cppmicroservices3/cmake/CppMicroServicesConfig.cmake)
    message(FATAL_ERROR "the CppMicroServices install in ${REAL_PREFIX} is gone: configure again")
  endif()
  set(prefix ${run_dir}/prefix)
  stage("copying the framework's install ${REAL_PREFIX}")
  file(MAKE_DIRECTORY ${prefix})
  file(COPY ${REAL_PREFIX}/ DESTINATION ${prefix})
  files_under(${prefix} framework_files)
  foreach(file IN LISTS framework_files)
    fingerprint(${prefix}/${file} before_${file})
  endforeach()

  stage("installing ${BUILD} into the copy, ${prefix}")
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

elseif(MODE STREQUAL "bundles")
  # examples/bundle_providers/README.md's two recipes, each its top-level file of
  # examples/bundle_providers/outside/ over a copy of the example's folder.
  set(bundles ${PROJECT_SOURCE}/examples/bundle_providers)
  string(REPLACE ";" "\\;" prefixes "${installed};${DEPENDENCY_PREFIXES}")
  foreach(recipe IN ITEMS installed from-source)
    set(source ${run_dir}/${recipe}/source)
    set(dir ${run_dir}/${recipe}/build)
    stage("a project of its own, ${recipe}, in ${source}")
    file(COPY ${bundles}/ DESTINATION ${source}/bundle_providers PATTERN outside EXCLUDE PATTERN README.md EXCLUDE)
    file(COPY_FILE ${bundles}/outside/${recipe}/CMakeLists.txt ${source}/CMakeLists.txt)
    if(recipe STREQUAL "from-source")
      set(settings "-DCMAKE_PREFIX_PATH=${dependency_prefixes}" -DQXCONNECTOR_SOURCE_DIR=${PROJECT_SOURCE})
    else()
      set(settings "-DCMAKE_PREFIX_PATH=${prefixes}")
    endif()
    stage("configuring and building ${dir}")
    run(${CMAKE_COMMAND} -S ${source} -B ${dir} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" ${settings})
    run(${CMAKE_COMMAND} --build ${dir} -j 4)
    stage("running ${dir}/bundle_providers/bundle_providers_host")
    execute_process(COMMAND ${dir}/bundle_providers/bundle_providers_host
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0 OR NOT out STREQUAL "hello, world\ngood day, world\nhost: done\n")
      message(FATAL_ERROR "bundle_providers_host (${recipe}) exited with ${result} and printed:\n${out}\n${err}")
    endif()
    message("${recipe}: ${out}")
  endforeach()

else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
