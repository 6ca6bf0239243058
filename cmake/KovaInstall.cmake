# Installation: the library, its headers, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(KOVA_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/KOVAUtils")

install(TARGETS kovautils EXPORT KOVAUtilsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/kovautils"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT KOVAUtilsTargets NAMESPACE KOVAUtils::
  DESTINATION ${KOVA_CMAKE_DIR} COMPONENT dev)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/KOVAUtilsConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/KOVAUtilsConfig.cmake"
  INSTALL_DESTINATION ${KOVA_CMAKE_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/KOVAUtilsConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/KOVAUtilsConfig.cmake"
              "${PROJECT_BINARY_DIR}/KOVAUtilsConfigVersion.cmake"
  DESTINATION ${KOVA_CMAKE_DIR} COMPONENT dev)

# The pkg-config file finds its prefix relative to itself, so that an
# installed tree still works after `cmake --install --prefix` or a move.
file(RELATIVE_PATH KOVA_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" KOVA_PC_TO_PREFIX "${KOVA_PC_TO_PREFIX}")
set(KOVA_PC_PREFIX "\${pcfiledir}/${KOVA_PC_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KOVA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KOVA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/kovautils.pc.in" "${PROJECT_BINARY_DIR}/kovautils.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kovautils.pc"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
