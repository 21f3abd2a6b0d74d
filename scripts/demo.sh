#!/usr/bin/env bash
# Installs what is missing, builds what the demo runs (devsim, and with it
# the updater, the device's kernel server, the shim and the device's cksum
# flavour; no test suite, no benchmark), and runs the updater on the
# simulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target devsim
exec ./build/default/sim/devsim/devsim run --model flash "$@"
