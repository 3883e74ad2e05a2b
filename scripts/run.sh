#!/usr/bin/env bash
# Builds the agent and the management-server double, installs the agent into ./prefix
# (bin/, config/, logs/, etc/), starts the double on 127.0.0.1 with a commands file,
# writes an enrolled demo configuration pointing at it, queues a demo custom command and
# a file-information request, serves a demo process-control policy (a disallow rule in
# enforce mode for the demo program qel-demo-forbidden), and runs the agent in the console
# at level "debug": its whole log goes to ./prefix/demo/agent.log, the terminal shows its
# lines at level "info" and above. Once the agent has installed the policy snapshot the
# script starts the demo program, which the agent kills; its alert appears among the
# double's lines.
# The agent's first round of dumps (host information and the host's Debian packages at
# once, every other family a minute later) shows as one double line per post with its
# record types and size; the bodies are kept in ./prefix/demo/records/dumps/.
# The agent trusts the double's own CA (QEL_SERVER_CA_FILE); verification stays on.
# Add commands to the commands file while it runs. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${QEL_BUILD_DIR:-build/run}"
prefix="${QEL_PREFIX:-$PWD/prefix}"

mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_BENCH=OFF \
      > "$build_dir/configure.log" 2>&1 || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" --target qel-agent qel-config-writer qel-mgmt-double -j "$(nproc)"
cmake --install "$build_dir" --prefix "$prefix" --component agent > /dev/null

# The installed agent finds its configuration-file key below its product directory
# (<prefix>/etc/config-file.key); the demo files are encrypted with that key.
key_file="$prefix/etc/config-file.key"
export QEL_WINAPI_STATE="${QEL_WINAPI_STATE:-$prefix/state}"
# The host's Debian packages stand for the installed programs of the packages dump.
export QEL_WINAPI_DPKG=1
mkdir -p "$QEL_WINAPI_STATE" "$prefix/demo"

# The demo's commands: a shell command whose output comes back Base64-encoded, and the
# MD5 and times of a file the script writes.
commands="$prefix/demo/commands.json"
demo_file="$prefix/demo/hello.txt"
printf 'hello from the demo\n' > "$demo_file"
demo_command=$(printf 'echo "custom command ran as $(id -un) on $(hostname)"' | base64 -w0)
win_demo_file="C:$(printf '%s' "$demo_file" | tr '/' '\\')"
win_demo_file_json=${win_demo_file//\\/\\\\}
cat > "$commands" <<COMMANDS
[
  {"method": "CUSTOM-COMMAND", "context": {"demo": "custom"},
   "payload": {"type": "cmd", "command": "$demo_command",
               "options": {"captureOutput": true, "timeout": 30}}},
  {"method": "FILE-INFO", "context": {"demo": "file-info"},
   "payload": {"files": [{"path": "$win_demo_file_json", "computeFP": true}]}}
]
COMMANDS

# The demo's policies, served from a directory that may be edited while it runs.
policies="$prefix/demo/policies"
forbidden="$prefix/demo/qel-demo-forbidden"
rm -rf "$policies" && mkdir -p "$policies/policies"
cp /bin/sleep "$forbidden"
alert='{"log": true, "severity": "High", "name": {"type": "process_name"}}'
cat > "$policies/policies/demo-rules.json" <<RULES
{"type": "Process Control Rules", "id": "demo-rules", "versionId": "1", "revision": 1,
 "configuration": {"rulesInfo": {"rules": [
   {"name": "No demo tool", "id": "1", "type": "disallow", "active": true,
    "options": {"behaviour": "enforce", "alert": $alert},
    "filtersInfo": {"filters": [{"key": "process.name", "condition": "equal",
                                 "value": "qel-demo-forbidden"}]}}]}}}
RULES
cat > "$policies/policies/demo-settings.json" <<SETTINGS
{"type": "Process Control Settings", "id": "demo-settings", "versionId": "1", "revision": 1,
 "configuration": {"settings": {
   "allowed": {"active": false, "behaviour": "monitor", "alert": $alert},
   "disallowed": {"active": true, "behaviour": "default", "alert": $alert}}}}
SETTINGS
cat > "$policies/snapshot.json" <<'SNAPSHOT'
{"id": "demo-snapshot-1", "policiesInfo": {"policies": [
  {"type": "Process Control Rules", "id": "demo-rules", "revision": 1, "config": {"versionId": "1"}},
  {"type": "Process Control Settings", "id": "demo-settings", "revision": 1,
   "config": {"versionId": "1"}}]}}
SNAPSHOT

double="$build_dir/tests/support/mgmtserver/qel-mgmt-double"
double_out="$prefix/demo/mgmt-double.out"
: > "$double_out"
agent_pid=""
double_pid=""
tail_pid=""
demo_watch_pid=""
# Whether a child of ours is still running (an ended one stays a zombie until waited for).
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat:0:1}" != Z ]
}
# Sends the signal given (none: only waits), gives the child 10 s to end, then SIGKILL;
# the child is always waited for.
stop_child() {
    [ -n "$1" ] || return 0
    [ -n "${2:-}" ] && kill "-$2" "$1" 2>/dev/null
    for _ in $(seq 1 100); do
        running "$1" || break
        sleep 0.1
    done
    running "$1" && kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    return 0
}
# Children started with & ignore Ctrl-C (SIGINT): every one is stopped here, the agent
# first. A failing step must not end the stop half-way (errexit), nor a second Ctrl-C.
stop_all() {
    set +e
    trap '' INT TERM
    trap - EXIT
    stop_child "$agent_pid" TERM
    stop_child "$demo_watch_pid" TERM
    stop_child "$double_pid" TERM
    # The double's view (tail | sed) ends within a second of the double.
    stop_child "$tail_pid"
    return 0
}
trap stop_all EXIT
trap 'exit 130' INT TERM

