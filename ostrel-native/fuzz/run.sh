#!/usr/bin/env bash
# Builds the OpenType reader fuzzer with clang (libFuzzer, AddressSanitizer, UBSan) and runs it for
# the given number of seconds (default 600), seeded with the Inter font's own layout tables.
# Not part of CI: run by hand.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$here/../src"
out="${FUZZ_OUT:-/tmp/ostrel-opentype-fuzz}"
seconds="${1:-600}"
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src" \
  "$here/opentype_fuzz.cpp" "$src/overlay/opentype.cpp" -o "$out/opentype_fuzz"
g++ -std=c++20 -O1 $(pkg-config --cflags freetype2) "$here/extract_tables.cpp" $(pkg-config --libs freetype2) \
  -o "$out/extract_tables"
"$out/extract_tables" /usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf "$out/corpus"
"$out/opentype_fuzz" -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=4096 "$out/corpus"
