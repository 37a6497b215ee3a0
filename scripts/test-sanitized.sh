#!/usr/bin/env bash
# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitized/ (any finding fails its test), then each fuzzer for a fixed number of inputs under
# the same sanitizers. CI runs this after scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="$root/build-sanitized"
# -O1 with line tables only: the instrumented code compiles in about 60 % of the time -O2 -g takes, and
# the reports still name files and lines. Most of the suite's run time is in the GPU driver anyway.
optimise="-O1 -g1 -DNDEBUG"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRELS_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimise" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimise" >/dev/null
cmake --build "$build" -j "$(nproc)"

# Spawned programs (the tools the tests run) inherit these. The leak suppressions name modules
# only: see the file for why.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/leaks.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 900)

bash "$root/scripts/fuzz.sh" ci
