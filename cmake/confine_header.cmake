# Stops the build when a source of the core or the bindings other than OWNER (a file, or a
# folder ending in /) includes a header whose name starts with HEADER. Run by CMakeLists.txt as
#   cmake -DROOT=<source dir> -DHEADER=<prefix> -DOWNER=<path from ROOT> -DSTAMP=<file> -P confine_header.cmake
file(GLOB_RECURSE sources ${ROOT}/corvane/src/*.cpp ${ROOT}/corvane/src/*.hpp ${ROOT}/bindings/*.cpp)
set(offenders)
foreach(source ${sources})
  file(RELATIVE_PATH relative ${ROOT} ${source})
  string(LENGTH "${OWNER}" owner_length)
  string(SUBSTRING "${relative}" 0 ${owner_length} relative_head)
  if(NOT (relative STREQUAL OWNER OR (OWNER MATCHES "/$" AND relative_head STREQUAL OWNER)))
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]${HEADER}")
    if(includes)
      list(APPEND offenders ${relative})
    endif()
  endif()
endforeach()
if(offenders)
  list(JOIN offenders ", " offenders)
  message(FATAL_ERROR "${offenders} include(s) ${HEADER}: only ${OWNER} may use that library; "
                      "call it through ${OWNER}'s own functions instead")
endif()
file(TOUCH ${STAMP})
