# Installs the build tree BUILD into a fresh prefix under WORK, then builds and runs
# the consumer project against it with find_package and with pkg-config, and once
# more with the library's sources (PROJECT_SOURCE) added as a subdirectory.
# CXX and CXX_FLAGS are the compiler and flags of the build under test (a sanitizer
# build's consumers need the same instrumentation); DEPENDENCY_PREFIXES is where its
# dependencies were found (an installed CppMicroServices, for instance).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
  message("${out}")
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

# find_package
string(REPLACE ";" "\\;" prefixes "${prefix};${DEPENDENCY_PREFIXES}")
run(${CMAKE_COMMAND} -S ${SOURCE}/consumer -B ${WORK}/consumer "-DCMAKE_PREFIX_PATH=${prefixes}"
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/consumer)
run(${WORK}/consumer/package_consumer)

# add_subdirectory, as FetchContent does: the library's own tests, examples and
# install rules stay off when it is not the top-level project.
run(${CMAKE_COMMAND} -S ${SOURCE}/consumer -B ${WORK}/from-source -DCONNECTOR_SOURCE_DIR=${PROJECT_SOURCE}
    "-DCMAKE_PREFIX_PATH=${DEPENDENCY_PREFIXES}" -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/from-source -j 4)
run(${WORK}/from-source/package_consumer)

# pkg-config
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(WARNING "pkg-config is not installed: the pkg-config consumer was not built (apt-get install pkg-config)")
  return()
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qxconnectorrequestresponse
  OUTPUT_VARIABLE flags RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know qxconnectorrequestresponse")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
set(out ${WORK}/pkgconfig)
file(MAKE_DIRECTORY ${out})
foreach(module InstallingModule AskingModule)
  run(${CXX} ${extra} -fPIC -shared -o ${out}/lib${module}.so ${SOURCE}/consumer/${module}.cpp ${flags}
      -Wl,-rpath,${prefix}/lib)
endforeach()
run(${CXX} ${extra} -o ${out}/package_consumer ${SOURCE}/consumer/Main.cpp
    -L${out} -lInstallingModule -lAskingModule ${flags} -Wl,-rpath,${out}:${prefix}/lib)
run(${out}/package_consumer)
