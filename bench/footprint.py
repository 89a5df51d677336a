#!/usr/bin/env python3
"""What the daemon costs a laptop: processor time per hour, peak memory, start-up time.

Runs the built tolvo-daemon in demo mode against a pseudo-terminal that stands in for the desk
device (this script holds the device side and reads the records), with a 5-second poll
interval in a temporary home, and prints figures. Modes:

  headless  tolvo-daemon --demo --headless --serial PTY
  windowed  tolvo-daemon --demo --serial PTY on Xvfb with a system-tray host (trayer): the tray
            icon, the hidden settings window and its log drain are all running

Usage: bench/footprint.py [--build DIR] [--minutes M] [--mode headless|windowed|both]
                          [--startups N] [--interval S]
"""

import argparse
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system processor time of the process so far (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command name: state is field 3, utime 14 and stime 15 (1-based, man 5 proc).
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def open_device():
    master, slave = os.openpty()
    tty.setraw(slave, termios.TCSANOW)
    path = os.ttyname(slave)
    os.close(slave)  # only the daemon holds the slave side
    return master, path


class Device:
    """The desk device's side of the serial line: collects whole records with arrival times."""

    def __init__(self):
        self.fd, self.path = open_device()
        self.buf = b""
        self.records = []  # (monotonic time, bytes)

    def pump(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:  # the daemon has the port closed for a moment
            time.sleep(0.05)
            return
        self.buf += chunk
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            if line.strip():
                self.records.append((time.monotonic(), line))

    def wait_records(self, count, limit):
        deadline = time.monotonic() + limit
        while len(self.records) < count and time.monotonic() < deadline:
            self.pump(0.2)
        return len(self.records) >= count

    def close(self):
        os.close(self.fd)


def make_home(interval):
    home = tempfile.mkdtemp(prefix="tolvo-footprint-")
    os.makedirs(os.path.join(home, "config", "tolvo"))
    os.makedirs(os.path.join(home, "runtime"), mode=0o700)
    with open(os.path.join(home, "config", "tolvo", "config.json"), "w") as f:
        json.dump({"transport": "usb", "poll_interval": interval}, f)
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_RUNTIME_DIR=os.path.join(home, "runtime"))
    return home, env


class Display:
    """Xvfb with a system-tray host, for the windowed mode."""

    def __init__(self):
        for tool in ("Xvfb", "trayer"):
            if not shutil.which(tool):
                sys.exit(f"{tool} is missing: run scripts/install-deps.sh")
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24",
                                      "-nolisten", "tcp"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.name = ":" + self.xvfb.stdout.readline().decode().strip()
        self.tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right"],
                                     env=dict(os.environ, DISPLAY=self.name),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.5)  # the panel must exist before the daemon looks for a tray

    def close(self):
        for p in (self.tray, self.xvfb):
            p.terminate()
            p.wait()


def start_daemon(daemon, mode, device, env, display):
    args = [daemon, "--demo", "--serial", device.path]
    env = dict(env)
    if mode == "headless":
        args.append("--headless")
        env.pop("DISPLAY", None)
        env["QT_QPA_PLATFORM"] = "offscreen"
    else:
        env["DISPLAY"] = display.name
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("WAYLAND_DISPLAY", None)
    return subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def stop_daemon(proc):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def drain_output(proc):
    # The daemon logs one line per record; keep its pipe from filling up.
    while select.select([proc.stdout], [], [], 0)[0]:
        if not os.read(proc.stdout.fileno(), 65536):
            break


def measure(daemon, mode, minutes, startups, interval):
    display = Display() if mode == "windowed" else None
    home, env = make_home(interval)
    try:
        # Start-up to the first record, several times over.
        first = []
        for _ in range(startups):
            device = Device()
            t0 = time.monotonic()
            proc = start_daemon(daemon, mode, device, env, display)
            ok = device.wait_records(1, 60)
            if ok:
                first.append(device.records[0][0] - t0)
            stop_daemon(proc)
            device.close()
            if not ok:
                sys.exit(f"{mode}: no record within 60 s")

        # The long run: processor time from the first record on, memory at the end.
        device = Device()
        proc = start_daemon(daemon, mode, device, env, display)
        if not device.wait_records(1, 60):
            sys.exit(f"{mode}: no record within 60 s")
        cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
        cpu_startup = cpu0
        end = t0 + minutes * 60
        while time.monotonic() < end:
            device.pump(1.0)
            drain_output(proc)
        cpu1, t1 = cpu_seconds(proc.pid), time.monotonic()
        hwm, rss = status_kib(proc.pid, "VmHWM"), status_kib(proc.pid, "VmRSS")
        threads = status_kib(proc.pid, "Threads")
        records = len(device.records) - 1
        sizes = [len(r) for _, r in device.records]
        stop_daemon(proc)
        device.close()
    finally:
        if display:
            display.close()
        shutil.rmtree(home, ignore_errors=True)

    elapsed = t1 - t0
    per_hour = (cpu1 - cpu0) * 3600 / elapsed
    print(f"== {mode} demo, poll every {interval} s, measured for {elapsed / 60:.1f} min")
    print(f"  start-up to first record: median {statistics.median(first) * 1000:.0f} ms, "
          f"min {min(first) * 1000:.0f} ms, max {max(first) * 1000:.0f} ms ({startups} starts)")
    print(f"  processor time for start-up (to the first record): {cpu_startup * 1000:.0f} ms")
    print(f"  processor time per hour: {per_hour:.2f} s "
          f"({per_hour / 36:.3f} % of one core; {records} records, "
          f"{(cpu1 - cpu0) * 1000 / max(records, 1):.1f} ms each)")
    print(f"  memory: peak resident {hwm / 1024:.1f} MiB, resident at end {rss / 1024:.1f} MiB, "
          f"{threads} threads")
    print(f"  record size: {min(sizes)}–{max(sizes)} bytes")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--mode", choices=("headless", "windowed", "both"), default="both")
    ap.add_argument("--startups", type=int, default=5)
    ap.add_argument("--interval", type=int, default=5)
    a = ap.parse_args()
    daemon = os.path.join(a.build, "tolvo-daemon")
    if not os.access(daemon, os.X_OK):
        sys.exit(f"{daemon} not found: build first (scripts/build.sh build)")
    modes = ("headless", "windowed") if a.mode == "both" else (a.mode,)
    for mode in modes:
        measure(daemon, mode, a.minutes, a.startups, a.interval)


if __name__ == "__main__":
    main()
