# Which folders connector_temporary_place (cmake/TemporaryPlace.cmake) takes for
# temporary: the configure step warns when the framework comes from one, since an
# install refers to it. Run with -DPROJECT_SOURCE=<the sources> -DWORK=<a scratch folder>.
cmake_minimum_required(VERSION 3.25)
include(${PROJECT_SOURCE}/cmake/TemporaryPlace.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/build/_deps/cppmicroservices/share)
file(WRITE ${WORK}/build/CMakeCache.txt "")

set(ENV{HOME} /home/someone)
set(ENV{TMPDIR} "")
set(ENV{XDG_CACHE_HOME} "")
# Each case: <folder>|<TMPDIR>|<XDG_CACHE_HOME>|<what the reason starts with; "" for a lasting folder>
set(cases
  "/opt/cppmicroservices-3.8.12/share/cppmicroservices3/cmake|||"
  "/usr/local/share/cppmicroservices3/cmake|||"
  "/home/someone/opt/cppmicroservices|||"
  "/tmpfoo/cppmicroservices|||"
  "/home/someone/.cachefoo/cppmicroservices|||"
  "/tmp/cppmicroservices-3.8.12/share|||a temporary folder (/tmp)"
  "/tmp|||a temporary folder (/tmp)"
  "/var/tmp/x|||a temporary folder (/var/tmp)"
  "/scratch/me/x|/scratch/me||a temporary folder (/scratch/me)"
  "/home/someone/.cache/qxconnectorrequestresponse/cppmicroservices-3.8.12|||a cache folder (/home/someone/.cache)"
  "/srv/cache/x||/srv/cache|a cache folder (/srv/cache)"
  "${WORK}/build/_deps/cppmicroservices/share|||a build tree (${WORK}/build)"
  "${WORK}/build|||a build tree (${WORK}/build)")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}|")
  list(GET fields 0 dir)
  list(GET fields 1 tmpdir)
  list(GET fields 2 xdg)
  list(GET fields 3 expected)
  set(ENV{TMPDIR} "${tmpdir}")
  set(ENV{XDG_CACHE_HOME} "${xdg}")
  connector_temporary_place(reason "${dir}")
  if(NOT reason STREQUAL expected)
    message(SEND_ERROR "${dir} (TMPDIR=${tmpdir}, XDG_CACHE_HOME=${xdg}): \"${reason}\", expected \"${expected}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
list(LENGTH cases count)
message("${count} folders, ${failures} taken wrongly")
