#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) into
# build-fuzz/ and runs them.
#
#   fuzz.sh ci                     each fuzzer for a fixed number of inputs (what CI runs)
#   fuzz.sh [seconds] [fuzzer...]  each fuzzer (default: all) for that many seconds (default 600)
#
# Each layer declares its fuzzers beside what they exercise, with their seeds and CI's number of
# inputs (virels_fuzzer in the CMakeLists.txt of ostrel-native/fuzz/ and src/fuzz/); the build lists
# them in build-fuzz/fuzzers.tsv, which this reads. What a fuzzer finds is kept in $FUZZ_OUT (default
# /tmp/ostrel-fuzz), so a longer run continues where the last one stopped. A crash leaves its input
# in the current directory and fails the script. FUZZ_CXX and FUZZ_CC name the compilers (clang 14).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
out="${FUZZ_OUT:-/tmp/ostrel-fuzz}"
mkdir -p "$out"

ci=0
seconds=600
if [ "${1:-}" = "ci" ]; then
  ci=1
  shift
elif [ -n "${1:-}" ]; then
  seconds="$1"
  shift
fi
wanted=("$@")

cxx="${FUZZ_CXX:-clang++-14}"
cc="${FUZZ_CC:-clang-14}"
cmake -S "$root" -B "$build" -DVIRELS_FUZZ=ON -DVIRELS_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers

declare -A program seeds ci_args
names=()
while IFS=$'\t' read -r name binary seed_folder arguments; do
  names+=("$name")
  program[$name]="$binary"
  seeds[$name]="$seed_folder"
  ci_args[$name]="$arguments"
done <"$build/fuzzers.tsv"

[ "${#wanted[@]}" -gt 0 ] || wanted=("${names[@]}")
for t in "${wanted[@]}"; do
  if [ -z "${program[$t]+set}" ]; then
    echo "fuzz.sh: no fuzzer named $t (there are: ${names[*]})" >&2
    exit 2
  fi
done

for t in "${wanted[@]}"; do
  work="$out/corpus-$t"
  mkdir -p "$work"
  args=(-rss_limit_mb=2048 -max_len=262144 -print_final_stats=1)
  if [ "$ci" -eq 1 ]; then
    # shellcheck disable=SC2206
    args+=(${ci_args[$t]} -seed=1)
  else
    args+=(-max_total_time="$seconds")
  fi
  echo "fuzz: $t"
  "${program[$t]}" "${args[@]}" "$work" "${seeds[$t]}"
done
