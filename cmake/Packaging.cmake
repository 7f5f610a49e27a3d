# Namespaced names, install rules, the CMake package and the pkg-config file.
#
# From the build tree (add_subdirectory, FetchContent) the namespaced names are
# aliases; from an install tree they are imported targets of the same names:
#   QxConnectorRequestResponse::qxconnectorrequestresponse   the library
#   QxConnectorRequestResponse::foundation_spf               the exported future (header-only)
#   QxConnectorRequestResponse::qxcppmicroservices           getFramework / setFramework, and the
#                                                            framework the library was built with
#   QxConnectorRequestResponse::qxfoundation_log             the diagnostic logger
#   QxConnectorRequestResponse::cppmicroservices_stand_in    the framework stand-in, in a stand-in build
# Against an installed framework the package finds it again (find_dependency) and
# qxcppmicroservices carries its target CppMicroServices. A stand-in build
# installs nothing under the real framework's names: no CppMicroServices package
# or target, no libCppMicroServices.so, no include/cppmicroservices3/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_connector_exported qxconnectorrequestresponse foundation_spf qxcppmicroservices qxfoundation_log)
set(_connector_shared qxconnectorrequestresponse qxcppmicroservices qxfoundation_log)
if(NOT CONNECTOR_CPPMICROSERVICES_INSTALLED)
  list(APPEND _connector_exported cppmicroservices_stand_in)
  list(APPEND _connector_shared cppmicroservices_stand_in)
endif()
foreach(target IN LISTS _connector_exported)
  add_library(QxConnectorRequestResponse::${target} ALIAS ${target})
endforeach()

foreach(target IN LISTS _connector_shared)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN"
    # An installed framework outside this prefix stays reachable from the install tree.
    INSTALL_RPATH_USE_LINK_PATH ON)
endforeach()

if(NOT CONNECTOR_INSTALL)
  return()
endif()

# The headers, and the one include directory each installed target names.
set(_connector_stand_in_includedir ${CMAKE_INSTALL_INCLUDEDIR}/qxconnectorrequestresponse/cppmicroservices_stand_in)
foreach(target qxconnectorrequestresponse foundation_spf qxcppmicroservices qxfoundation_log)
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
install(DIRECTORY
    public/include/
    exported_future/include/
    stand_ins/qxcppmicroservices/include/
    stand_ins/qxfoundation_log/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(NOT CONNECTOR_CPPMICROSERVICES_INSTALLED)
  target_include_directories(cppmicroservices_stand_in INTERFACE
    $<INSTALL_INTERFACE:${_connector_stand_in_includedir}>)
  install(DIRECTORY stand_ins/cppmicroservices/include/ DESTINATION ${_connector_stand_in_includedir})
endif()

install(TARGETS ${_connector_exported}
  EXPORT QxConnectorRequestResponseTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(_connector_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/QxConnectorRequestResponse)
install(EXPORT QxConnectorRequestResponseTargets
  NAMESPACE QxConnectorRequestResponse::
  DESTINATION ${_connector_cmake_dir})
configure_package_config_file(cmake/QxConnectorRequestResponseConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QxConnectorRequestResponseConfig.cmake
  INSTALL_DESTINATION ${_connector_cmake_dir})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/QxConnectorRequestResponseConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/QxConnectorRequestResponseConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/QxConnectorRequestResponseConfigVersion.cmake
  DESTINATION ${_connector_cmake_dir})

# pkg-config: the library with the exported future, the platform libraries and the framework. The
# prefix is found from the file's own place, so the install tree can move.
file(RELATIVE_PATH _connector_pc_up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
set(_connector_pc_prefix "\${pcfiledir}/${_connector_pc_up}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_connector_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(_connector_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(_connector_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(_connector_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The framework: a host that starts one and a provider that registers a service
# call it directly, so its headers and library are part of the flags. An installed
# framework's headers are another project's and warn under flags such as -Wshadow:
# they come as system headers, as CMake's imported targets give them.
if(CONNECTOR_CPPMICROSERVICES_INSTALLED)
  get_target_property(_connector_framework_includes CppMicroServices INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(_connector_framework_library CppMicroServices LOCATION)
  get_filename_component(_connector_framework_libdir "${_connector_framework_library}" DIRECTORY)
  set(_connector_pc_framework_cflags "")
  foreach(dir IN LISTS _connector_framework_includes)
    string(APPEND _connector_pc_framework_cflags " -isystem ${dir}")
  endforeach()
  set(_connector_pc_framework_libs "-L${_connector_framework_libdir} -lCppMicroServices")
else()
  set(_connector_pc_framework_cflags " -I\${includedir}/qxconnectorrequestresponse/cppmicroservices_stand_in")
  set(_connector_pc_framework_libs "-lcppmicroservices_stand_in")
endif()
configure_file(cmake/qxconnectorrequestresponse.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/qxconnectorrequestresponse.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qxconnectorrequestresponse.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
