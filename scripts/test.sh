#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Tests that need a window start their own
# X server; GPU tests run on whatever Vulkan driver is present (lavapipe on machines without a GPU).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
