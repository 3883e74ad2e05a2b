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

# Another package-manager run (on a freshly booted machine often the system's own
# automatic update) may hold apt's locks: wait for them a bounded time, and say so.
# apt's own time-out covers the dpkg lock only, not the package lists' lock of
# "update", so a refused lock is also retried here until the same deadline.
lock_wait=600
# dpkg writes its progress (the database count, every package unpacked and set up)
# whatever apt's quiet level: a run that works shows only apt's warnings, one that
# fails shows all but that progress.
progress='^(\(Reading database |Selecting previously unselected package |Preparing to unpack |Unpacking |Setting up |Processing triggers for |debconf: delaying package configuration)'
apt_get() {
  local deadline=$((SECONDS + lock_wait)) out rc lock next_note=0
  while true; do
    rc=0
    out=$($SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
          apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) \
          "$@" 2>&1) || rc=$?
    if [ "$rc" -eq 0 ]; then
      grep -E '^W: ' <<<"$out" >&2 || true
      return 0
    fi
    lock=$(grep -m1 -o "Could not get lock [^ ]*" <<<"$out" || true)
    if [ -z "$lock" ] || [ "$SECONDS" -ge "$deadline" ]; then
      out=$(grep -Ev "$progress" <<<"$out" || true)
      if [ -n "$out" ]; then
        printf '%s\n' "$out" >&2
      else
        echo "apt-get $1 failed with status $rc" >&2
      fi
      return 1
    fi
    if [ "$SECONDS" -ge "$next_note" ]; then
      lock=${lock#Could not get lock }
      echo "apt-get $1: another package-manager run holds its lock (${lock%.});" \
           "waiting for it, $((deadline - SECONDS)) s at most..."
      next_note=$((SECONDS + 60))
    fi
    sleep 5
  done
}

apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
