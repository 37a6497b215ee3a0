# virels_discover_tests(<target> [PROPERTIES ...]): registers each test of a GoogleTest binary with
# CTest. Discovery runs the binary when it is built; on a shared two-core machine, and under the
# sanitizers, that can take longer than CMake's default five seconds, so every binary gets a minute.
function(virels_discover_tests target)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${ARGN})
endfunction()
