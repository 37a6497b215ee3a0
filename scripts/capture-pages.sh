#!/usr/bin/env bash
# Captures the six pages headless at a small fixed size and prints a SHA-256 for each PNG, so two builds
# can be compared byte for byte: capture-pages.sh BINARY OUTDIR, then diff the two sums files.
set -euo pipefail
bin="${1:?usage: capture-pages.sh BINARY OUTDIR}"
out="${2:?usage: capture-pages.sh BINARY OUTDIR}"
mkdir -p "$out"
for page in dipole cusp ring vortex lens twist; do
  "$bin" --capture "$out/$page.png" --size 320x200 --scale 1 --virels 2048 --at 3 --page "$page" >/dev/null
done
(cd "$out" && sha256sum dipole.png cusp.png ring.png vortex.png lens.png twist.png) | tee "$out/sums"
