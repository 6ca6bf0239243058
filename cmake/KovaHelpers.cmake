# SPDX-License-Identifier: Apache-2.0
# Shared build settings for every target of the project.

# kova_target_cxx17(<target>): the language level the project's own code is
# written in. Only for building the target: the library tells its callers
# that they need C++11 (see src/CMakeLists.txt).
function(kova_target_cxx17 target)
  target_compile_features(${target} PRIVATE cxx_std_17)
endfunction()

# kova_target_warnings(<target> [STRICT]): the project's warning set, errors
# with KOVAUTILS_WERROR. STRICT adds the warnings that the library and the
# tools are held to: shadowed names, narrowing conversions, C casts and
# casts that drop const or volatile.
function(kova_target_warnings target)
  cmake_parse_arguments(ARG "STRICT" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ARG_STRICT)
    target_compile_options(${target} PRIVATE -Wshadow -Wconversion -Wold-style-cast -Wcast-qual)
  endif()
  if(KOVAUTILS_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kova_add_program(<name> SOURCES <src>... [LIBS <lib>...] [STRICT]): a C++17
# executable of the project linked against the library.
function(kova_add_program name)
  cmake_parse_arguments(ARG "STRICT" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE KOVAUtils::kovautils ${ARG_LIBS})
  kova_target_cxx17(${name})
  if(ARG_STRICT)
    kova_target_warnings(${name} STRICT)
  else()
    kova_target_warnings(${name})
  endif()
endfunction()
