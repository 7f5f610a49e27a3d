# Namespaced names, install rules, the CMake package and the pkg-config file.
#
# From the build tree (add_subdirectory, FetchContent) the namespaced names are
# aliases; from an install tree they are imported targets of the same names:
#   QxConnectorRequestResponse::qxconnectorrequestresponse   the library
#   QxConnectorRequestResponse::foundation_spf               the exported future (header-only)
#   QxConnectorRequestResponse::qxcppmicroservices           getFramework / setFramework
#   QxConnectorRequestResponse::qxfoundation_log             the diagnostic logger
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_connector_exported qxconnectorrequestresponse foundation_spf qxcppmicroservices qxfoundation_log)
if(NOT CONNECTOR_USE_SYSTEM_CPPMICROSERVICES)
  list(APPEND _connector_exported CppMicroServices)
endif()
foreach(target IN LISTS _connector_exported)
  add_library(QxConnectorRequestResponse::${target} ALIAS ${target})
endforeach()

foreach(target qxconnectorrequestresponse qxcppmicroservices qxfoundation_log)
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

foreach(target qxconnectorrequestresponse foundation_spf qxcppmicroservices qxfoundation_log)
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
install(DIRECTORY
    public/include/
    exported_future/include/
    stand_ins/qxcppmicroservices/include/
    stand_ins/qxfoundation_log/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(_connector_pc_cflags "-I\${includedir}")
if(NOT CONNECTOR_USE_SYSTEM_CPPMICROSERVICES)
  # The stand-in installs where the real framework puts its headers.
  target_include_directories(CppMicroServices INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/cppmicroservices3>)
  set_target_properties(CppMicroServices PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(DIRECTORY stand_ins/cppmicroservices/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cppmicroservices3)
  string(APPEND _connector_pc_cflags " -I\${includedir}/cppmicroservices3")
endif()

install(TARGETS ${_connector_exported}
  EXPORT QxConnectorRequestResponseTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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

# pkg-config: the library with the exported future and the platform headers. The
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
configure_file(cmake/qxconnectorrequestresponse.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/qxconnectorrequestresponse.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qxconnectorrequestresponse.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
