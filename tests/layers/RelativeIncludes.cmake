# Fails when a floor's file includes by a path that leaves its own folder
# ("../http/TSession.h"): the compiler finds such a file beside the including
# one, past the view folders that keep each floor from seeing the ones above.
#
#   cmake -DSOURCE_DIR=... -DFLOORS="app;server;http;site" -DPROBE=file -P RelativeIncludes.cmake
#
# PROBE holds such an include on purpose: the check must find it, or it could
# find nothing anywhere.
set(pattern "#[ \t]*include[ \t]*\"[^\"]*\\.\\.[/\\\\]")

function(relative_includes file result)
  file(STRINGS ${file} lines REGEX "${pattern}")
  set(${result} "${lines}" PARENT_SCOPE)
endfunction()

relative_includes(${PROBE} found)
if(NOT found)
  message(FATAL_ERROR "the check no longer finds the relative include in ${PROBE}")
endif()

set(offenders "")
foreach(floor ${FLOORS})
  file(GLOB_RECURSE files ${SOURCE_DIR}/${floor}/*.h ${SOURCE_DIR}/${floor}/*.cpp)
  foreach(file ${files})
    relative_includes(${file} found)
    if(found)
      string(APPEND offenders "\n  ${file}: ${found}")
    endif()
  endforeach()
endforeach()
if(offenders)
  message(FATAL_ERROR "a floor includes by a path that leaves its folder:${offenders}")
endif()
message(STATUS "no floor includes by a relative path")
