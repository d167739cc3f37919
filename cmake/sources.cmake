# VEK_EXCLUDE_AREAS: platform areas left out of a developer's build while they are being
# written (a list such as "http;process"). Empty in every real build.
set(VEK_EXCLUDE_AREAS "" CACHE STRING "platform areas to leave out of this build")

function(vek_is_excluded_impl out f)
  set(${out} FALSE PARENT_SCOPE)
  foreach(area ${VEK_EXCLUDE_AREAS})
    if(f MATCHES "/internal/platform/${area}/")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# Collects the implementation files under a folder for this OS: every .cpp except tests,
# fuzz harnesses and the other OS's *_posix.cpp / *_windows.cpp.
function(vek_collect_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  set(result)
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$" OR f MATCHES "_fuzz\\.cpp$" OR f MATCHES "_${VEK_OTHER_OS_SUFFIX}\\.cpp$")
      continue()
    endif()
    vek_is_excluded_impl(excluded ${f})
    if(excluded)
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Collects the unit tests under a folder for this OS.
function(vek_collect_tests out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_test.cpp)
  set(result)
  foreach(f ${all})
    vek_is_excluded_impl(excluded ${f})
    if(f MATCHES "_${VEK_OTHER_OS_SUFFIX}_test\\.cpp$" OR excluded)
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
