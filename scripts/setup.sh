#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the simulated device
# need. Safe to run again: only missing packages are installed, and the
# package index is refreshed once, only when something is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libjson-c-dev libicu-dev
  libgtest-dev
  libfuse3-dev fuse3
  e2fsprogs xz-utils fdisk util-linux mount coreutils bsdutils
  # The benchmarks: mtd-utils' flashcp to compare with, GNU time for the
  # peak memory of the updater and the programs it starts.
  mtd-utils time
  # The cross build for the device's processor (32-bit ARM, hard-float) and
  # the user-mode emulator its unit tests run under; the armhf libraries
  # come from Debian's multiarch install (architecture armhf added below).
  g++-arm-linux-gnueabihf qemu-user-static
  libjson-c-dev:armhf libicu-dev:armhf libgtest-dev:armhf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}); run this script as root" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
  apt-get update -qq -o DPkg::Lock::Timeout=600
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
