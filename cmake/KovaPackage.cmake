# Debian packages through CPack, one for each install component:
#   libkovautils1     runtime  the shared library (real file and SONAME link)
#   libkovautils-dev  dev      headers, the .so link, CMake package, pkg-config
#   kova-conf         tool     the command-line tool and its manual page
# The tool has a package of its own, as Debian keeps programs out of library
# packages: a later libkovautils2 must be installable next to
# libkovautils1, which two packages both shipping /usr/bin/kova-conf
# would not be.
#
#   cpack -G DEB            (in a build directory, after building)
# Configure with -DCMAKE_INSTALL_PREFIX=/usr (the `package` preset does) so
# that GNUInstallDirs picks the Debian library directory.

set(CPACK_PACKAGE_NAME "libkovautils")
set(CPACK_PACKAGE_VENDOR "KOVAUtils developers")
set(CPACK_PACKAGE_CONTACT "KOVAUtils developers <kovautils@example.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# CPackDeb puts the project-wide summary in front of every package's own
# description unless the summary is CPack's built-in default; keeping that
# default lets each package start with its own synopsis line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_GENERATOR "DEB")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET kova-conf)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")

# Dependencies are written out rather than found with dpkg-shlibdeps, so
# that packaging needs nothing beyond CMake (no dpkg-dev, no `file`). The
# library needs the C and C++ runtimes that g++ 12 and Debian 12 bring.
set(KOVA_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(KOVA_DEB_RUNTIME_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libkovautils1")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${KOVA_DEB_RUNTIME_DEPENDS}")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Configuration store, process runner and string functions for Linux services
libkovautils reads and writes sectioned configuration files, runs external
programs with captured output, and trims, splits and takes apart strings
and paths. This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libkovautils-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkovautils1 (= ${KOVA_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "Development files of libkovautils
Headers, the CMake package (find_package(KOVAUtils)) and the pkg-config
file (kovautils) for building programs against libkovautils.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "kova-conf")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS
  "libkovautils1 (= ${KOVA_DEB_VERSION}), ${KOVA_DEB_RUNTIME_DEPENDS}")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
  "Read and change sectioned configuration files from the command line
kova-conf gets, lists, dumps (also as JSON), checks and changes
[section] key=value configuration files through libkovautils, saving
them crash-safely, with exit codes for scripts.")

include(CPack)
