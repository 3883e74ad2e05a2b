#!/usr/bin/env python3
"""Runs the installed agent against the management-server double under a fault schedule
and a load, first in the console, then as a service under a stand-in for systemd's
environment; samples the agent every 10 s and checks the run. Started by scripts/soak.sh."""

import argparse
import base64
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

GIVE = "/api/sensor/lumivane/commands/v2/give"
DUMP_TYPES = [
    "PROCESS", "PACKAGES", "NETWORK_RESOURCE_INFO", "WLAN_AP_INFO", "NETWORK_CONNECTIONS",
    "HOST_INFO", "SERVICES", "DEVICES", "LOCAL_USERS", "LOCAL_GROUPS", "LOGON_SESSIONS",
    "TERMINAL_SESSIONS", "STARTUP_ITEMS", "SCHD_TASKS", "STORAGE_DISKS", "STORAGE_VOLUMES",
    "AGENT_HOST_PERFS_STATS",
]
# Faults in the order the schedule cycles through them.
FAULT_CYCLE = [
    "refuse", "500", "503 commands/v2/give", "stall", "drop", "malformed", "truncated",
    "huge", "badcert", "error commands/status", "error alerts", "error", "503", "stall alerts",
]
# Faults whose requests never reach the double: what the agent sent then is lost.
UNREACHED = ("refuse", "badcert")

# Where a socket's inode is listed, and the column that holds it.
SOCKET_TABLES = [("unix", 6), ("netlink", 9), ("tcp", 9), ("tcp6", 9), ("udp", 9), ("udp6", 9),
                 ("raw", 9), ("raw6", 9), ("packet", 8)]


def ending_with_driver(args):
    """args run under setpriv, which sets the parent-death signal and execs them in place:
    the program is killed when this driver ends, however it ends (a SIGKILL included). The
    signal follows the thread that starts it; the main thread starts these."""
    return ["setpriv", "--pdeathsig", "KILL", "--"] + args


def await_exec(process, binary):
    # Until setpriv has exec'd, the pid is setpriv's: samples would measure it.
    for _ in range(1000):
        try:
            if os.path.samefile("/proc/%d/exe" % process.pid, binary):
                return
        except OSError:
            pass
        if process.poll() is not None:
            return
        time.sleep(0.01)


def fd_table(pid):
    """The agent's descriptors: number -> link. Raises OSError once the process is gone."""
    fd_dir = "/proc/%d/fd" % pid
    table = {}
    for fd in os.listdir(fd_dir):
        try:
            table[int(fd)] = os.readlink(os.path.join(fd_dir, fd))
        except (OSError, ValueError):
            continue  # closed meanwhile
    return table


def socket_protocols(pid):
    # Socket inode -> protocol, from the tables of the agent's network namespace.
    found = {}
    for name, column in SOCKET_TABLES:
        try:
            with open("/proc/%d/net/%s" % (pid, name), errors="replace") as f:
                text = f.read(1 << 22)
        except OSError:
            continue
        for line in text.splitlines()[1:]:
            fields = line.split()
            if len(fields) > column and fields[column].isdigit():
                found.setdefault(fields[column], name)
    return found


def fd_kind(link, sockets):
    # What a descriptor is: anonymous inodes and sockets by their kind, files by their path.
    m = re.match(r"^socket:\[(\d+)\]$", link)
    if m:
        protocol = sockets.get(m.group(1))
        return "socket (%s)" % protocol if protocol else "socket"
    if re.match(r"^pipe:\[\d+\]$", link):
        return "pipe"
    if link.startswith("anon_inode:"):
        return link[len("anon_inode:"):].strip("[]")
    return link


def shown(text):
    # A link names whatever a file is called: no byte of it may break or forge a line.
    out = []
    for c in text:
        code = ord(c)
        if 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))  # a byte that is not UTF-8
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02x" % code)
        else:
            out.append(c)
    return "".join(out)


def grown(before, after):
    """What `after` holds beyond `before` (two {fd: (link, kind)}), by kind, with the new
    descriptors' numbers; "none" if nothing grew."""
    extra = {}
    for fd, (link, kind) in sorted(after.items()):
        extra.setdefault(kind, [0, []])
        extra[kind][0] += 1
        if before.get(fd, (None,))[0] != link:
            extra[kind][1].append(fd)
    for link, kind in before.values():
        if kind in extra:
            extra[kind][0] -= 1
    parts = ["%s%s (fd %s)" % ("%d x " % n if n > 1 else "", shown(kind),
                               ", ".join(str(fd) for fd in fds) or "?")
             for kind, (n, fds) in sorted(extra.items()) if n > 0]
    return "; ".join(parts) or "none"


def b64(text):
    return base64.b64encode(text.encode()).decode()


def win_path(path):
    return "C:" + path.replace("/", "\\")


def now():
    return time.monotonic()


