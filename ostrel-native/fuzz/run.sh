#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs them.
#
#   run.sh ci                     each target for a fixed number of inputs (what CI runs)
#   run.sh [seconds] [target...]  each target (default: all) for that many seconds (default 600)
#
# Targets: options (the command line), reference (reference images, decoded as "--compare" reads
# them) and opentype (the font's layout tables). Each starts from its committed seeds in corpus/
# (opentype from the Inter font's own tables); what it finds is kept in $FUZZ_OUT (default
# /tmp/ostrel-fuzz), so a longer run continues where the last one stopped. A crash leaves its input
# in the current directory and fails the script.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
native="$here/../src"
piece="$here/../../src"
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
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(options reference opentype)

cxx="${FUZZ_CXX:-clang++-14}"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$native" -I"$piece")

build() {
  case "$1" in
    options)
      "$cxx" "${flags[@]}" "$here/options_fuzz.cpp" "$native/options.cpp" "$native/utf8.cpp" "$native/log.cpp" \
        "$piece/virels.cpp" "$piece/audio_response.cpp" "$piece/utils/uniforms.cpp" -o "$out/options_fuzz" ;;
    reference)
      # shellcheck disable=SC2046
      "$cxx" "${flags[@]}" $(pkg-config --cflags libpng libwebp) "$here/reference_fuzz.cpp" "$native/compare.cpp" "$native/file_output.cpp" \
        $(pkg-config --libs libpng libwebp) -ljpeg -o "$out/reference_fuzz" ;;
    opentype)
      "$cxx" "${flags[@]}" "$here/opentype_fuzz.cpp" "$native/overlay/opentype.cpp" -o "$out/opentype_fuzz"
      # shellcheck disable=SC2046
      g++ -std=c++20 -O1 $(pkg-config --cflags freetype2) "$here/extract_tables.cpp" $(pkg-config --libs freetype2) \
        -o "$out/extract_tables" ;;
    *) echo "run.sh: no fuzzer named $1" >&2; exit 2 ;;
  esac
}

# Inputs per target in CI, each well under a minute on one core. The font tables are cut to 16 KiB
# there: whole tables take a third of a second an input under the sanitizers.
ci_runs() {
  case "$1" in
    options) echo "-runs=200000" ;;
    reference) echo "-runs=20000" ;;
    opentype) echo "-runs=3000 -max_len=16384" ;;
  esac
}

for t in "${targets[@]}"; do
  build "$t"
  work="$out/corpus-$t"
  mkdir -p "$work"
  seeds=("$here/corpus/$t")
  if [ "$t" = opentype ]; then
    mkdir -p "$out/seeds-opentype"
    "$out/extract_tables" /usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf "$out/seeds-opentype"
    seeds=("$out/seeds-opentype")
  fi
  args=(-rss_limit_mb=2048 -max_len=262144 -print_final_stats=1)
  if [ "$ci" -eq 1 ]; then
    # shellcheck disable=SC2207
    args+=($(ci_runs "$t") -seed=1)
  else
    args+=(-max_total_time="$seconds")
  fi
  echo "fuzz: $t"
  "$out/${t}_fuzz" "${args[@]}" "$work" "${seeds[@]}"
done
