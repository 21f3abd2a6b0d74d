#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs="$(nproc)"
status=0
for preset in default asan; do
  echo "=== build: $preset"
  ./scripts/build.sh "$preset"
  echo "=== test: $preset"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit "$status"
