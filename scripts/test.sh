#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice,
# a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build,
# and the unit tests that need no simulated device once more, cross-built
# for the device's 32-bit ARM and run under qemu's user-mode emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs="$(nproc)"
status=0
for preset in default asan arm; do
  echo "=== build: $preset"
  ./scripts/build.sh "$preset"
  echo "=== test: $preset"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit "$status"
