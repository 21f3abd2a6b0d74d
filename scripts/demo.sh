#!/usr/bin/env bash
# Installs what is missing, builds, and runs the updater on the simulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh default
exec ./build/default/sim/devsim/devsim run --model flash "$@"