class Run:
    def __init__(self, a):
        self.a = a
        self.work = a.work
        self.prefix = a.prefix
        self.total = int(a.minutes * 60)
        self.t0 = None
        self.lock = threading.Lock()
        self.stop_load = threading.Event()
        self.commands = []        # every command object queued, in order
        self.expect = {}          # soak id -> (kind, expectation)
        self.forbidden = []       # [pid, started, ended, returncode]
        self.stops = []           # when each agent run was sent SIGTERM
        self.others = []          # [name, pid, returncode] of programs no rule matches
        self.samples = []         # (t, phase, rss kB, threads, fds, cpu s)
        self.marks = {}
        self.agent = None
        self.double = None
        self.innocent = None
        self.spawned = []
        self.phase = "setup"
        self.launch_forbidden = threading.Event()
        self.problems = []
        self.results = []
        # Runs side by side on one host must not kill each other's programs.
        self.forbidden_name = "soak-forbidden-%06x" % random.getrandbits(24)
        for d in ("files", "bin", "record", "policies/policies", "policies/schedules", "asan"):
            os.makedirs(os.path.join(self.work, d), exist_ok=True)
        self.state = os.path.join(self.work, "state")
        self.temp_dir = os.path.join(self.state, "Windows", "TEMP")
        # The host's packages stay out of the inventory, so every run sends the same dumps.
        os.makedirs(self.state, exist_ok=True)
        with open(os.path.join(self.state, "dpkg.json"), "w") as f:
            f.write('{"enabled": false}')
        self.commands_file = os.path.join(self.work, "commands.json")
        self.write_commands()

        # Timeline (seconds after the double starts).
        # The service run: settle, two storms in its middle with quiet spells before, between
        # and after for the memory and descriptor figures, then the rest of the load; bursts
        # open both runs. What the first, shorter storm makes once is in the level the second
        # storm is judged against: a leak grows again.
        self.console_end = max(60, self.total // 3)
        service = self.total - self.console_end
        self.storm_len = min(60, max(20, self.total // 6))
        self.first_storm_len = max(15, self.storm_len // 2)
        self.storm_gap = 30  # the agent settles for 20 s, then it is read for 10
        self.storm_rate = 100
        self.storm_span = self.first_storm_len + self.storm_gap + self.storm_len
        self.service_len = max(service, 60 + self.storm_span + 60)
        self.plan_service(self.console_end)
        self.faults_end = self.total - 60

    def plan_service(self, start):
        # Planned: the storms may wait for the agent's first work (see storms()), and the run
        # ends no sooner than a minute after them.
        self.total = start + self.service_len
        self.storm_start = start + max(60, (self.service_len - self.storm_span) // 2)
        self.storm_end = self.storm_start + self.storm_span

    def in_quiet(self, t):
        return self.storm_start - 40 <= t <= self.storm_end + 50

    # ---- set-up ---------------------------------------------------------------------
    def t(self):
        return now() - self.t0

    def log(self, text):
        print("[soak %6.1f] %s" % (self.t() if self.t0 else 0.0, text), flush=True)

    def program(self, name, source="/bin/sleep", salt=None):
        path = os.path.join(self.work, "bin", name)
        shutil.copyfile(source, path)
        if salt is not None:
            with open(path, "ab") as f:
                f.write(salt.encode())
        os.chmod(path, 0o755)
        return path

    def write_policies(self, generation):
        alert = {"log": True, "severity": "High", "name": {"type": "process_name"}}
        quiet = {"log": False, "severity": "Low", "name": {"type": "process_name"}}
        risk = {"active": False, "behaviour": "monitor", "ignoreAllowedProcesses": True,
                "alert": quiet}
        version = str(generation)
        rules = {"type": "Process Control Rules", "id": "soak-rules", "versionId": version,
                 "revision": generation, "configuration": {"rulesInfo": {"rules": [
                     {"name": "No " + self.forbidden_name, "id": "1", "type": "disallow", "active": True,
                      "options": {"behaviour": "enforce", "alert": alert},
                      "filtersInfo": {"filters": [{"key": "process.name", "condition": "equal",
                                                   "value": self.forbidden_name}]}}]}}}
        settings = {"type": "Process Control Settings", "id": "soak-settings", "versionId": version,
                    "revision": generation, "configuration": {"settings": {
                        "allowed": {"active": False, "behaviour": "monitor", "alert": alert},
                        "disallowed": {"active": True, "behaviour": "default", "alert": alert},
                        "trust": {"active": True, "riskSettings": {
                            "high": risk, "medium": risk, "low": risk, "unknown": risk}}}}}
        td = {"type": "Threat Detection And Remediation", "id": "soak-td", "versionId": version,
              "revision": generation, "configuration": self.td_config("scheduled")}
        schedule = {"id": "soak-minutely", "versionId": version, "frequency": "daily",
                    "settings": {"startAt": 0, "interval": 60}}
        base = os.path.join(self.work, "policies")
        for name, obj in (("rules", rules), ("settings", settings), ("td", td)):
            self.write_json(os.path.join(base, "policies", name + ".json"), obj)
        self.write_json(os.path.join(base, "schedules", "minutely.json"), schedule)
        snapshot = {"id": "soak-snapshot-%d" % generation, "policiesInfo": {"policies": [
            {"type": "Process Control Rules", "id": "soak-rules", "revision": generation,
             "config": {"versionId": version}},
            {"type": "Process Control Settings", "id": "soak-settings", "revision": generation,
             "config": {"versionId": version}},
            {"type": "Threat Detection And Remediation", "id": "soak-td", "revision": generation,
             "config": {"versionId": version},
             "schedulesInfo": {"schedules": [{"id": "soak-minutely", "versionId": version}]}}]}}
        self.write_json(os.path.join(base, "snapshot.json"), snapshot)

    @staticmethod
    def write_json(path, obj):
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(obj, f)
        os.replace(tmp, path)

    @staticmethod
    def td_config(tag):
        det = {"name": "det", "type": "cmd", "command": b64("printf 'SOAK-%s'" % tag),
               "options": {"captureOutput": True, "timeout": 30}}
        return {"commandsInfo": {"commands": [det]}, "conditionsInfo": {"conditions": [
            {"context": {"cond": 1}, "alertInfo": {"sev": "low"},
             "filtersInfo": {"filters": [{"type": "command.output", "key": "det.out",
                                          "condition": "contains", "value": "SOAK",
                                          "context": {"filter": 1}}]}}]}}

    def write_faults(self):
        # Windows of 8 s every 15 s in short runs, 20 s every 65 s in long ones, so that they
        # drift across the agent's 60-s command poll; a refusal in each phase, nothing that
        # bloats memory around the storms, none in the last minute.
        short = self.total <= 300
        length, every = (8, 15) if short else (20, 65)
        lines, t, i = [], 15, 0
        while t + length <= self.faults_end:
            fault = FAULT_CYCLE[i % len(FAULT_CYCLE)]
            i += 1
            if fault == "huge" and t + length > self.storm_start - 40 and t < self.storm_end + 40:
                continue
            lines.append("%d %d %s" % (t, length, fault))
            t += every
        self.fault_windows = []
        for line in lines:
            start, length, kind = line.split()[:3]
            self.fault_windows.append((float(start), float(start) + float(length), kind))
        with open(os.path.join(self.work, "faults.txt"), "w") as f:
            f.write("# start duration fault [path]\n" + "\n".join(lines) + "\n")

    # ---- commands ---------------------------------------------------------------------
    def write_commands(self):
        self.write_json(self.commands_file, self.commands)

    def queue(self, items):
        with self.lock:
            self.commands.extend(items)
            self.write_commands()

    def command(self, method, payload, kind, expectation, extra=None):
        with self.lock:
            ident = "c%05d" % (len(self.expect) + 1)
            self.expect[ident] = (kind, expectation)
        cmd = {"context": {"soak": ident}}
        if method is not None:
            cmd["method"] = method
        if payload is not None:
            cmd["payload"] = payload
        if extra:
            cmd.update(extra)
        return cmd

    def custom(self):
        return self.command("CUSTOM-COMMAND", {"type": "cmd", "command": b64("echo soak"),
                                               "options": {"captureOutput": True, "timeout": 30}},
                            "custom", "one")

    def file_file(self, name):
        path = os.path.join(self.work, "files", name)
        with open(path, "w") as f:
            f.write("soak file %s\n" % name)
        return path

    def well_formed(self, n):
        out = []
        kinds = ["custom", "custom", "custom", "info", "info", "download", "delete", "policy"]
        for _ in range(n):
            kind = random.choice(kinds)
            if kind == "custom":
                out.append(self.custom())
            elif kind == "info":
                out.append(self.command("FILE-INFO", {"files": [
                    {"path": win_path(self.file_file("info.txt")), "computeFP": True}]},
                    "info", "one"))
            elif kind == "download":
                out.append(self.command("FILE-DOWNLOAD", {"files": [
                    {"path": win_path(self.file_file("up.txt")), "upload": True,
                     "maxSize": 65536}]}, "download", "one"))
            elif kind == "delete":
                name = "del-%d-%d" % (len(self.expect), random.randint(0, 1 << 30))
                out.append(self.command("FILE-DELETE", {"files": [
                    {"path": win_path(self.file_file(name))}]}, "delete", "one"))
            elif kind == "policy":
                out.append(self.command("POLICY_ONDEMAND_RUNS", {"policyInfo": {
                    "type": "Threat Detection And Remediation", "id": "soak-od",
                    "versionId": "1", "configuration": self.td_config("ondemand")}},
                    "policy", "one"))
            else:
                out.append(self.dump(random.choice(DUMP_TYPES[:-1])))
        return out

    def dump(self, family):
        if family == "AGENT_HOST_PERFS_STATS":
            return self.command("DUMP", {"dumps": [{"type": family}]}, "dump " + family, "none")
        return self.command("DUMP", {"dumps": [{"type": family}]}, "dump " + family, "dump")

    def malformed(self, n):
        makers = [
            lambda: self.command("CUSTOM-COMMAND", None, "no payload", "none"),
            lambda: self.command("ANY", {}, "ANY", "none"),
            lambda: self.command("dump", {"dumps": []}, "unknown method", "none"),
            lambda: self.command("DUMP", {"dumps": [{"type": "BOGUS"}]}, "unknown dump", "none"),
            lambda: self.command("CUSTOM-COMMAND", {"type": "cmd"}, "custom without text",
                                 "failed"),
            lambda: self.command("FILE-INFO", {"files": "none"}, "files not a list", "failed"),
            lambda: self.command("CUSTOM-COMMAND", "text", "payload not an object", "none"),
            lambda: {"method": "FILE-INFO", "context": "not an object", "payload": {}},
            lambda: self.command(None, {}, "no method", "none"),
        ]
        return [random.choice(makers)() for _ in range(n)]

    def burst(self):
        items = self.well_formed(155) + self.malformed(40)
        items += [self.dump(f) for f in random.sample(DUMP_TYPES, 5)]
        random.shuffle(items)
        self.queue(items)
        self.log("queued a burst of %d commands" % len(items))

    # ---- processes --------------------------------------------------------------------
    def start_double(self):
        out = open(os.path.join(self.work, "double.out"), "w")
        self.double = subprocess.Popen(
            ending_with_driver(
                [self.a.double, "--pki-dir", os.path.join(self.work, "pki"),
                 "--commands", self.commands_file,
                 "--policies", os.path.join(self.work, "policies"),
                 "--record", os.path.join(self.work, "record"),
                 "--faults", os.path.join(self.work, "faults.txt")]),
            stdout=out, stderr=subprocess.STDOUT)
        self.t0 = now()
        port = ca = None
        for _ in range(300):
            with open(os.path.join(self.work, "double.out")) as f:
                for line in f:
                    if line.startswith("PORT "):
                        port = line.split()[1]
                    elif line.startswith("CA "):
                        ca = line.split(" ", 1)[1].strip()
            if port and ca:
                break
            if self.double.poll() is not None:
                raise SystemExit("the double did not start")
            time.sleep(0.1)
        self.port, self.ca = port, ca
        key = os.path.join(self.prefix, "etc", "config-file.key")
        config = os.path.join(self.prefix, "config")
        os.makedirs(config, exist_ok=True)
        setup = ("deviceUUID=5b1f0c1e-7a2d-4e3b-9c4d-0a1b2c3d4e5f\ndeviceId=soak-device\n"
                 "authKey=soak-key\ngroup=soak\nagentType=endpoint\ntags=soak\n"
                 "tenant=soak-tenant\nregistered=true\n")
        servers = "serverFqdn=127.0.0.1\nserverPort=%s\nserverProtocol=https\n" % port
        for name, text in (("config001.dat", setup), ("config003.dat", servers)):
            subprocess.run([self.a.writer, key, os.path.join(config, name)], input=text.encode(),
                           check=True)

    def agent_env(self, service):
        env = dict(os.environ)
        env["QEL_WINAPI_STATE"] = self.state
        env["QEL_SERVER_CA_FILE"] = self.ca
        env.pop("INVOCATION_ID", None)
        if service:
            env["INVOCATION_ID"] = "%032x" % random.getrandbits(128)
        if self.a.asan:
            env["ASAN_OPTIONS"] = ("detect_leaks=1:log_path=%s/report:quarantine_size_mb=32"
                                   % os.path.join(self.work, "asan"))
            env["UBSAN_OPTIONS"] = ("print_stacktrace=1:log_path=%s/ubsan"
                                    % os.path.join(self.work, "asan"))
        return env

    def start_agent(self, service):
        binary = os.path.join(self.prefix, "bin", "qel-agent")
        if service:
            args = [binary]
            err = open(os.path.join(self.work, "service.stderr"), "w")
        else:
            args = [binary, "--console", "--log-level=debug",
                    "--config-dir=" + os.path.join(self.prefix, "config")]
            err = open(os.path.join(self.work, "console.log"), "w")
        self.agent = subprocess.Popen(ending_with_driver(args), env=self.agent_env(service),
                                      stdout=err, stderr=err, cwd=self.work)
        await_exec(self.agent, binary)
        self.phase = "service" if service else "console"
        self.log("%s agent started (pid %d)" % (self.phase, self.agent.pid))

    def service_log(self):
        try:
            with open(os.path.join(self.prefix, "logs", "qel_logs.txt"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def double_lines(self):
        with open(os.path.join(self.work, "double.out"), errors="replace") as f:
            return f.read().splitlines()

    def requests_seen(self, path_part):
        return sum(1 for line in self.double_lines()
                   if line.startswith("POST ") and path_part in line.split(" ", 2)[1])

    # ---- load threads -----------------------------------------------------------------
    def forbidden_loop(self):
        # 20 starts a minute; each must be killed by the agent.
        path = self.program(self.forbidden_name)
        while not self.stop_load.is_set():
            if self.launch_forbidden.is_set():
                p = subprocess.Popen([path, "600"])
                self.spawned.append(p)
                entry = [p.pid, self.t(), None, None]
                with self.lock:
                    self.forbidden.append(entry)
                threading.Thread(target=self.reap, args=(p, entry), daemon=True).start()
            self.stop_load.wait(3)

    def reap(self, p, entry):
        try:
            entry[3] = p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            entry[3] = "not killed"
            p.wait()
        entry[2] = self.t()

    def others_loop(self):
        # Programs no rule matches: one that lives the whole run, and every 20 s one with
        # a fingerprint the agent has not seen.
        innocent = subprocess.Popen([self.program("soak-innocent"), "100000"])
        self.innocent = innocent
        n = 0
        while not self.stop_load.wait(20):
            n += 1
            path = self.program("soak-fresh-%d" % n, salt="soak-%d-%d" % (n, random.random()))
            rc = subprocess.run([path, "0.5"]).returncode
            with self.lock:
                self.others.append(["soak-fresh-%d" % n, None, rc])

    def storm(self, number, length):
        path = self.program("soak-storm")
        self.log("storm %d: %d short processes a second for %d s" % (number, self.storm_rate,
                                                                     length))
        started = bad = 0
        running = []
        end = now() + length
        while now() < end and not self.stop_load.is_set():
            tick = now()
            for _ in range(self.storm_rate):
                if now() >= end:
                    break  # a loaded host starts fewer, not for longer
                running.append(subprocess.Popen([path, "0.05"]))
                started += 1
            still = []
            for p in running:
                rc = p.poll()
                if rc is None:
                    still.append(p)
                elif rc != 0:
                    bad += 1
            running = still
            time.sleep(max(0.0, 1.0 - (now() - tick)))
        for p in running:
            if p.wait() != 0:
                bad += 1
        with self.lock:
            self.others.append(["soak-storm x%d" % started, None, 0 if bad == 0 else bad])
        self.log("storm %d done: %d processes, %d ended other than normally" % (number, started,
                                                                               bad))

    def warm(self, waiting):
        # The service agent has done its first work: served and answered what waited for it
        # when it started (a dump of every family among them), and run a command of its own.
        served = set(self.served_ids())
        answers = self.answers()
        with self.lock:
            queued = list(self.expect.items())
        for ident, (kind, expectation) in queued:
            if ident in waiting and (ident not in served or
                                     expectation in ("one", "dump") and ident not in answers):
                return False
        return any(ident not in waiting and kind == "custom" and ident in answers
                   for ident, (kind, _) in queued)

    def storms(self, waiting):
        # The first, shorter storm makes once what storms make once; a leak grows again over
        # the second. What the agent's first work makes once is no storm's doing: should
        # faults have held its first polls back, the storms wait for it (a while), before
        # the first where RSS is judged across both, else before the second (under the
        # sanitizers, where only descriptors are).
        planned_total = self.total
        first_work_before = not self.a.asan
        wait = 150

        def project(first_in, end_in):
            # The quiet spell and the run's end move with the storms.
            if first_in is not None:
                self.storm_start = self.t() + first_in
            self.storm_end = self.t() + end_in
            self.total = max(planned_total, self.storm_end + 60)

        if first_work_before:
            project(wait + 20, wait + 20 + self.storm_span)
            self.await_first_work(waiting, wait, settle=10)
            project(10, 10 + self.storm_span)
        else:
            project(10, 10 + self.storm_span + wait)
        self.levels["before the storms"] = self.level(10)
        self.storm_start = self.t()
        self.storm(1, self.first_storm_len)
        self.stop_load.wait(20)
        if not first_work_before:
            self.await_first_work(waiting, wait, settle=0)
        project(None, 10 + self.storm_len)
        self.levels["between the storms"] = self.level(10)
        self.storm(2, self.storm_len)
        self.storm_end = self.t()
        self.total = max(self.total, self.storm_end + 60)
        self.storms_over = True

    def await_first_work(self, waiting, wait, settle):
        if self.warm(waiting):
            return
        bound = now() + wait
        while not self.warm(waiting) and now() < bound and not self.stop_load.is_set():
            time.sleep(1)
        if self.warm(waiting):
            self.stop_load.wait(settle)  # its memory settles
        else:
            self.log("the service agent has not yet done its first work (run a command, "
                     "answered what was queued before it started)")

    def level(self, seconds):
        """Reads the agent a second apart for `seconds`: its descriptors at the fewest, as
        {fd: (link, kind)} (work in progress holds some of its own for a while), and the
        median of its RSS and of the host's process count. None if it could not be read."""
        best, rss, host = None, [], []
        end = now() + seconds
        while self.agent.poll() is None:
            try:
                table = fd_table(self.agent.pid)
                if best is None or len(table) < len(best):
                    sockets = socket_protocols(self.agent.pid)
                    best = {fd: (link, fd_kind(link, sockets)) for fd, link in table.items()}
                with open("/proc/%d/status" % self.agent.pid) as f:
                    rss.append(int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)))
                host.append(sum(1 for entry in os.listdir("/proc") if entry.isdigit()))
            except (OSError, AttributeError):
                pass
            if now() >= end:
                break
            time.sleep(1)
        if best is None or not rss:
            return None
        return best, statistics.median(rss), statistics.median(host)

    def sample_loop(self):
        ticks = os.sysconf("SC_CLK_TCK")
        while not self.stop_sampling.wait(10):
            agent = self.agent
            if agent is None or agent.poll() is not None:
                continue
            pid = agent.pid
            try:
                with open("/proc/%d/status" % pid) as f:
                    status = f.read()
                rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
                threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
                fds = len(fd_table(pid))
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                cpu = (int(fields[11]) + int(fields[12])) / ticks
            except (OSError, AttributeError, IndexError):
                continue
            # The agent keeps a record per host process: the host's count is its scale.
            host = sum(1 for entry in os.listdir("/proc") if entry.isdigit())
            self.samples.append((self.t(), self.phase, rss, threads, fds, cpu, host))
            print("[soak %6.1f] sample %s rss=%d kB threads=%d fds=%d cpu=%.1f s host "
                  "processes=%d" % (self.t(), self.phase, rss, threads, fds, cpu, host),
                  flush=True)

    # ---- the run ----------------------------------------------------------------------
    def wait_until(self, t):
        while self.t() < t:
            time.sleep(min(1.0, t - self.t()))

    def drive(self, until=None):
        # Custom command every 5 s, a burst at a fifth of each phase, a snapshot change
        # every 3 minutes (at least once), a dump per family spread over the run. Without
        # `until`, the service run: with its storms, to its end (which they may put back).
        storms = until is None
        while self.t() < (self.total if storms else until):
            t = self.t()
            if t >= self.next_custom:
                self.queue([self.custom()])
                self.next_custom = t + 5
            if t >= self.next_burst and not self.in_quiet(t):
                self.burst()
                self.next_burst = t + 300
            if t >= self.next_snapshot:
                self.generation += 1
                self.write_policies(self.generation)
                self.log("snapshot changed to generation %d" % self.generation)
                self.next_snapshot = t + max(180, self.total / 2 - 5)
            if t >= self.next_family and self.families and not self.in_quiet(t):
                self.queue([self.dump(self.families.pop(0))])
                self.next_family = t + self.family_every
            if self.storms_over and self.tree_probe is None and t >= self.storm_end + 20:
                # The process dump shows what the agent's process tree still holds.
                cmd = self.dump("PROCESS")
                self.tree_probe = cmd["context"]["soak"]
                self.queue([cmd])
            if storms and self.storm_thread is None and t >= self.storm_start - 10:
                self.storm_thread = threading.Thread(target=self.storms,
                                                     args=(self.waiting,), daemon=True)
                self.storm_thread.start()
            time.sleep(0.5)

    def ready(self, marker_count_before):
        # The agent has asked the double for its policies since it started.
        return self.requests_seen("policies/get-snapshot") > marker_count_before

    def go(self):
        self.generation = 1
        self.write_policies(self.generation)
        self.write_faults()
        self.start_double()
        self.log("double on port %s; faults until +%d; console until +%d; storms +%d..+%d; "
                 "end +%d" % (self.port, self.faults_end, self.console_end, self.storm_start,
                              self.storm_end, self.total))
        self.stop_sampling = threading.Event()
        threading.Thread(target=self.sample_loop, daemon=True).start()
        self.next_custom = 3
        self.next_burst = 300
        self.next_snapshot = self.total / 2
        self.families = list(DUMP_TYPES)
        self.family_every = max(2.0, (self.total - 90) / len(DUMP_TYPES))
        self.next_family = 5
        self.storm_thread = None
        self.storms_over = False
        self.levels = {}
        self.tree_probe = None

        asked = self.requests_seen("policies/get-snapshot")
        self.burst()
        self.start_agent(service=False)
        threading.Thread(target=self.forbidden_loop, daemon=True).start()
        threading.Thread(target=self.others_loop, daemon=True).start()
        self.await_policy(asked, "console")
        self.drive(self.console_end)

        # A console run ends by termination, as a console program does; first it may
        # finish what it was served.
        self.launch_forbidden.clear()
        self.wait_idle(self.t() + 60)
        self.wait_for_forbidden()
        self.stops.append(self.t())
        self.agent.send_signal(signal.SIGTERM)
        try:
            self.marks["console exit"] = self.agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.agent.kill()
            self.marks["console exit"] = "killed after 30 s"
        self.console_leftovers = set(self.temp_files())
        self.log("console agent ended (%s); temporary files it left: %d" %
                 (self.marks["console exit"], len(self.console_leftovers)))

        asked = self.requests_seen("policies/get-snapshot")
        if self.total > 300:
            self.burst()
        # Every family once before the storms: what a family opens for good on first use
        # is then part of the level they are measured against.
        self.queue([self.dump(family) for family in DUMP_TYPES])
        with self.lock:
            queued = set(self.expect)
        self.waiting = queued - set(self.served_ids())
        self.plan_service(self.t())
        self.start_agent(service=True)
        self.service_started = self.t()
        self.log("storms +%d..+%d; end +%d" % (self.storm_start, self.storm_end, self.total))
        self.await_policy(asked, "service")
        self.drive()
        self.stop_load.set()
        self.launch_forbidden.clear()
        if self.storm_thread is not None:
            self.storm_thread.join()
        self.drain()
        self.wait_for_forbidden()
        self.check_all()
        self.stop_service()
        self.stop_sampling.set()
        self.double.send_signal(signal.SIGTERM)
        try:
            self.double.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.double.kill()
        if self.innocent.poll() is None:
            self.innocent.kill()
            self.innocent.wait()
        self.check_asan()
        return self.report()

    def await_policy(self, asked, phase):
        # Kill rules count from the first snapshot the agent fetched (or, as a service,
        # the one it stored) plus a few seconds to install it.
        end = self.t() + 90
        while self.t() < end and not self.ready(asked):
            if self.agent.poll() is not None:
                self.problems.append("%s agent ended at start (%s)" % (phase, self.agent.returncode))
                break
            time.sleep(0.5)
        time.sleep(5)
        self.launch_forbidden.set()
        self.log("%s agent has its policies; forbidden programs start now" % phase)

    def wait_for_forbidden(self):
        # Every forbidden program ended, and the alerts of the last kills in: a kill just
        # before the agent stops or the checks read has its alert on the way. Kills while
        # posts could not reach the double are not waited for; their alerts may be lost.
        recent = self.t() - 15
        end = now() + 30
        while now() < end and any(e[2] is None for e in self.forbidden):
            time.sleep(0.5)
        end = now() + 15
        while now() < end:
            with self.lock:
                entries = list(self.forbidden)
            alerts = self.alert_counts()
            owed = {}
            for e in entries:
                owed[e[0]] = owed.get(e[0], 0) + 1
            if not any(isinstance(e[3], int) and e[3] < 0 and e[2] >= recent and
                       not self.in_unreached_window(e[1]) and
                       not self.in_unreached_window(e[2]) and alerts.get(e[0], 0) < owed[e[0]]
                       for e in entries):
                break
            time.sleep(0.5)

    def pending(self):
        served = set(self.served_ids())
        answered = self.answers()
        return served, [i for i in served if self.expect.get(i, ("", ""))[1] == "one"
                        and i not in answered]

    def wait_idle(self, bound):
        while self.t() < bound and self.pending()[1]:
            time.sleep(2)

    def drain(self):
        # Until every queued command is served and answered and each thread shows its
        # work again, within a bound: the poll interval is 60 s.
        bound = self.t() + 120
        self.log("load stopped; draining until +%d at most" % bound)
        while self.t() < bound:
            served, pending = self.pending()
            if not pending and len(served) >= len(self.expect) and self.thread_evidence()[0]:
                break
            time.sleep(2)

    def stop_service(self):
        log_before = len(self.service_log())
        self.marks["zombies"] = self.zombies()
        self.stops.append(self.t())
        self.agent.send_signal(signal.SIGTERM)
        began = now()
        try:
            code = self.agent.wait(timeout=5)
        except subprocess.TimeoutExpired:
            # Slow to stop: where its threads are, for whoever reads the run's files.
            if shutil.which("gdb"):
                with open(os.path.join(self.work, "exit-stacks.txt"), "w") as out:
                    subprocess.run(["gdb", "-p", str(self.agent.pid), "-batch", "-ex",
                                    "thread apply all bt 30"], stdout=out,
                                   stderr=subprocess.DEVNULL, timeout=60)
        try:
            code = self.agent.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.agent.kill()
            code = "still running after 60 s"
        took = now() - began
        exit_log = self.service_log()[log_before:]
        named = re.search(r"have not marked exit even after grace period[^\n]*\n([^\n]*)",
                          exit_log)
        ok = (code == 0 and took <= 5 and "All the critical threads have exited gracefully"
              in exit_log and "*** App Exit Done ***" in exit_log and not named)
        detail = "exit code %s after %.1f s" % (code, took)
        if named:
            detail += "; thread named: " + named.group(1).strip()
        elif "All the critical threads have exited gracefully" not in exit_log:
            detail += "; exit sequence: " + " | ".join(exit_log.strip().splitlines()[-4:])
        self.result(ok, "SIGTERM ends the service within 5 s, exit 0, no thread named", detail)
        leftovers = sorted(set(self.temp_files()) - self.console_leftovers)
        self.result(not leftovers, "no temporary file left by the service run",
                    "%d left: %s" % (len(leftovers), leftovers[:5]) if leftovers else
                    "none (the terminated console run left %d)" % len(self.console_leftovers))

    # ---- records ----------------------------------------------------------------------
    def jsonl(self, name):
        path = os.path.join(self.work, "record", name)
        if not os.path.exists(path):
            return [], []
        good, bad = [], []
        with open(path, errors="replace") as f:
            for n, line in enumerate(f, 1):
                try:
                    good.append(json.loads(line))
                except ValueError:
                    bad.append("%s:%d %s" % (name, n, line[:120]))
        return good, bad

    def served_ids(self):
        ids = []
        for reply in self.jsonl("served-commands.jsonl")[0]:
            for cmd in reply["data"]["commands"]:
                ctx = cmd.get("context") if isinstance(cmd, dict) else None
                if isinstance(ctx, dict) and "soak" in ctx:
                    ids.append(ctx["soak"])
        return ids

    def answers(self):
        out = {}
        for body in self.jsonl("command-status.jsonl")[0]:
            for record in body.get("data", {}).get("values", []):
                ctx = record.get("context")
                if isinstance(ctx, dict) and "soak" in ctx:
                    out.setdefault(ctx["soak"], []).append(record)
        return out

    def temp_files(self):
        try:
            return os.listdir(self.temp_dir)
        except OSError:
            return []

    def zombies(self):
        # The agent's children that ended unreaped. Only they are read, and by their status:
        # the stat of a process that hangs in an exec (from a file system that stopped
        # answering, say) waits as long as it hangs.
        found = []
        task_dir = "/proc/%d/task" % self.agent.pid
        try:
            tasks = os.listdir(task_dir)
        except OSError:
            return found
        for task in tasks:
            try:
                with open(os.path.join(task_dir, task, "children")) as f:
                    children = f.read().split()
            except OSError:
                continue
            for child in children:
                try:
                    with open("/proc/%s/status" % child) as f:
                        state = re.search(r"^State:\s+(\S)", f.read(), re.M)
                except OSError:
                    continue
                if state and state.group(1) == "Z":
                    found.append(int(child))
        return found

    def in_unreached_window(self, t, margin=3.0):
        return any(kind.split()[0] in UNREACHED and start - margin <= t <= end + margin
                   for start, end, kind in self.fault_windows)

    def queued_at_stop(self, killed, margin=3.0):
        # Alerts are posted one at a time and not kept over a stop: one queued behind a post
        # that waits out a stall is gone when the agent stops before the stall ends.
        def stalls_alerts(kind):
            words = kind.split()
            return words[0] == "stall" and (len(words) == 1 or "alerts" in words[1])
        return any(killed <= stop <= killed + 15 and
                   any(stalls_alerts(kind) and start - margin <= stop and killed - 12 <= end
                       for start, end, kind in self.fault_windows)
                   for stop in self.stops)

    # ---- checks -----------------------------------------------------------------------
    def result(self, ok, item, detail):
        self.results.append((ok, item, detail))
        print("%s  %s: %s" % ("PASS" if ok else "FAIL", item, detail), flush=True)

    def check_all(self):
        print("---- checks ----", flush=True)
        self.check_commands()
        self.check_bodies()
        self.check_kills()
        self.check_threads()
        self.check_resources()

    def check_commands(self):
        served = self.served_ids()
        answers = self.answers()
        logs = self.service_log() + self.console_text()
        lost_posts = len(re.findall(r"Failed to send (command|File Delete)[^\n]*response", logs))
        failed_dumps = re.findall(r"Failed to handle the dump request\. Dump : (\S+)", logs)
        counts = {}
        bad = []
        unanswered = []
        for ident in served:
            counts[ident] = counts.get(ident, 0) + 1
        for ident, n in counts.items():
            kind, expectation = self.expect.get(ident, ("?", "?"))
            got = answers.get(ident, [])
            if n > 1:
                bad.append("%s served %d times" % (ident, n))
            if expectation == "none":
                if got:
                    bad.append("%s (%s) answered %d times, expected none" % (ident, kind, len(got)))
                continue
            if len(got) > 1:
                bad.append("%s (%s) answered %d times" % (ident, kind, len(got)))
            if not got:
                if expectation == "dump" and kind.split()[1] in failed_dumps:
                    continue
                if expectation == "failed":
                    continue
                unanswered.append("%s (%s)" % (ident, kind))
                continue
            record = got[0]
            status = record.get("status")
            messages = record.get("messages", {}).get("values", [])
            if status not in ("successful", "failed"):
                bad.append("%s (%s) status %r" % (ident, kind, status))
            elif expectation == "failed" and status != "failed":
                bad.append("%s (%s) status %s, expected failed" % (ident, kind, status))
            elif status == "failed" and not messages:
                bad.append("%s (%s) failed without a message" % (ident, kind))
            elif kind in ("custom", "info", "download", "delete", "policy") and \
                    status != "successful":
                bad.append("%s (%s) %s: %s" % (ident, kind, status, messages[:1]))
        unexpected = [i for i in answers if i not in counts]
        queued = [i for i in self.expect]
        never_served = [i for i in queued if i not in counts]
        # A post that never reached the double (refused, wrong certificate) is lost, and
        # the agent logs it; only as many as it logged may be missing.
        ok = not bad and not unexpected and len(unanswered) <= lost_posts and not never_served
        self.result(ok, "every served command answered exactly once, with a telling status",
                    "%d queued, %d served, %d answered records, %d unanswered (%d answer posts "
                    "logged as lost), %d never served%s%s%s" % (
                        len(queued), len(counts), sum(len(v) for v in answers.values()),
                        len(unanswered), lost_posts, len(never_served),
                        "; " + "; ".join(bad[:8]) if bad else "",
                        "; unanswered: " + ", ".join(unanswered[:8]) if len(unanswered) > lost_posts
                        else "",
                        "; answers to unknown ids: %s" % unexpected[:5] if unexpected else ""))
        self.marks["commands"] = (len(queued), len(counts), sum(len(v) for v in answers.values()))

    def console_text(self):
        try:
            with open(os.path.join(self.work, "console.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def check_bodies(self):
        total, bad = 0, []
        for name in ("command-status.jsonl", "dumps.jsonl", "alerts.jsonl", "run-results.jsonl"):
            good, broken = self.jsonl(name)
            total += len(good) + len(broken)
            bad += broken
        dumps = len(self.jsonl("dumps.jsonl")[0])
        self.marks["dumps"] = dumps
        self.result(not bad, "no answer, dump, alert or run-result body is malformed JSON",
                    "%d bodies (%d dumps posts)%s" % (total, dumps,
                                                      "; " + " | ".join(bad[:3]) if bad else ""))

    def alert_counts(self):
        # Alerts the double received, by pid.
        alerts = {}
        for body in self.jsonl("alerts.jsonl")[0]:
            for value in body.get("data", {}).get("values", []):
                pid = value.get("configuration", {}).get("process", {}).get("pid")
                alerts[pid] = alerts.get(pid, 0) + 1
        return alerts

    def check_kills(self):
        alerts = self.alert_counts()
        pids = {e[0] for e in self.forbidden}
        not_killed = [e for e in self.forbidden if not (isinstance(e[3], int) and e[3] < 0)]
        # A pid the host handed to more than one forbidden program owes one alert per program.
        uses = {}
        for e in self.forbidden:
            uses[e[0]] = uses.get(e[0], 0) + 1
        twice = {p: n for p, n in alerts.items() if p in uses and n > uses[p]}
        missing, counted = [], {}
        for e in self.forbidden:
            counted[e[0]] = counted.get(e[0], 0) + 1
            if counted[e[0]] > alerts.get(e[0], 0):
                missing.append(e)
        unreached = [e for e in missing if self.in_unreached_window(e[1])
                     or self.in_unreached_window(e[2] or e[1])]
        at_stop = [e for e in missing if e not in unreached and self.queued_at_stop(e[2] or e[1])]
        excused = unreached + at_stop
        self.save_forbidden(alerts)
        strangers = [p for p in alerts if p not in pids]
        others_bad = [o for o in self.others if o[2] != 0]
        innocent_alive = self.innocent.poll() is None
        ok = (not not_killed and not twice and len(missing) == len(excused) and not strangers
              and not others_bad and innocent_alive and self.forbidden)
        self.result(ok, "every matching program killed, each kill alerted once, nothing else "
                        "killed",
                    "%d started, %d killed, %d alerts, %d without alert (%d of them while "
                    "posts could not reach the double, %d queued behind a stalled post when "
                    "the agent stopped), %d alerted twice, %d alerts for other pids; other "
                    "programs: %s; long-lived innocent %s" % (
                        len(self.forbidden), len(self.forbidden) - len(not_killed),
                        sum(alerts.values()), len(missing), len(unreached), len(at_stop),
                        len(twice),
                        len(strangers), ", ".join("%s rc=%s" % (o[0], o[2]) for o in
                                                  self.others[-3:]) +
                        (" BAD: %s" % others_bad[:3] if others_bad else ""),
                        "alive" if innocent_alive else "ended (%s)" % self.innocent.returncode))
        unexplained = [e for e in missing if e not in excused]
        if unexplained:
            print("      kills without alert and without excuse (pid, started, ended): " +
                  ", ".join("%s %.1f %s" % (e[0], e[1], e[2]) for e in unexplained[:10]),
                  flush=True)
        self.marks["kills"] = (len(self.forbidden) - len(not_killed), sum(alerts.values()))

    def save_forbidden(self, alerts):
        # What the kill check saw, for tracing a failure afterwards.
        with open(os.path.join(self.work, "forbidden.jsonl"), "w") as f:
            for pid, started, ended, rc in self.forbidden:
                f.write(json.dumps({"pid": pid, "started": started, "ended": ended, "rc": rc,
                                    "alerts for pid": alerts.get(pid, 0)}) + "\n")

    def thread_evidence(self):
        # Each worker's work seen after the last fault ended: polls, snapshots, trust
        # look-ups, scheduled runs, dumps, alerts and kills.
        last = max([end for _, end, _ in self.fault_windows] + [self.service_started])
        seen = {}
        # Request lines carry no time; count those printed after the last fault's end line.
        lines = self.double_lines()
        lines = lines[self.recovery_mark(lines, last):]
        for name, part in (("Command Watcher", "commands/v2/give"),
                           ("Policy Mgr", "policies/get-snapshot"),
                           ("Policy Scheduler + Runner", "policies/run-results"),
                           ("Trust Mgr fetch", "trust/get"),
                           ("Violation results (alerts)", "lumivane/alerts")):
            seen[name] = sum(1 for ln in lines if ln.startswith("POST ") and part in ln)
        seen["Process monitor + control (kills)"] = sum(
            1 for e in self.forbidden if e[1] > last and isinstance(e[3], int) and e[3] < 0)
        missing = [k for k, v in seen.items() if v == 0]
        return not missing, seen, missing

    @staticmethod
    def recovery_mark(lines, last):
        # Index of the first double line after the last fault window's end line.
        mark = len(lines)
        for i, line in enumerate(lines):
            m = re.match(r"FAULT \S+ \+(\S+) end ", line)
            if m and float(m.group(1)) >= last - 1:
                mark = i
        return mark

    def check_threads(self):
        ok, seen, missing = self.thread_evidence()
        self.result(ok, "every worker thread works again after the last fault",
                    ", ".join("%s %d" % kv for kv in seen.items()) +
                    ("; nothing from: " + ", ".join(missing) if missing else ""))

    def check_resources(self):
        # RSS comes back after the storms. A descriptor the first storm leaves is made once
        # if the second storm, and the load after it, leave none more: a leak grows again.
        # Descriptors count at the fewest over their readings, the last ones once the load
        # has stopped and the work is done.
        item = ("RSS within 10% (of the host's process count) after the storms, no descriptor "
                "more after the second storm than before it, no zombie, the storms gone from "
                "the process tree")
        after = [s for s in self.samples if s[1] == "service" and s[0] >= self.storm_end + 20]
        levels = [("before the storms", self.levels.get("before the storms")),
                  ("between them", self.levels.get("between the storms")),
                  ("after them", self.level(6))]
        unread = [name for name, level in levels if level is None]
        if unread or not after:
            self.result(False, item, "the agent could not be read: %s" % ", ".join(
                unread + ([] if after else ["in samples after the storms"])))
            return
        (fds_0, rss_0, host_0), (fds_1, rss_1, _), (fds_2, _, _) = [lv for _, lv in levels]
        rss_2 = min(s[2] for s in after)
        # Other work on the host changes how many processes the agent must know.
        host_2 = min(s[6] for s in after)
        scale = max(1.0, host_2 / host_0)
        # The sanitizers' allocator keeps freed memory mapped (and in quarantine); there
        # the leak check at exit stands in for the RSS figure.
        rss_ok = self.a.asan or rss_2 <= rss_0 * 1.10 * scale
        fds_ok = len(fds_2) <= len(fds_1)
        once = grown(fds_0, fds_1)
        fds = "descriptors %d -> %d -> %d (more by the second storm: %s%s; over it and the " \
              "load after it: %s)" % (
                  len(fds_0), len(fds_1), len(fds_2), once,
                  ", made once" if once != "none" and fds_ok else "", grown(fds_1, fds_2))
        if not fds_ok:
            fds += "; held: " + ", ".join(sorted(shown(link) for link, _ in fds_2.values()))
        zombies = self.zombies()
        ok = rss_ok and fds_ok and not zombies
        lingering = "no process dump after the storms"
        for record in self.answers().get(self.tree_probe, []):
            for dump in record.get("payload", {}).get("dumps", {}).get("values", []):
                processes = dump.get("info", {}).get("processes", {}).get("values", [])
                left = [p for p in processes if "soak-storm" in json.dumps(p).lower()]
                lingering = "%d processes in the process dump after the storms, %d of them " \
                            "storm processes" % (len(processes), len(left))
                ok = ok and not left
        self.result(ok, item,
                    "RSS %d -> %d -> %d kB (%+.1f%%; host processes %d -> %d%s), %s, zombies "
                    "%s; %s" % (
                        rss_0, rss_1, rss_2, 100.0 * (rss_2 - rss_0) / rss_0, host_0, host_2,
                        "; not judged under the sanitizers" if self.a.asan else "", fds,
                        zombies or "none", lingering))

    def check_asan(self):
        reports = [f for f in os.listdir(os.path.join(self.work, "asan"))]
        if self.a.asan:
            text = ""
            for f in reports[:3]:
                with open(os.path.join(self.work, "asan", f), errors="replace") as h:
                    text += h.read()[:3000]
            self.result(not reports, "sanitizers report nothing",
                        "%d reports%s" % (len(reports), "\n" + text if text else ""))

    def report(self):
        print("---- figures ----")
        for phase in ("console", "service"):
            s = [x for x in self.samples if x[1] == phase]
            if s:
                print("%s: RSS %d -> %d kB (max %d), threads %d -> %d (max %d), descriptors "
                      "%d -> %d (max %d), CPU %.1f s over %.0f s" % (
                          phase, s[0][2], s[-1][2], max(x[2] for x in s), s[0][3], s[-1][3],
                          max(x[3] for x in s), s[0][4], s[-1][4], max(x[4] for x in s),
                          s[-1][5], s[-1][0] - s[0][0]))
        q, served, answered = self.marks.get("commands", (0, 0, 0))
        kills, alerts = self.marks.get("kills", (0, 0))
        faults = sum(1 for ln in self.double_lines() if ln.startswith("FAULT "))
        print("commands queued %d, served %d, answer records %d; kills %d, alerts %d; dumps "
              "posts %d; fault log lines %d; console exit %s" % (
                  q, served, answered, kills, alerts, self.marks.get("dumps", 0), faults,
                  self.marks.get("console exit")))
        for p in self.problems:
            print("problem: " + p)
        failed = [r for r in self.results if not r[0]] or self.problems
        print("SOAK %s (%s)" % ("FAILED" if failed else "PASSED", self.work))
        return 1 if failed else 0


def stop_children(run):
    # The processes this run started, should it be stopped or fail part-way.
    for child in [getattr(run, n, None) for n in ("agent", "double", "innocent")] + run.spawned:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--double", required=True)
    parser.add_argument("--writer", required=True)
    parser.add_argument("--asan", action="store_true")
    run = Run(parser.parse_args())

    def stopped(signum, _frame):
        stop_children(run)
        sys.exit(128 + signum)

    # The agents start with the stop signals at their defaults, whatever this was started
    # with: those handled here are reset at their exec, the others here.
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGINT, stopped)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    try:
        code = run.go()
    finally:
        stop_children(run)
    sys.exit(code)


if __name__ == "__main__":
    main()
