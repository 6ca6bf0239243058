# SPDX-License-Identifier: Apache-2.0
# Installation: the library, its headers, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(KOVA_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/KOVAUtils")

# The include directory reaches the CMake package through the target's own
# INSTALL_INTERFACE (src/CMakeLists.txt) only, so that it is listed once.
install(TARGETS kovautils EXPORT KOVAUtilsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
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

# The pkg-config file names the prefix it is installed to, as plain paths:
# it is written when installing, so `cmake --install --prefix` counts, and
# pkg-config leaves out the system directories (no -I or -L for /usr).
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KOVA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KOVA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(KOVA_PC_FILE "${PROJECT_BINARY_DIR}/install/kovautils.pc")
install(CODE "
  set(PROJECT_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  set(KOVA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KOVA_PC_LIBDIR [[${KOVA_PC_LIBDIR}]])
  set(KOVA_PC_INCLUDEDIR [[${KOVA_PC_INCLUDEDIR}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/kovautils.pc.in]] [[${KOVA_PC_FILE}]] @ONLY)
" COMPONENT dev)
install(FILES "${KOVA_PC_FILE}" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
