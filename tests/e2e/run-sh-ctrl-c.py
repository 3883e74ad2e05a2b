#!/usr/bin/env python3
"""Manual check of the stop path of scripts/run.sh (not part of CI: run.sh builds a
release tree). An interactive shell on a pseudo-terminal runs the script as its
foreground job, as a user's shell does; once the output shows the given text, Ctrl-C
is typed. The script must end with status 130 and leave none of its processes (found
by the prefix and build paths in their command lines).

Usage: run-sh-ctrl-c.py <repository> <prefix> <build dir> [text to wait for]
Exit status 0 when nothing is left, 1 otherwise."""
import os
import pty
import re
import select
import signal
import sys
import time

repo, prefix, build = sys.argv[1], sys.argv[2], sys.argv[3]
wait_for = sys.argv[4].encode() if len(sys.argv) > 4 else b"was killed"
env = dict(os.environ, QEL_PREFIX=prefix, QEL_BUILD_DIR=build)

# The shell stays as the session leader, so no hang-up ends what the script leaves.
pid, fd = pty.fork()
if pid == 0:
    os.chdir(repo)
    os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
os.write(fd, b"bash scripts/run.sh; echo RUN-ENDED-$?\n")

out = b""


def pump(seconds):
    global out
    end = time.time() + seconds
    while time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                return False
            if not data:
                return False
            out += data
    return True


def run_processes():
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in (os.getpid(), pid):
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if stat[stat.rfind(")") + 2] == "Z" or "run-sh-ctrl-c.py" in cmd:
            continue
        if prefix in cmd or build in cmd or "scripts/run.sh" in cmd:
            found.append((int(entry), cmd))
    return found


deadline = time.time() + 1800
while wait_for not in out and time.time() < deadline and pump(0.5):
    pass
if wait_for not in out:
    print("never saw", wait_for, "\n", out[-3000:].decode(errors="replace"))
    sys.exit(1)
print("running before Ctrl-C:", *run_processes(), sep="\n  ")

os.write(fd, b"\x03")
started = time.time()
ended = None
while time.time() - started < 60 and not ended:
    pump(0.2)
    ended = re.search(rb"RUN-ENDED-(\d+)", out)
status = ended.group(1).decode() if ended else "none"
print(f"script ended with status {status} after {time.time() - started:.1f} s")
left = run_processes()
print("left once the script has ended:", *left, sep="\n  ")

os.write(fd, b"exit\n")
pump(1)
for leftover, _ in left:
    try:
        os.kill(leftover, signal.SIGKILL)
    except OSError:
        pass
sys.exit(0 if status == "130" and not left else 1)
