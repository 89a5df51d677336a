#!/usr/bin/env python3
"""The windows stage of scripts/test.sh: the MinGW build of Tolvo run under Wine, as a user's
Windows machine would run it. scripts/windows-stage.sh builds the programs and starts Wine's
server for the private prefix; this runs the checks and prints the figures:

  1. tolvo-stats.exe on every shared log vector case, byte for byte the expected output, and once
     more from a folder whose name has letters outside ASCII;
  2. the Windows test programs (BUILD_DIR/tests/test_*.exe): tests run, skipped (with their
     reasons), failed;
  3. tolvo-daemon.exe --demo --headless --serial COM5, COM5 being a pseudo-terminal held here as
     the desk device: the records that arrive, whole and framed as on Linux; APPDATA a folder with
     letters outside ASCII whose settings (a link to a file elsewhere, as a dotfile manager makes
     them) the daemon reads and writes through; exit status 0 after a stop request;
  4. the settings window under Xvfb: a screenshot, "Start with Windows" enabled, ticking it and
     saving writes the Run key (read back with `wine reg query`), unticking removes it; a token
     saved through the window lands in the Credential Manager and the settings file holds the
     "keyring:" marker.

  stage.py BUILD_DIR OUT_DIR        (WINEPREFIX set, its server running)

Every wait polls with a generous time-out. Exit status 1 when any check failed.
"""

import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
import test_claude_logs as vectors  # noqa: E402  (the shared cases and how they are laid out)

NON_ASCII = "Jos\u00e9 \u6771\u4eac"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
TEST_TOKEN = "ghp_windowsStageToken0123456789abcdef"

failures = []
figures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"windows: FAILED: {what}", flush=True)
    return ok


