# Read by cpack before it packs a cross build (CPACK_PROJECT_CONFIG_FILE),
# where CPack's own run of dpkg-shlibdeps would look for this machine's
# libraries: works out Depends from the libraries the executables were
# linked against, those of Debian's cross packages below
# CPACK_PELLMOOR_TARGET_ROOT, with their symbols and shlibs files. These name
# the cross package (libgcc-s1-arm64-cross) or the library's package for the
# target architecture (libc6:arm64); on a machine of that architecture both
# are the plain package (libgcc-s1, libc6), which is what Depends must say.
# Where they give no version (libstdc++6), the floor is the upstream version
# of the cross package linked against, as a shlibs file without symbols says:
# never lower than what the executables need.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT CPACK_PELLMOOR_TARGET_ROOT)
  return()
endif()
set(arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
# dpkg-shlibdeps wants a debian/control in the folder it runs in, even empty.
file(WRITE ${CPACK_PELLMOOR_SHLIBDEPS_DIR}/debian/control "")
execute_process(
  COMMAND dpkg-shlibdeps -O -l${CPACK_PELLMOOR_TARGET_ROOT}/lib ${CPACK_PELLMOOR_EXECUTABLES}
  WORKING_DIRECTORY ${CPACK_PELLMOOR_SHLIBDEPS_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE found ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT found MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps found no Depends for ${arch} (status ${status}): ${errors}${found}")
endif()
string(REPLACE ", " ";" found "${CMAKE_MATCH_1}")
set(depends)
foreach(entry IN LISTS found)
  if(NOT entry MATCHES "^([^ :]+)(:${arch})?( \\(.*\\))?$")
    message(FATAL_ERROR "dpkg-shlibdeps gave '${entry}', no package this file knows how to name for ${arch}")
  endif()
  set(package ${CMAKE_MATCH_1})
  set(version "${CMAKE_MATCH_3}")
  string(REGEX REPLACE "-${arch}-cross$" "" package ${package})
  if(version STREQUAL "")
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}-${arch}-cross
      RESULT_VARIABLE status OUTPUT_VARIABLE linked ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT linked MATCHES "^([0-9][^-]*)-")
      message(FATAL_ERROR "no version of ${package}-${arch}-cross, the package ${package} was linked from")
    endif()
    set(version " (>= ${CMAKE_MATCH_1})")
  endif()
  list(APPEND depends "${package}${version}")
endforeach()
list(JOIN depends ", " depends)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${depends}")
