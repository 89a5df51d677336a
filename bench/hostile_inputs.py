#!/usr/bin/env python3
"""What the largest hostile inputs cost the built programs, and whether they are handled cleanly.

Runs the real tolvo-daemon and tolvo-stats, one scenario per row, in temporary homes:

  settings   config.json as a symlink to /dev/zero, as a 50 MB file, as a FIFO
             (tolvo-daemon --demo --headless --serial PTY; records must keep arriving, the
             "Settings file … — using defaults" line must show, SIGTERM must end it with 0)
  stats      tolvo-stats --raw on a projects folder whose file holds a 200 MB line between two
             ordinary lines (both ordinary lines must be counted)
  remote     tolvo-daemon (live, not demo) with a remote host and a fake `ssh` first on PATH:
             endless standard output, endless standard error, 50 MB of standard error and a
             failure; the usage service is a loopback server
  http       the same daemon with the usage service answering an endless chunked body

For every row it prints whether it was handled cleanly, the peak resident memory of the
program (VmHWM, or the child's ru_maxrss for tolvo-stats) and the time until the failure path
was taken. Figures only: nothing here fails on a time.

Usage: bench/hostile_inputs.py [--build DIR] [--only settings,stats,remote,http]
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from footprint import Device, status_kib  # noqa: E402

MIB = 1024 * 1024
NOW = 1750000000  # 2025-06-15T15:06:40Z; the stats tree's lines are from that morning


# ---------------------------------------------------------------------------------------------
# Running a program with its output collected line by line (with arrival times)


class Watched:
    """A child process whose merged output is read by a thread, so its pipe never fills."""

    def __init__(self, args, env):
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.lines = []  # (monotonic time, text)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip()))

    def find(self, needle):
        with self.lock:
            for t, text in self.lines:
                if needle in text:
                    return t, text
        return None

    def wait_line(self, needle, limit, device=None):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            hit = self.find(needle)
            if hit:
                return hit
            if self.proc.poll() is not None:
                return self.find(needle)
            if device:
                device.pump(0.1)
            else:
                time.sleep(0.1)
        return None

    def peak_kib(self):
        try:
            return status_kib(self.proc.pid, "VmHWM")
        except OSError:
            return 0

    def stop(self, limit=15):
        """SIGTERM, then the exit status and how long the stop took (None when it had to be
        killed)."""
        if self.proc.poll() is not None:
            return self.proc.returncode, 0.0
        t = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(limit)
            return code, time.monotonic() - t
        except subprocess.TimeoutExpired:
            return None, None

    def kill(self):
        # The whole group: fake ssh children included, should the daemon have left any behind.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self.reader.join(5)

    def tail(self, n=3):
        with self.lock:
            return [text for _, text in self.lines[-n:]]


def make_home(settings=None, credentials=False):
    home = tempfile.mkdtemp(prefix="tolvo-hostile-")
    os.makedirs(os.path.join(home, "config", "tolvo"))
    os.makedirs(os.path.join(home, "runtime"), mode=0o700)
    if settings is not None:
        with open(os.path.join(home, "config", "tolvo", "config.json"), "w") as f:
            json.dump(settings, f)
    if credentials:
        os.makedirs(os.path.join(home, ".claude"))
        with open(os.path.join(home, ".claude", ".credentials.json"), "w") as f:
            json.dump({"claudeAiOauth": {"accessToken": "sk-ant-oat01-bench",
                                         "expiresAt": (NOW + 10 * 365 * 86400) * 1000}}, f)
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_RUNTIME_DIR=os.path.join(home, "runtime"), QT_QPA_PLATFORM="offscreen")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return home, env


def row(name, ok, detail, peak_kib, fail_s):
    return {"scenario": name, "ok": ok, "detail": detail,
            "peak": f"{peak_kib / 1024:.1f} MiB" if peak_kib else "-",
            "fail": f"{fail_s * 1000:.0f} ms" if fail_s is not None else "-"}


# ---------------------------------------------------------------------------------------------
# 1. Hostile settings files


def settings_case(daemon, name, plant, needle):
    home, env = make_home()
    path = os.path.join(home, "config", "tolvo", "config.json")
    device = Device()
    w = None
    try:
        plant(path)
        w = Watched([daemon, "--demo", "--headless", "--serial", device.path], env)
        got_records = device.wait_records(2, 90)  # the second one at the default 60 s poll
        hit = w.find(needle) if needle else None
        peak = w.peak_kib()
        code, stop_s = w.stop()
        line_ok = hit is not None or needle is None
        ok = got_records and line_ok and code == 0
        detail = (f"{len(device.records)} records, line {'seen' if line_ok else 'MISSING'}, "
                  f"exit {code} after SIGTERM ({stop_s * 1000:.0f} ms)" if stop_s is not None
                  else f"{len(device.records)} records, did not stop within 15 s")
        if not ok:
            detail += " | " + " / ".join(w.tail())
        return row(name, ok, detail, peak, (hit[0] - w.t0) if hit else None)
    finally:
        if w:
            w.kill()
        device.close()
        shutil.rmtree(home, ignore_errors=True)


def plant_normal(path):
    with open(path, "w") as f:
        json.dump({"transport": "usb"}, f)


def plant_zero(path):
    os.symlink("/dev/zero", path)


def plant_large(path):
    # Valid JSON all the way, so only the size can refuse it.
    with open(path, "w") as f:
        f.write('{"transport": "usb", "pad": "')
        chunk = "x" * MIB
        for _ in range(50):
            f.write(chunk)
        f.write('"}')


def plant_fifo(path):
    os.mkfifo(path)


def run_settings(build):
    daemon = os.path.join(build, "tolvo-daemon")
    refused = " — using defaults"
    return [
        settings_case(daemon, "settings: ordinary file (baseline)", plant_normal, None),
        settings_case(daemon, "settings: symlink to /dev/zero", plant_zero, refused),
        settings_case(daemon, "settings: 50 MB file", plant_large, refused),
        settings_case(daemon, "settings: FIFO", plant_fifo, refused),
    ]


# ---------------------------------------------------------------------------------------------
# 2. tolvo-stats on a 200 MB line


def assistant_line(n, tokens):
    return json.dumps({
        "sessionId": "s1", "cwd": "/home/me/proj", "type": "assistant",
        "timestamp": f"2025-06-15T08:00:0{n}Z", "requestId": f"req_{n}",
        "message": {"id": f"msg_{n}", "type": "message", "role": "assistant",
                    "model": "claude-opus-4-20250514",
                    "content": [{"type": "text", "text": "ok"}],
                    "usage": {"input_tokens": tokens, "output_tokens": 0,
                              "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}},
    }, separators=(",", ":")) + "\n"


def stats_tree(huge_mb):
    root = tempfile.mkdtemp(prefix="tolvo-hostile-stats-")
    project = os.path.join(root, "projects", "-home-me-proj")
    os.makedirs(project)
    path = os.path.join(project, "s1.jsonl")
    with open(path, "w") as f:
        f.write(assistant_line(1, 1000))
        if huge_mb:
            # An assistant line that would count, were it not 200 MB long.
            head = assistant_line(2, 5000)[:-3]  # without the closing braces and newline
            f.write(head[: head.rindex('"text":"ok"')] + '"text":"')
            chunk = "y" * MIB
            for _ in range(huge_mb):
                f.write(chunk)
            f.write('"}]}}\n')
        f.write(assistant_line(3, 1000))
    os.utime(path, (NOW - 3600, NOW - 3600))
    return root


def run_stats_case(stats, name, huge_mb):
    root = stats_tree(huge_mb)
    try:
        env = dict(os.environ, TZ="UTC")
        out_path = os.path.join(root, "out.json")
        with open(out_path, "wb") as out_f, open(os.path.join(root, "err.txt"), "wb") as err_f:
            t0 = time.monotonic()
            proc = subprocess.Popen([stats, "--raw", "--dir", os.path.join(root, "projects"),
                                     "--now", str(NOW)],
                                    env=env, stdout=out_f, stderr=err_f)
        # wait4 gives this child's own peak, whatever ran before it.
        deadline = time.monotonic() + 300
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                proc.kill()
                os.wait4(proc.pid, 0)
                proc.returncode = -9
                return row(name, False, "no answer within 300 s", 0, None)
            time.sleep(0.02)
        elapsed = time.monotonic() - t0
        proc.returncode = os.waitstatus_to_exitcode(status)
        peak = usage.ru_maxrss
        with open(out_path, "rb") as f:
            out = f.read()
        with open(os.path.join(root, "err.txt"), "rb") as f:
            err = f.read()
        try:
            raw = json.loads(out)
            counted = raw.get("input_today")
        except ValueError:
            counted = None
        ok = proc.returncode == 0 and counted == 2000
        detail = (f"exit {proc.returncode}, input_today {counted} (the two ordinary lines: 2000)"
                  + (f", stderr: {err.decode(errors='replace').strip()[:120]}" if err else ""))
        return row(name, ok, detail, peak, elapsed)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run_stats(build):
    stats = os.path.join(build, "tolvo-stats")
    return [
        run_stats_case(stats, "stats: two ordinary lines (baseline)", 0),
        run_stats_case(stats, "stats: 200 MB line between them", 200),
    ]


# ---------------------------------------------------------------------------------------------
# 3. Live daemon: fake ssh, hostile usage service


class Service(http.server.BaseHTTPRequestHandler):
    """Every request gets a small 404, or with `endless` set an endless chunked body."""

    protocol_version = "HTTP/1.1"
    endless = False
    first_request = None

    def do_GET(self):
        if Service.first_request is None:
            Service.first_request = time.monotonic()
        if not Service.endless:
            body = b'{"error":"not here"}'
            self.send_response(404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b" " * 65536  # whitespace inside an object that never closes
        frame = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
        deadline = time.monotonic() + 60
        try:
            self.wfile.write(b"1\r\n{\r\n")
            while time.monotonic() < deadline:
                self.wfile.write(frame)
        except OSError:
            pass  # the client hung up: that is the point
        self.close_connection = True

    do_POST = do_GET

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


FAKE_SSH = {
    "refused": "echo 'ssh: connect to host bench-host port 22: Connection refused' >&2\nexit 255\n",
    "endless stdout": "exec cat /dev/zero\n",
    "endless stderr": "exec yes 'ssh: debug1: chatter' >&2\n",
    "50 MB stderr, then failure": (
        "yes 'ssh: debug1: chatter' | head -n 2400000 >&2\n"  # 50 MB in whole lines
        "echo 'ssh: connect to host bench-host port 22: Connection refused' >&2\n"
        "exit 255\n"),
}


def live_case(daemon, name, ssh_body, endless_http, needle, limit, want_record=True):
    Service.endless = endless_http
    Service.first_request = None
    server = Server(("127.0.0.1", 0), Service)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    settings = {"transport": "usb", "poll_interval": 60}
    if ssh_body:
        settings["remote_claude_hosts"] = ["bench-host"]
    home, env = make_home(settings, credentials=True)
    bindir = os.path.join(home, "bin")
    os.makedirs(bindir)
    started = os.path.join(home, "ssh-started")
    with open(os.path.join(bindir, "ssh"), "w") as f:
        f.write("#!/bin/sh\n"
                f"[ -e {started} ] || python3 -c 'import time; print(time.monotonic())' > {started}\n"
                + (ssh_body or "exit 255\n"))
    os.chmod(os.path.join(bindir, "ssh"), 0o755)
    env.update(PATH=bindir + os.pathsep + env.get("PATH", ""), TOLVO_API_URL=url,
               TOLVO_CONSOLE_URL=url, TOLVO_GITHUB_API_URL=url)
    device = Device()
    w = None
    try:
        w = Watched([daemon, "--headless", "--serial", device.path], env)
        hit = w.wait_line(needle, limit, device)
        # A poll whose usage answer failed sends no record; the daemon carries on to the next.
        got_record = device.wait_records(1, 30 if want_record else 3)
        peak = w.peak_kib()
        code, stop_s = w.stop()
        if ssh_body:
            try:
                with open(started) as f:
                    t_start = float(f.read())
            except (OSError, ValueError):
                t_start = None
        else:
            t_start = Service.first_request
        fail_s = (hit[0] - t_start) if hit and t_start is not None else None
        ok = hit is not None and (got_record or not want_record) and code == 0
        detail = f"line {'seen' if hit else 'MISSING'}"
        if hit:
            detail += f" ({hit[1].split('] ', 1)[-1][:110]})"
        detail += f", {len(device.records)} record(s)"
        detail += (f", exit {code} after SIGTERM ({stop_s * 1000:.0f} ms)" if stop_s is not None
                   else ", did not stop within 15 s")
        if not ok:
            detail += " | " + " / ".join(w.tail())
        return row(name, ok, detail, peak, fail_s)
    finally:
        if w:
            w.kill()
        device.close()
        server.shutdown()
        server.server_close()
        shutil.rmtree(home, ignore_errors=True)


def run_remote(build):
    daemon = os.path.join(build, "tolvo-daemon")
    return [
        live_case(daemon, "remote ssh: one-line failure (baseline)", FAKE_SSH["refused"], False,
                  "failed —", 60),
        live_case(daemon, "remote ssh: endless stdout", FAKE_SSH["endless stdout"], False,
                  "MiB of output — not read on", 60),
        live_case(daemon, "remote ssh: endless stderr", FAKE_SSH["endless stderr"], False,
                  "remote Claude logs: bench-host", 60),
        live_case(daemon, "remote ssh: 50 MB stderr, exit 255",
                  FAKE_SSH["50 MB stderr, then failure"], False, "failed —", 60),
    ]


def run_http(build):
    daemon = os.path.join(build, "tolvo-daemon")
    return [live_case(daemon, "http: endless chunked usage body", None, True, "larger than", 60,
                      want_record=False)]


# ---------------------------------------------------------------------------------------------


def print_table(rows):
    cols = [("scenario", "scenario"), ("ok", "clean"), ("peak", "peak RSS"),
            ("fail", "to failure path"), ("detail", "what happened")]
    cells = [[("yes" if r[k] else "NO") if k == "ok" else str(r[k]) for k, _ in cols]
             for r in rows]
    widths = [max(len(h), *(len(c[i]) for c in cells)) for i, (_, h) in enumerate(cols)]
    print(" | ".join(h.ljust(widths[i]) for i, (_, h) in enumerate(cols)))
    print("-+-".join("-" * w for w in widths))
    for c in cells:
        print(" | ".join(v.ljust(widths[i]) for i, v in enumerate(c)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--only", default="settings,stats,remote,http")
    a = ap.parse_args()
    for prog in ("tolvo-daemon", "tolvo-stats"):
        if not os.access(os.path.join(a.build, prog), os.X_OK):
            sys.exit(f"{prog} not found: scripts/build.sh build --target {prog}")
    groups = {"settings": run_settings, "stats": run_stats, "remote": run_remote,
              "http": run_http}
    rows = []
    for name in a.only.split(","):
        rows += groups[name](a.build)
    print_table(rows)
    sys.exit(0 if all(r["ok"] for r in rows) else 1)


if __name__ == "__main__":
    main()
