#!/usr/bin/env bash
# Builds the agent, installs it into ./prefix (bin/, config/, logs/, etc/), writes an
# enrolled demo configuration encrypted with the shipped key, and runs the agent in the
# console at level "info". No management server needs to be reachable. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${QEL_BUILD_DIR:-build/run}"
prefix="${QEL_PREFIX:-$PWD/prefix}"

mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_BENCH=OFF \
      > "$build_dir/configure.log" 2>&1 || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" --target qel-agent qel-config-writer -j "$(nproc)"
cmake --install "$build_dir" --prefix "$prefix" --component agent > /dev/null

# The installed agent finds its configuration-file key below its product directory
# (<prefix>/etc/config-file.key); the demo files are encrypted with that key.
key_file="$prefix/etc/config-file.key"
export QEL_WINAPI_STATE="${QEL_WINAPI_STATE:-$prefix/state}"
mkdir -p "$QEL_WINAPI_STATE"

writer="$build_dir/tests/support/configwriter/qel-config-writer"
"$writer" "$key_file" "$prefix/config/config001.dat" <<'SETUP'
deviceUUID=7d0c5f2e-3b1a-4c59-9e0d-2f6a8b4c1d3e
deviceId=demo-device-001
authKey=demo-auth-key
group=demo
agentType=endpoint
tags=demo
tenant=demo-tenant
registered=true
SETUP
"$writer" "$key_file" "$prefix/config/config003.dat" <<'SERVERS'
serverFqdn=127.0.0.1
serverPort=8443
serverProtocol=https
SERVERS

echo "Running $prefix/bin/qel-agent in the console (Ctrl-C stops it)." >&2
exec "$prefix/bin/qel-agent" --console --log-level=info --config-dir="$prefix/config"