def win_path(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    def __init__(self, build_dir, out_dir):
        self.build_dir = build_dir
        self.out_dir = out_dir
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)  # headless unless a step brings its own display
        self.runs = 0

    def start(self, exe, args, env=None, display=None, out_name=None):
        """Starts a Windows program; its output goes to files (Wine's helper processes would keep
        a pipe open). Returns (process, stdout path, stderr path)."""
        self.runs += 1
        name = out_name or f"run{self.runs:02d}-{os.path.basename(exe)}"
        out = os.path.join(self.out_dir, name + ".out")
        err = os.path.join(self.out_dir, name + ".err")
        run_env = dict(self.env)
        run_env.update(env or {})
        if display:
            run_env["DISPLAY"] = display
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen(["wine", exe, *args], stdout=o, stderr=e,
                                    stdin=subprocess.DEVNULL, env=run_env)
        return proc, out, err

    def run(self, exe, args, timeout, **kw):
        proc, out, err = self.start(exe, args, **kw)
        try:
            rc = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            rc = None
        with open(out, "rb") as f:
            stdout = f.read()
        with open(err, "rb") as f:
            stderr = f.read()
        return rc, stdout, stderr

    def reg_query(self, key, value):
        rc, out, _ = self.run("reg", ["query", key, "/v", value], timeout=120,
                              out_name=f"reg-query-{self.runs}")
        return rc == 0 and value.encode() in out, out.decode(errors="replace")

    def restart(self, display=None):
        """A fresh server whose desktop process talks to `display` (it keeps the display it met
        first, and a window needs one that is still there)."""
        env = dict(self.env)
        if display:
            env["DISPLAY"] = display
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        subprocess.run(["wineserver", "-w"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        subprocess.run(["wineserver", "-p"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        self.run("cmd", ["/c", "exit"], timeout=300, display=display, out_name="wine-restart")

    def reg_set(self, key, value, data):
        rc, _, _ = self.run("reg", ["add", key, "/v", value, "/d", data, "/f"], timeout=120,
                            out_name=f"reg-add-{self.runs}")
        return rc == 0

    def set_appdata(self, folder):
        """Wine gives every program the profile's APPDATA, whatever the Linux environment says:
        the per-session value in the registry is what a program sees."""
        if not check(self.reg_set(r"HKCU\Volatile Environment", "APPDATA", win_path(folder)),
                     "cannot set APPDATA in the prefix"):
            raise RuntimeError("no APPDATA")

    def reset_appdata(self):
        self.reg_set(r"HKCU\Volatile Environment", "APPDATA",
                     r"C:\users\%s\AppData\Roaming" % os.environ.get("USER", "root"))

    def reg_delete(self, key, value=None):
        args = ["delete", key, "/f"] if value is None else ["delete", key, "/v", value, "/f"]
        self.run("reg", args, timeout=120, out_name=f"reg-delete-{self.runs}")


def poll(condition, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


# 1. tolvo-stats -------------------------------------------------------------------------------

# Cases whose zone the Windows C runtime cannot take: it reads TZ only as a POSIX string and
# applies the United States' clock-change dates to it, so a local time in the weeks where those
# differ from the zone's own (Berlin's spring change here) reads differently.
CRT_ZONE_CASES = {
    "dst_spring": "a local time in Berlin's spring-change gap; the Windows C runtime applies the "
                  "United States' change dates to the POSIX zone string",
}


def stats_cases(wine, build_dir):
    exe = os.path.join(build_dir, "tolvo-stats.exe")
    same = 0
    total = 0
    for name in vectors.all_cases():
        if name in CRT_ZONE_CASES:
            continue
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "projects")
            meta = vectors.prepare_case(name, root)
            for args, which in ((["--raw"], "raw.json"), ([], "fields.json")):
                total += 1
                rc, out, err = wine.run(exe, [*args, "--dir", win_path(root), "--now",
                                              repr(meta["now"])], timeout=120,
                                        env={"TZ": meta["tz"]}, out_name=f"stats-{name}-{which}")
                if meta.get("error"):
                    ok = rc == 1 and out == b""
                else:
                    ok = rc == 0 and out == vectors.expected(name, which)
                if check(ok, f"tolvo-stats {' '.join(args)} on case {name}: status {rc}, "
                              f"{len(out)} bytes, not the expected {which}"):
                    same += 1
    figures.append(f"tolvo-stats: {same} of {total} outputs of {total // 2} cases byte-identical "
                   f"to the Linux output, {len(CRT_ZONE_CASES)} case skipped")
    for name, reason in CRT_ZONE_CASES.items():
        figures.append(f"  skipped case {name}: {reason}")

    # Folders named in letters outside ASCII: the argument and the paths must keep them.
    name = "cost_usd"
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, NON_ASCII, "projects")
        meta = vectors.prepare_case(name, root)
        rc, out, _ = wine.run(exe, ["--dir", win_path(root), "--now", repr(meta["now"])],
                              timeout=120, env={"TZ": meta["tz"]}, out_name="stats-non-ascii")
        ok = check(rc == 0 and out == vectors.expected(name, "fields.json"),
                   f"tolvo-stats --dir with letters outside ASCII: status {rc}, output {out[:80]!r}")
    figures.append(f"tolvo-stats --dir '{os.path.join('…', NON_ASCII, 'projects')}': "
                   f"{'same bytes' if ok else 'DIFFERENT'}")


# 2. unit tests --------------------------------------------------------------------------------

LOG_CASES_ZONE = "CET-1CEST,M3.5.0,M10.5.0/3"
RESULT = re.compile(r"^\[ +(OK|SKIPPED|FAILED) +\] (\S+)(?:, where .*)? \(\d+ ms\)$")
RUN = re.compile(r"^\[ RUN +\] (\S+)$")
# The line GoogleTest ends a whole run with: "[==========] 8 tests from 2 test suites ran. (5 ms
# total)".
SUMMARY = re.compile(r"^\[=+\] \d+ tests? from \d+ test (?:suites?|cases?) ran\.")


class Tally:
    """What one test program's output and exit status say: tests run, skipped (with reasons)
    and failed (with the lines before the failure)."""

    def __init__(self):
        self.run = self.skipped = self.failed = 0
        self.reasons = []
        self.failures = []  # (test name, its last output lines)


def tally(text, rc):
    """A program that ends in the middle of a test (an abort, a crash) failed that test; one that
    ends with a status other than 0 or without GoogleTest's summary, and no failed test to show
    for it, counts one failure of its own: the tests after the end never ran."""
    out = Tally()
    current, body, summary = None, [], False
    for line in text.splitlines():
        if m := RUN.match(line):
            current, body = m.group(1), []
            continue
        if m := RESULT.match(line):
            out.run += 1
            if m.group(1) == "SKIPPED":
                out.skipped += 1
                lines = [b for b in body if b.strip() and not b.endswith("Skipped")]
                out.reasons.append(f"{m.group(2)}: {' '.join(lines).strip() or '(no reason)'}")
            elif m.group(1) == "FAILED":
                out.failed += 1
                out.failures.append((m.group(2), body[-15:]))
            current = None
            continue
        if SUMMARY.match(line):
            summary = True
        if current:
            body.append(line)
    if current:
        out.run += 1
        out.failed += 1
        out.failures.append((f"{current} (the program ended in it with status {rc})", body[-15:]))
    elif (rc != 0 or not summary) and out.failed == 0:
        out.failed += 1
        out.failures.append((f"(the program ended with status {rc}"
                             f"{'' if summary else ' and no test summary'})", []))
    return out


def unit_tests(wine, build_dir):
    tests_dir = os.path.join(build_dir, "tests")
    programs = sorted(p for p in os.listdir(tests_dir) if re.match(r"test_\w+\.exe$", p))
    check(programs, "no Windows test programs were built")
    run = skipped = failed = 0
    reasons = []
    for program in programs:
        # The Windows C runtime works out a year's clock-change dates once per process and keeps
        # them across later changes of TZ: the zone of the log cases is the one from the start.
        rc, out, err = wine.run(os.path.join(tests_dir, program), ["--gtest_color=no"],
                                timeout=600, out_name=program, env={"TZ": LOG_CASES_ZONE})
        t = tally(out.decode("utf-8", errors="replace"), rc)
        run += t.run
        skipped += t.skipped
        failed += t.failed
        reasons += t.reasons
        for name, body in t.failures:
            print(f"windows: {program}: {name} failed:", flush=True)
            for b in body:
                print("    " + b)
        check(rc == 0, f"{program} ended with status {rc}")
        check(t.run > 0, f"{program} ran no tests")
    check(failed == 0, f"{failed} Windows unit tests failed")
    figures.append(f"unit tests: {run} run ({run - skipped - failed} passed), {skipped} skipped, "
                   f"{failed} failed, in {len(programs)} programs")
    for r in reasons:
        figures.append(f"  skipped {r}")


# 3. the daemon on a COM port ------------------------------------------------------------------

class Device:
    """The desk device: the master side of a pseudo-terminal that Wine shows as COMn."""

    def __init__(self, prefix, com):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)  # no echo or line editing on the device's side
        self.link = os.path.join(prefix, "dosdevices", com)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(os.ttyname(self.slave), self.link)
        self.buffer = b""
        self.records = []

    def pump(self, wait):
        r, _, _ = select.select([self.master], [], [], wait)
        if r:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                data = b""
            self.buffer += data
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                self.records.append(line)

    def close(self):
        os.unlink(self.link)
        os.close(self.master)
        os.close(self.slave)


def stop_gracefully(proc, timeout):
    """A Ctrl-C for the console program: Wine turns SIGINT into the console's control event."""
    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            os.kill(proc.pid, signal.SIGINT)
        except ProcessLookupError:
            break
        poll(lambda: proc.poll() is not None, 5)
    if proc.poll() is None:
        proc.kill()
        proc.wait()
        return None
    return proc.returncode


def daemon_on_com_port(wine, build_dir, out_dir):
    appdata = os.path.join(out_dir, "appdata " + NON_ASCII)
    shutil.rmtree(appdata, ignore_errors=True)
    settings_dir = os.path.join(appdata, "Tolvo")
    os.makedirs(settings_dir)
    # The settings are a link to a file elsewhere: the device's new name is written through it.
    dotfiles = os.path.join(out_dir, "dotfiles")
    shutil.rmtree(dotfiles, ignore_errors=True)
    os.makedirs(dotfiles)
    real = os.path.join(dotfiles, "tolvo-settings.json")
    with open(real, "w", encoding="utf-8") as f:
        json.dump({"poll_interval": 5, "transport": "usb", "pending_name": "Desk Two"}, f)
    link = os.path.join(settings_dir, "config.json")
    os.symlink(real, link)

    wine.set_appdata(appdata)
    device = Device(wine.env["WINEPREFIX"], "com5")
    proc, out, _ = wine.start(os.path.join(build_dir, "tolvo-daemon.exe"),
                              ["--demo", "--headless", "--serial", "COM5"],
                              out_name="daemon-headless")
    want = 3
    deadline = time.monotonic() + 120
    while len(device.records) < want and time.monotonic() < deadline and proc.poll() is None:
        device.pump(0.5)
    status = stop_gracefully(proc, 60)
    device.pump(0.2)
    device.close()

    whole = 0
    for r in device.records:
        try:
            whole += isinstance(json.loads(r.decode("utf-8")), dict) and not r.endswith(b"\r")
        except ValueError:
            pass
    check(len(device.records) >= want, f"{len(device.records)} records arrived at COM5, "
                                       f"{want} expected within 120 s (see {out})")
    check(whole == len(device.records), f"{len(device.records) - whole} records arrived "
                                        "broken or framed unlike on Linux")
    check(device.buffer == b"", f"a record arrived cut off: {device.buffer[:80]!r}")
    check(status == 0, f"the daemon ended with status {status} after the stop request")
    check(os.path.exists(os.path.join(settings_dir, "tolvo-daemon.lock")),
          "no lock file in the APPDATA folder with letters outside ASCII")
    stays_link = os.path.islink(link)
    with open(real, encoding="utf-8") as f:
        renamed = json.load(f).get("device_name") == "Desk Two"
    check(stays_link, "the linked settings file was replaced by a file of its own")
    check(renamed, "the device's new name was not written through the settings link")
    figures.append(f"daemon on COM5: {len(device.records)} records received, {whole} whole; "
                   f"exit status {status}; settings read from and written through a link in "
                   f"'{os.path.basename(appdata)}': {'yes' if stays_link and renamed else 'NO'}")


# 5. settings in UTF-16, and the user's proxy settings ------------------------------------------

def utf16_text(text):
    """Text as PowerShell 5's `>` saves it: UTF-16 little-endian with its mark, CRLF line ends."""
    return b"\xff\xfe" + text.replace("\n", "\r\n").encode("utf-16-le")


def utf16_settings(wine, build_dir, out_dir):
    """The daemon reads a config.json saved as UTF-16: the device takes the pending name it
    holds, and the save that commits the rename writes the file back as UTF-8."""
    appdata = os.path.join(out_dir, "appdata-utf16 " + NON_ASCII)
    shutil.rmtree(appdata, ignore_errors=True)
    settings_dir = os.path.join(appdata, "Tolvo")
    os.makedirs(settings_dir)
    name = "B\u00fcro \u6771\u4eac"
    path = os.path.join(settings_dir, "config.json")
    with open(path, "wb") as f:
        f.write(utf16_text(json.dumps({"poll_interval": 5, "transport": "usb",
                                       "pending_name": name}, indent=2, ensure_ascii=False)))
    wine.set_appdata(appdata)
    device = Device(wine.env["WINEPREFIX"], "com6")
    proc, out, _ = wine.start(os.path.join(build_dir, "tolvo-daemon.exe"),
                              ["--demo", "--headless", "--serial", "COM6"],
                              out_name="daemon-utf16-settings")

    def saved_as_utf8():
        try:
            with open(path, "rb") as f:
                return json.loads(f.read().decode("utf-8")).get("device_name") == name
        except (OSError, ValueError):
            return False

    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and proc.poll() is None and not saved_as_utf8():
        device.pump(0.5)
    status = stop_gracefully(proc, 60)
    device.close()
    with open(out, "rb") as f:
        said = f.read().decode("utf-8", errors="replace")
    # The rename is committed once a record that carried the name was delivered.
    carried = bool(device.records) and f"Device renamed to '{name}'" in said
    rewritten = saved_as_utf8()
    check(carried, f"the device did not take the pending name of the UTF-16 settings (see {out})")
    check(rewritten, "the UTF-16 settings file was not saved back as UTF-8 with the new name")
    check(status == 0, f"the daemon ended with status {status} after the stop request")
    figures.append(f"settings in UTF-16: read (the device took the pending name: "
                   f"{'yes' if carried else 'NO'}), "
                   f"saved back as UTF-8: {'yes' if rewritten else 'NO'}")


class RecordingProxy:
    """A loopback HTTP proxy that records the request line of every request and answers each
    with an empty JSON object."""

    def __init__(self):
        import socketserver  # imports of these checks stay with them
        import threading
        lines = self.lines = []

        class Handler(socketserver.StreamRequestHandler):
            timeout = 30

            def handle(self):
                first = self.rfile.readline(8192).decode("latin-1").strip()
                while self.rfile.readline(8192).strip():
                    pass
                lines.append(first)
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


INTERNET_CONNECTIONS = (r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
                        r"\Connections")


def connection_settings(proxy, bypass):
    """The Internet Options' DefaultConnectionSettings value with a manual proxy: a header
    (version mark, change counter, flags: direct and proxy), then each text with its length."""
    import struct
    blob = struct.pack("<III", 0x46, 1, 0x3)
    for text in (proxy, bypass, ""):
        data = text.encode("ascii")
        blob += struct.pack("<I", len(data)) + data
    return (blob + bytes(32)).hex()


def system_proxy(wine, build_dir, out_dir):
    """A live poll under the user's proxy settings (no proxy variable set): the usage request
    for a host that does not exist goes to the loopback proxy they name."""
    import glob
    profiles = [p for p in glob.glob(os.path.join(wine.env["WINEPREFIX"], "drive_c", "users", "*"))
                if os.path.basename(p) != "Public"]
    check(profiles, "no user profile in the Wine prefix")
    claude = os.path.join(profiles[0], ".claude")
    os.makedirs(claude, exist_ok=True)
    credentials = os.path.join(claude, ".credentials.json")
    with open(credentials, "w", encoding="utf-8") as f:
        json.dump({"claudeAiOauth": {"accessToken": "stage-access-token",
                                     "refreshToken": "stage-refresh-token",
                                     "expiresAt": int((time.time() + 86400) * 1000)}}, f)
    appdata = os.path.join(out_dir, "appdata-proxy")
    shutil.rmtree(appdata, ignore_errors=True)
    os.makedirs(os.path.join(appdata, "Tolvo"))
    with open(os.path.join(appdata, "Tolvo", "config.json"), "w", encoding="utf-8") as f:
        json.dump({"poll_interval": 5, "transport": "usb", "enabled_apps": ["usage"]}, f)
    wine.set_appdata(appdata)
    proxy = RecordingProxy()
    rc, _, _ = wine.run("reg", ["add", INTERNET_CONNECTIONS, "/v", "DefaultConnectionSettings",
                                "/t", "REG_BINARY", "/d",
                                connection_settings(f"127.0.0.1:{proxy.port}", "<local>"), "/f"],
                        timeout=120, out_name="reg-add-proxy")
    check(rc == 0, "cannot write the proxy settings into the prefix")
    device = Device(wine.env["WINEPREFIX"], "com7")
    no_proxy_vars = {v: "" for v in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                     "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")}
    far = "http://tolvo-proxy-check.invalid"
    proc, out, _ = wine.start(os.path.join(build_dir, "tolvo-daemon.exe"),
                              ["--headless", "--serial", "COM7"], out_name="daemon-system-proxy",
                              env={"TOLVO_API_URL": far, "TOLVO_GITHUB_API_URL": far,
                                   **no_proxy_vars})
    want = f"POST {far}/v1/messages HTTP/1.1"
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and proc.poll() is None and want not in proxy.lines:
        device.pump(0.5)
    status = stop_gracefully(proc, 60)
    device.close()
    proxy.close()
    wine.reg_delete(INTERNET_CONNECTIONS, "DefaultConnectionSettings")
    os.unlink(credentials)
    through = want in proxy.lines
    check(through, f"the usage request did not reach the proxy of the user's settings "
                   f"(it saw {proxy.lines[:3]}; see {out})")
    check(status == 0, f"the daemon ended with status {status} after the stop request")
    figures.append(f"system proxy: the usage request went through the proxy of the user's "
                   f"settings: {'yes' if through else 'NO'}")


# 4. the window --------------------------------------------------------------------------------

class Display:
    def __init__(self, out_dir):
        self.proc = None
        for n in range(91, 130):
            if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
                continue
            self.name = f":{n}"
            self.log = open(os.path.join(out_dir, "xvfb.log"), "wb")
            self.proc = subprocess.Popen(["Xvfb", self.name, "-screen", "0", "1280x1024x24",
                                          "-nolisten", "tcp"], stdout=self.log,
                                         stderr=subprocess.STDOUT)
            if poll(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or self.proc.poll() is not None,
                    30) and self.proc.poll() is None:
                return
        raise RuntimeError("no Xvfb display could be started")

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


def settings_marker(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("github_token", "")
    except (OSError, ValueError):
        return None


def window(wine, build_dir, out_dir):
    check_exe = os.path.join(build_dir, "tests", "tolvo-window-check.exe")
    appdata = os.path.join(out_dir, "appdata-window " + NON_ASCII)
    shutil.rmtree(appdata, ignore_errors=True)
    os.makedirs(appdata)
    settings = os.path.join(appdata, "Tolvo", "config.json")
    env = {"QT_QPA_PLATFORM": "windows"}
    wine.reg_delete(RUN_KEY, "Tolvo")
    wine.reg_delete(r"HKCU\Software\Wine\Credential Manager")

    display = Display(out_dir)
    wine.restart(display.name)
    wine.set_appdata(appdata)  # after the restart: a new session sets the profile's again
    try:
        shot = os.path.join(out_dir, "window.png")
        rc, out, _ = wine.run(check_exe, ["show", win_path(shot)], timeout=180, env=env,
                              display=display.name, out_name="window-show")
        text = out.decode(errors="replace")
        print(text, end="", flush=True)
        check(rc == 0 and os.path.exists(shot), f"the window did not show (status {rc})")
        enabled = "Start with Windows, enabled" in text
        check(enabled, "\"Start with Windows\" is not enabled")

        rc, out, _ = wine.run(check_exe, ["tick", TEST_TOKEN], timeout=180, env=env,
                              display=display.name, out_name="window-tick")
        check(rc == 0, f"ticking and saving failed (status {rc})")
        after_tick, shown = wine.reg_query(RUN_KEY, "Tolvo")
        check(after_tick and "tolvo-window-check.exe" in shown,
              "no Run key value after ticking \"Start with Windows\"")
        marker = settings_marker(settings)
        check(marker is not None, f"no settings file appeared at {settings}")
        check(marker is not None and marker.startswith("keyring:"),
              f"the settings file holds no keyring: marker but {str(marker)[:9]!r}…")
        rc, out, _ = wine.run(check_exe, ["token", TEST_TOKEN], timeout=120, env=env,
                              out_name="window-token")
        in_store = rc == 0
        check(in_store, "the token is not in the Credential Manager: "
                        + out.decode(errors="replace").strip())

        rc, _, _ = wine.run(check_exe, ["untick"], timeout=180, env=env, display=display.name,
                            out_name="window-untick")
        check(rc == 0, f"unticking and saving failed (status {rc})")
        after_untick, _ = wine.reg_query(RUN_KEY, "Tolvo")
        check(not after_untick, "the Run key value stayed after unticking")
    finally:
        wine.restart()  # the desktop process must not outlive its display
        display.close()
    figures.append(f"window: screenshot {shot}; \"Start with Windows\" "
                   f"{'enabled' if enabled else 'DISABLED'}; Run key seen after ticking: "
                   f"{'yes' if after_tick else 'NO'}, gone after unticking: "
                   f"{'yes' if not after_untick else 'NO'}")
    figures.append(f"token in the Credential Manager: {'yes' if in_store else 'NO'}; settings "
                   f"marker: {str(marker).split(':')[0] if marker else 'NONE'}")


def main():
    build_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    wine = Wine(build_dir, out_dir)
    steps = [("tolvo-stats", lambda: stats_cases(wine, build_dir)),
             ("unit tests", lambda: unit_tests(wine, build_dir)),
             ("daemon", lambda: daemon_on_com_port(wine, build_dir, out_dir)),
             ("window", lambda: window(wine, build_dir, out_dir)),
             ("utf-16 settings", lambda: utf16_settings(wine, build_dir, out_dir)),
             ("system proxy", lambda: system_proxy(wine, build_dir, out_dir))]
    only = os.environ.get("TOLVO_WINDOWS_STEPS")
    for name, step in steps:
        if only and name not in only.split(","):
            continue
        started = time.monotonic()
        print(f"windows: {name}…", flush=True)
        try:
            step()
        except Exception as e:  # a step that broke is a failure, and the next step still runs
            check(False, f"{name}: {type(e).__name__}: {e}")
        print(f"windows: {name}: {time.monotonic() - started:.0f} s", flush=True)
    wine.reset_appdata()
    print("windows: figures")
    for f in figures:
        print("  " + f)
    print(f"windows: {len(failures)} checks failed; output in {out_dir}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
