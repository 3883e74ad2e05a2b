#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: does nothing when all of them are present.
set -euo pipefail

packages=(
  build-essential cmake g++ git ca-certificates openssl coreutils
  libpoco-dev libssl-dev zlib1g-dev
  libboost-dev libboost-program-options-dev libboost-filesystem-dev libboost-system-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  util-linux fdisk gdisk procps iproute2
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
