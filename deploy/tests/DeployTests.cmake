# Each deploy test is a script that runs the real parts (CPack, dpkg-deb,
# lintian, systemd-analyze, setpriv, podman, systemd booted in a Debian root,
# HAProxy) and exits 77 when it skips.
function(pellmoor_deploy_test name)
  cmake_parse_arguments(PARSE_ARGV 1 TEST "" "TIMEOUT;FIXTURES_SETUP;FIXTURES_REQUIRED" "COMMAND")
  add_test(NAME deploy.${name} COMMAND ${TEST_COMMAND})
  set_tests_properties(deploy.${name} PROPERTIES LABELS deploy SKIP_RETURN_CODE 77 TIMEOUT ${TEST_TIMEOUT}
    ENVIRONMENT "${PELLMOOR_PYTHON_ENVIRONMENT}")
  foreach(kind SETUP REQUIRED)
    if(TEST_FIXTURES_${kind})
      set_tests_properties(deploy.${name} PROPERTIES FIXTURES_${kind} ${TEST_FIXTURES_${kind}})
    endif()
  endforeach()
endfunction()

set(DEPLOY_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(tests ${DEPLOY_DIR}/tests)
pellmoor_deploy_test(package TIMEOUT 300
  COMMAND ${tests}/package-test.sh ${PROJECT_BINARY_DIR})
pellmoor_deploy_test(restart TIMEOUT 300
  COMMAND ${tests}/restart-test.sh ${PROJECT_BINARY_DIR})
pellmoor_deploy_test(container TIMEOUT 600
  COMMAND ${tests}/container-test.sh)
# They build the static server in build/static, one at a time.
set_tests_properties(deploy.container PROPERTIES RESOURCE_LOCK static_build)
pellmoor_deploy_test(scaleout TIMEOUT 600
  COMMAND ${tests}/scaleout-test.sh $<TARGET_FILE:pellmoor> $<TARGET_FILE:pellmoor-wait-port>)
pellmoor_deploy_test(manifests TIMEOUT 600
  COMMAND ${tests}/manifests-test.sh)
set_tests_properties(deploy.manifests PROPERTIES RESOURCE_LOCK static_build)
# deploy/build-image.sh: both static builds (amd64 in build/static, hence the
# lock; arm64 in build/static-arm64), each about a minute and a half from
# scratch on two cores, then the arm64 entry run under emulation.
pellmoor_deploy_test(multiarch TIMEOUT 900
  COMMAND ${tests}/multiarch-test.sh)
set_tests_properties(deploy.multiarch PROPERTIES RESOURCE_LOCK static_build)
pellmoor_deploy_test(syscalls TIMEOUT 300
  COMMAND ${tests}/syscalls-test.sh ${PROJECT_BINARY_DIR})

# The package as it ships (deploy/build-package.sh: hardened, no test suite),
# built once for the tests that take it as it is.
set(shipped_package ${PROJECT_BINARY_DIR}/shipped-package)
pellmoor_deploy_test(package-build TIMEOUT 600 FIXTURES_SETUP shipped_package
  COMMAND ${DEPLOY_DIR}/build-package.sh ${shipped_package})
pellmoor_deploy_test(lintian TIMEOUT 300 FIXTURES_REQUIRED shipped_package
  COMMAND ${tests}/lintian-test.sh ${shipped_package})
pellmoor_deploy_test(systemd TIMEOUT 900 FIXTURES_REQUIRED shipped_package
  COMMAND ${tests}/systemd-test.sh ${shipped_package})
# The README's own lines in fresh machines that fetch from Debian's mirror:
# the toolchain, a build of the package and HAProxy.
pellmoor_deploy_test(operator TIMEOUT 1200
  COMMAND ${tests}/operator-test.sh $<TARGET_FILE:pellmoor>)

# The ARM packages as they ship (deploy/build-package.sh --arch), cross-built
# once each, checked by lintian, and installed into a Debian root of their
# architecture, where the server runs under the kernel's emulation of ARM.
# The first run makes each root with debootstrap, whose second stage runs
# under emulation (about 15 minutes on a busy machine, bounded at 25; then kept).
foreach(arch arm64 armhf)
  set(arm_package ${PROJECT_BINARY_DIR}/shipped-package-${arch})
  pellmoor_deploy_test(package-build-${arch} TIMEOUT 600 FIXTURES_SETUP shipped_package_${arch}
    COMMAND ${DEPLOY_DIR}/build-package.sh --arch ${arch} ${arm_package})
  pellmoor_deploy_test(lintian-${arch} TIMEOUT 300 FIXTURES_REQUIRED shipped_package_${arch}
    COMMAND ${tests}/lintian-test.sh ${arm_package})
  pellmoor_deploy_test(arm-package-${arch} TIMEOUT 3300 FIXTURES_REQUIRED shipped_package_${arch}
    COMMAND ${tests}/arm-package-test.sh ${arch} ${arm_package})
endforeach()
