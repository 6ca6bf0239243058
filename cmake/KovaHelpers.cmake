# Shared build settings for every target of the project.

# kova_target_warnings(<target>): the project's warning set, errors with
# KOVAUTILS_WERROR.
function(kova_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KOVAUTILS_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kova_add_program(<name> SOURCES <src>... [LIBS <lib>...]): an executable
# of the project linked against the library.
function(kova_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE KOVAUtils::kovautils ${ARG_LIBS})
  kova_target_warnings(${name})
endfunction()
