# The build's one way of finding files: a folder's implementation files for this OS (every
# .cpp but tests, fuzz harnesses and the other OS's *_posix.cpp / *_windows.cpp), or its unit
# tests (*_test.cpp but the other OS's *_posix_test.cpp / *_windows_test.cpp).
#   vek_sources(<out> <folder>... [TESTS])
function(vek_sources out)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  set(root ${PROJECT_SOURCE_DIR})
  if(DEFINED VEK_ROOT)
    set(root ${VEK_ROOT})  # a tree of its own over these sources (the fuzz build)
  endif()
  set(result)
  foreach(dir ${ARG_UNPARSED_ARGUMENTS})
    if(ARG_TESTS)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${root}/${dir}/*_test.cpp)
      list(FILTER found EXCLUDE REGEX "_${VEK_OTHER_OS_SUFFIX}_test\\.cpp$")
    else()
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${root}/${dir}/*.cpp)
      list(FILTER found EXCLUDE REGEX "_(test|fuzz|${VEK_OTHER_OS_SUFFIX})\\.cpp$")
    endif()
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# One package of the application: a static library of its folder's implementation files,
# linked to the packages it uses (DEPS) and nothing else.
#   vek_package(<name> <folder> [DEPS <target>...] [EXTRA <file>...])
function(vek_package name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA" ${ARGN})
  vek_sources(sources ${dir})
  add_library(${name} STATIC ${sources} ${ARG_EXTRA})
  target_compile_options(${name} PRIVATE ${VEK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()