rm -rf "$prefix/demo/records/dumps"  # numbered from 0001 in each run
"$double" --commands "$commands" --policies "$policies" --record "$prefix/demo/records" \
    > "$double_out" 2>&1 &
double_pid=$!
port=""
for _ in $(seq 1 300); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$double_out")
    ca_file=$(sed -n 's/^CA \(.*\)$/\1/p' "$double_out")
    [ -n "$port" ] && [ -n "$ca_file" ] && break
    kill -0 "$double_pid" 2>/dev/null || { cat "$double_out"; exit 1; }
    sleep 0.1
done
[ -n "$port" ] || { echo "The management-server double did not start." >&2; exit 1; }
export QEL_SERVER_CA_FILE="$ca_file"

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
"$writer" "$key_file" "$prefix/config/config003.dat" <<SERVERS
serverFqdn=127.0.0.1
serverPort=$port
serverProtocol=https
SERVERS

# The double's request lines, marked, beside the agent's log.
tail --pid="$double_pid" -n +1 -f "$double_out" | sed -u 's/^/[mgmt-double] /' &
tail_pid=$!

cat >&2 <<INFO
Management-server double on https://127.0.0.1:$port (CA $ca_file).
Queue more commands by adding them to $commands.
Dump bodies are kept in $prefix/demo/records/dumps/ (the first round within about a minute).
Running $prefix/bin/qel-agent in the console at level debug (Ctrl-C stops it and the double):
lines at level info and above here, the whole log in $prefix/demo/agent.log.
INFO
agent_log="$prefix/demo/agent.log"
: > "$agent_log"
# The whole debug log goes to the file; the terminal drops DEBUG and TRACE lines (and the
# lines that continue them), which on a busy host would drown everything else. mawk (the
# default awk) reads a pipe in blocks unless told otherwise.
awk_opts=()
case "$(awk -W version 2>&1 || true)" in *mawk*) awk_opts=(-W interactive) ;; esac
"$prefix/bin/qel-agent" --console --log-level=debug --config-dir="$prefix/config" \
    2> >(tee "$agent_log" | awk "${awk_opts[@]}" '
        BEGIN { show = 1 }
        $1 ~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/ && $3 ~ /^\[[A-Z]+\]$/ {
            show = $3 != "[DEBUG]" && $3 != "[TRACE]"
        }
        show { print; fflush() }' >&2) &
agent_pid=$!

# After the install, the demo program the policy forbids; the agent kills it.
(
    demo_pid=""
    trap 'if [ -n "$demo_pid" ]; then kill "$demo_pid" 2>/dev/null; wait "$demo_pid"; fi; exit 0' TERM
    for _ in $(seq 1 600); do
        grep -q "New server policy snapshot processed successfully" "$agent_log" && break
        kill -0 "$agent_pid" 2>/dev/null || exit 0
        sleep 0.2
    done
    "$forbidden" 600 &
    demo_pid=$!
    echo "[demo] started $forbidden (pid $demo_pid)" >&2
    status=0
    wait "$demo_pid" 2>/dev/null || status=$?
    if [ "$status" -gt 128 ]; then
        echo "[demo] qel-demo-forbidden (pid $demo_pid) was killed (SIG$(kill -l $((status - 128))))" >&2
    else
        echo "[demo] qel-demo-forbidden (pid $demo_pid) ended with status $status" >&2
    fi
) &
demo_watch_pid=$!
wait "$agent_pid" || true
agent_pid=""
