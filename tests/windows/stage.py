#!/usr/bin/env python3
"""The windows stage of scripts/test.sh: the MinGW build of Tolvo run under Wine, as a user's
Windows machine would run it. scripts/windows-stage.sh builds the programs and starts Wine's
server for the private prefix; this runs the checks and prints the figures:

  1. tolvo-stats.exe on every shared log vector case, byte for byte the expected output, and once
     more from a folder whose name has letters outside ASCII;
  2. the Windows test programs (BUILD_DIR/tests/test_*.exe): tests run, skipped (with their
     reasons), failed;
  2b. tolvo-hook.exe as Claude Code runs it: a payload on standard input (status 0, nothing
     printed, the event in the spool), standard input that never ends, no Qt among its imports,
     --install twice byte-identical, --status, --uninstall giving the user's file back;
  3. tolvo-daemon.exe --demo --headless --serial COM5, COM5 being a pseudo-terminal held here as
     the desk device: the records that arrive, whole and framed as on Linux; APPDATA a folder with
     letters outside ASCII whose settings (a link to a file elsewhere, as a dotfile manager makes
     them) the daemon reads and writes through; exit status 0 after a stop request;
  3b. the log file: the daemon's standard output kept under %LOCALAPPDATA%\\Tolvo\\logs, and a
     full file moved aside as tolvo-daemon.log.1 when the next line would pass its bound;
  4. the settings window under Xvfb: a screenshot, "Start with Windows" enabled, ticking it and
     saving writes the Run key (read back with `wine reg query`), unticking removes it; a token
     saved through the window lands in the Credential Manager and the settings file holds the
     "keyring:" marker;
  5. the installer: `tolvo-<version>-setup.exe /S` into a fresh %LOCALAPPDATA%\\Programs\\Tolvo,
     the Start-menu shortcut and the Uninstall entry; the portable zip holds the same files;
     the installed daemon on COM5 as in 3; an update while it runs (the installer ends it
     first); the uninstaller, run while that daemon runs and with the Run value set, ends it
     and removes the program, the shortcut, the entry, the Run value and Tolvo's hook in Claude
     Code's settings, and keeps config.json and the token; once more with /REMOVESETTINGS, which removes the settings folder and the
     token.

  stage.py BUILD_DIR OUT_DIR        (WINEPREFIX set, its server running)

Every wait polls with a generous time-out. Exit status 1 when any check failed.
"""

import contextlib
import glob
import json
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import tty
import zipfile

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
        self.appdata = None  # the APPDATA folder set for the programs, None for the profile's

    def start(self, exe, args, env=None, display=None, out_name=None, stdin=None):
        """Starts a Windows program; its output goes to files (Wine's helper processes would keep
        a pipe open). `stdin`: a file path, subprocess.PIPE, or None for nothing. Returns
        (process, stdout path, stderr path)."""
        self.runs += 1
        name = out_name or f"run{self.runs:02d}-{os.path.basename(exe)}"
        out = os.path.join(self.out_dir, name + ".out")
        err = os.path.join(self.out_dir, name + ".err")
        run_env = dict(self.env)
        run_env.update(env or {})
        if display:
            run_env["DISPLAY"] = display
        with contextlib.ExitStack() as files:
            o = files.enter_context(open(out, "wb"))
            e = files.enter_context(open(err, "wb"))
            i = (subprocess.DEVNULL if stdin is None else
                 stdin if stdin == subprocess.PIPE else files.enter_context(open(stdin, "rb")))
            proc = subprocess.Popen(["wine", exe, *args], stdout=o, stderr=e, stdin=i,
                                    env=run_env)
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
        # The per-session APPDATA goes with the session: the new one gets the same again.
        if self.appdata:
            self.set_appdata(self.appdata)

    REG_TRIES = 3

    def reg_set(self, key, value, data):
        """A `reg add` made just after the server restarted sometimes ends at once without a
        word (nothing written, no message): it is tried again, a few times."""
        for attempt in range(self.REG_TRIES):
            if attempt:
                time.sleep(1)
            rc, _, _ = self.run("reg", ["add", key, "/v", value, "/d", data, "/f"], timeout=120,
                                out_name=f"reg-add-{self.runs}")
            if rc == 0:
                return True
        return False

    def set_appdata(self, folder):
        """Wine gives every program the profile's APPDATA, whatever the Linux environment says:
        the per-session value in the registry is what a program sees."""
        if not check(self.reg_set(r"HKCU\Volatile Environment", "APPDATA", win_path(folder)),
                     "cannot set APPDATA in the prefix"):
            raise RuntimeError("no APPDATA")
        self.appdata = folder

    def reset_appdata(self):
        self.appdata = None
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


# 2b. tolvo-hook ---------------------------------------------------------------------------------

def hook_program(wine, build_dir, out_dir):
    """tolvo-hook.exe as Claude Code runs it: the hook's JSON on standard input, status 0 and
    nothing printed, the event left in %LOCALAPPDATA%\\Tolvo\\hooks; input that never ends; then
    --install twice (the second writes nothing), --status, --uninstall (the user's file back)."""
    exe = os.path.join(build_dir, "tolvo-hook.exe")
    spool = profile("AppData", "Local", "Tolvo", "hooks")
    claude = profile(".claude")
    shutil.rmtree(spool, ignore_errors=True)
    shutil.rmtree(claude, ignore_errors=True)
    payload = os.path.join(out_dir, "hook-payload.json")
    with open(payload, "w", encoding="utf-8") as f:
        json.dump({"session_id": "s-win", "transcript_path": "C:\\t.jsonl",
                   "cwd": "C:\\Users\\ada\\src\\desk", "hook_event_name": "Notification",
                   "message": "Claude needs your permission to use Bash",
                   "title": "Claude Code", "notification_type": "permission_prompt"}, f)
    rc, out, err = wine.run(exe, [], timeout=120, stdin=payload, out_name="hook-payload")
    check(rc == 0 and out == b"" and err == b"",
          f"tolvo-hook.exe on a payload: status {rc}, printed {out[:80]!r} {err[:80]!r}")
    files = sorted(glob.glob(os.path.join(spool, "*.json")))
    event = {}
    if check(len(files) == 1, f"tolvo-hook.exe left {len(files)} spool files, not 1"):
        with open(files[0], encoding="utf-8") as f:
            event = json.load(f)
        check(event.get("kind") == "permission" and event.get("project") == "desk" and
              event.get("session") == "s-win", f"tolvo-hook.exe's spool file: {event}")
        os.unlink(files[0])

    # Standard input left open by its writer: the wait ends, and what came is taken.
    proc, out, err = wine.start(exe, [], stdin=subprocess.PIPE, out_name="hook-open-stdin")
    with open(payload, "rb") as f:
        proc.stdin.write(f.read())
    proc.stdin.flush()
    try:
        rc = proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        rc = None
    proc.stdin.close()
    check(rc == 0, f"tolvo-hook.exe with standard input left open: status {rc}")
    left = glob.glob(os.path.join(spool, "*.json"))
    check(len(left) == 1, f"tolvo-hook.exe with standard input left open left {len(left)} files")

    # No Qt: the program's imports name none of its libraries.
    imports = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True,
                             timeout=120).stdout.decode(errors="replace")
    dlls = re.findall(r"DLL Name: (\S+)", imports)
    check(dlls and not any(d.lower().startswith("qt") for d in dlls),
          f"tolvo-hook.exe imports {dlls}")

    settings = os.path.join(claude, "settings.json")
    os.makedirs(claude, exist_ok=True)
    original = ('{\n  "hooks": {\n    "Stop": [\n      {\n        "hooks": [\n          {\n'
                '            "type": "command",\n            "command": "say done"\n'
                '          }\n        ]\n      }\n    ]\n  },\n  "model": "opus"\n}\n')
    with open(settings, "w", encoding="utf-8", newline="") as f:
        f.write(original)
    results = []
    for args in (["--install"], ["--install"], ["--status"], ["--uninstall"]):
        rc, out, err = wine.run(exe, args, timeout=120, out_name="hook" + args[0].replace("-", "_"))
        with open(settings, encoding="utf-8", newline="") as f:
            results.append((rc, out.decode(errors="replace").strip(), f.read()))
    first, second, status, removed = results
    check(first[0] == 0 and "tolvo-hook.exe" in first[2] and '"say done"' in first[2],
          f"tolvo-hook.exe --install: status {first[0]}, {first[1]!r}")
    check(second[0] == 0 and second[2] == first[2],
          f"tolvo-hook.exe --install again: status {second[0]}, file changed: {second[2] != first[2]}")
    check(status[0] == 0 and "in place" in status[1],
          f"tolvo-hook.exe --status: status {status[0]}, {status[1]!r}")
    check(removed[0] == 0 and removed[2] == original,
          f"tolvo-hook.exe --uninstall: status {removed[0]}, file back as it was: "
          f"{removed[2] == original}")
    command = ""
    try:
        command = json.loads(first[2])["hooks"]["Notification"][0]["hooks"][0]["command"]
    except (ValueError, KeyError, IndexError, TypeError):
        pass
    # The command as a shell runs it: cmd, reading it from a batch file (an argument would reach
    # it with Wine's own quoting added), the payload on standard input.
    shutil.rmtree(spool, ignore_errors=True)
    batch = os.path.join(out_dir, "hook-command.cmd")
    with open(batch, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("@" + command + "\n")
    rc, out, err = wine.run("cmd", ["/c", win_path(batch)], timeout=120, stdin=payload,
                            out_name="hook-through-cmd")
    through_cmd = len(glob.glob(os.path.join(spool, "*.json")))
    check(rc == 0 and through_cmd == 1,
          f"cmd /c {command}: status {rc}, {through_cmd} spool files, {err[:120]!r}")
    shutil.rmtree(spool, ignore_errors=True)
    shutil.rmtree(claude, ignore_errors=True)
    figures.append(f"tolvo-hook.exe: event {event.get('kind')} of {event.get('project')!r} in the "
                   f"spool; imports {', '.join(dlls)}; --install wrote {command!r} (run by cmd: "
                   f"{'yes' if through_cmd == 1 else 'NO'}), a second "
                   f"--install {'nothing' if second[2] == first[2] else 'CHANGED THE FILE'}")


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


def stop_gui_program(wine, proc, image, timeout):
    """A stop for a program of the GUI subsystem, as Windows sends one: taskkill without /F
    closes its top-level windows (it has no console whose Ctrl-C would reach it)."""
    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        wine.run("taskkill", ["/im", image], timeout=60, out_name=f"taskkill-{wine.runs}")
        poll(lambda: proc.poll() is not None, 5)
    if proc.poll() is None:
        proc.kill()
        proc.wait()
        return None
    return proc.returncode


@contextlib.contextmanager
def on_a_display(wine):
    """An Xvfb display for a run of the daemon, a GUI program even when headless: its stop is a
    close of its windows, and Wine makes windows only where there is a display (Windows always
    has its desktop). Yields the display's name."""
    display = Display(wine.out_dir)
    try:
        wine.restart(display.name)
        yield display.name
    finally:
        wine.restart()  # the desktop process must not outlive its display
        display.close()


def records_on_com5(wine, exe, out_name, want=3):
    """Runs `exe --demo --headless --serial COM5`, COM5 being a pseudo-terminal held here as the
    device, until `want` records arrived (or 120 s passed), asks it to stop and checks what
    arrived: whole records framed as on Linux, and exit status 0. Returns (records, whole ones,
    exit status)."""
    device = Device(wine.env["WINEPREFIX"], "com5")
    try:
        with on_a_display(wine) as display:
            proc, out, _ = wine.start(exe, ["--demo", "--headless", "--serial", "COM5"],
                                      display=display, out_name=out_name)
            deadline = time.monotonic() + 120
            while (len(device.records) < want and time.monotonic() < deadline
                   and proc.poll() is None):
                device.pump(0.5)
            status = stop_gui_program(wine, proc, os.path.basename(exe), 60)
            device.pump(0.2)
    finally:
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
    return device.records, whole, status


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
    records, whole, status = records_on_com5(wine, os.path.join(build_dir, "tolvo-daemon.exe"),
                                             "daemon-headless")
    check(os.path.exists(os.path.join(settings_dir, "tolvo-daemon.lock")),
          "no lock file in the APPDATA folder with letters outside ASCII")
    stays_link = os.path.islink(link)
    with open(real, encoding="utf-8") as f:
        renamed = json.load(f).get("device_name") == "Desk Two"
    check(stays_link, "the linked settings file was replaced by a file of its own")
    check(renamed, "the device's new name was not written through the settings link")
    figures.append(f"daemon on COM5: {len(records)} records received, {whole} whole; "
                   f"exit status {status}; settings read from and written through a link in "
                   f"'{os.path.basename(appdata)}': {'yes' if stays_link and renamed else 'NO'}")


# 3b. the log file ----------------------------------------------------------------------------

LOG_FILE_BOUND = 1024 * 1024  # LOG_FILE_MAX_BYTES of src/platform_base/log_file.h


def prefix_path(wine, path):
    """The Linux path of a Windows path the daemon printed (C:\\… in the prefix, Z:\\… for /)."""
    drive, rest = path[0].lower(), path[2:].replace("\\", "/").lstrip("/")
    if drive == "z":
        return "/" + rest
    drive_dir = "drive_c" if drive == "c" else f"dosdevices/{drive}:"
    return os.path.join(wine.env["WINEPREFIX"], drive_dir, rest)


def log_file(wine, build_dir, out_dir):
    """The daemon's log file where a Windows user finds it: the profile's own LOCALAPPDATA. The
    file there is filled to just short of its bound first, so the daemon's first line moves it
    aside."""
    exe = os.path.join(build_dir, "tolvo-daemon.exe")
    appdata = os.path.join(out_dir, "appdata-log")
    shutil.rmtree(appdata, ignore_errors=True)
    os.makedirs(os.path.join(appdata, "Tolvo"))
    wine.set_appdata(appdata)
    rc, help_out, _ = wine.run(exe, ["--help"], timeout=120, out_name="daemon-help")
    m = re.search(rb"kept in\r?\n  (\S.*?)\r?\n", help_out)
    if not check(rc == 0 and m, "--help names no log file"):
        return
    shown = m.group(1).decode("utf-8", errors="replace")
    path = prefix_path(wine, shown)
    folder = os.path.dirname(path)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    earlier = b"o" * (LOG_FILE_BOUND - 20)  # the daemon's first line is longer than the rest
    with open(path, "wb") as f:
        f.write(earlier)

    device = Device(wine.env["WINEPREFIX"], "com5")
    try:
        with on_a_display(wine) as display:
            proc, out, _ = wine.start(exe, ["--demo", "--headless", "--serial", "COM5"],
                                      display=display, out_name="daemon-log-file")
            deadline = time.monotonic() + 120
            while not device.records and time.monotonic() < deadline and proc.poll() is None:
                device.pump(0.5)
            status = stop_gui_program(wine, proc, "tolvo-daemon.exe", 60)
    finally:
        device.close()
    with open(out, "rb") as f:
        stdout_lines = f.read().replace(b"\r\n", b"\n").splitlines()
    try:
        with open(path, "rb") as f:
            logged = f.read()
    except OSError:
        logged = None
    try:
        with open(path + ".1", "rb") as f:
            moved = f.read() == earlier
    except OSError:
        moved = False
    same = logged is not None and logged.splitlines() == stdout_lines and bool(stdout_lines)
    check(status == 0, f"the daemon ended with status {status} after the stop request")
    check(logged is not None, f"no log file at {shown} ({path})")
    check(logged is None or b"\r\n" not in logged, "the log file has CR LF line ends")
    check(same, f"the log file does not hold the lines of standard output (see {out})")
    check(moved, "the full log file was not moved aside as tolvo-daemon.log.1")
    check(any(b"Log file: " + shown.encode() in line for line in stdout_lines),
          "the daemon's start-up lines do not name the log file --help names")
    figures.append(f"log file: {shown}; {len(stdout_lines)} lines as on standard output: "
                   f"{'yes' if same else 'NO'}; moved aside at {LOG_FILE_BOUND // 1024} KiB: "
                   f"{'yes' if moved else 'NO'}")


# 3c. settings in UTF-16, and the user's proxy settings -----------------------------------------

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

    def saved_as_utf8():
        try:
            with open(path, "rb") as f:
                return json.loads(f.read().decode("utf-8")).get("device_name") == name
        except (OSError, ValueError):
            return False

    try:
        with on_a_display(wine) as display:
            proc, out, _ = wine.start(os.path.join(build_dir, "tolvo-daemon.exe"),
                                      ["--demo", "--headless", "--serial", "COM6"],
                                      display=display, out_name="daemon-utf16-settings")
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and proc.poll() is None and not saved_as_utf8():
                device.pump(0.5)
            status = stop_gui_program(wine, proc, "tolvo-daemon.exe", 60)
    finally:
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
    device = Device(wine.env["WINEPREFIX"], "com7")
    no_proxy_vars = {v: "" for v in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                     "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")}
    far = "http://tolvo-proxy-check.invalid"
    want = f"POST {far}/v1/messages HTTP/1.1"
    try:
        with on_a_display(wine) as display:
            rc, _, _ = wine.run("reg", ["add", INTERNET_CONNECTIONS, "/v",
                                        "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
                                        connection_settings(f"127.0.0.1:{proxy.port}", "<local>"),
                                        "/f"], timeout=120, out_name="reg-add-proxy")
            check(rc == 0, "cannot write the proxy settings into the prefix")
            proc, out, _ = wine.start(os.path.join(build_dir, "tolvo-daemon.exe"),
                                      ["--headless", "--serial", "COM7"], display=display,
                                      out_name="daemon-system-proxy",
                                      env={"TOLVO_API_URL": far, "TOLVO_GITHUB_API_URL": far,
                                           **no_proxy_vars})
            deadline = time.monotonic() + 120
            while (time.monotonic() < deadline and proc.poll() is None
                   and want not in proxy.lines):
                device.pump(0.5)
            status = stop_gui_program(wine, proc, "tolvo-daemon.exe", 60)
    finally:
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


def icon_check(shown):
    """The window check's word on the icon file: every size of it read through Qt's .ico
    plugin, deployed beside the program."""
    m = re.search(r"^icon file: (\d+) sizes readable", shown, re.M)
    check(m and int(m.group(1)) == len(ICON_SIZES),
          f"the icon file read through Qt: {m.group(1) if m else 'no word'} sizes, "
          f"not {len(ICON_SIZES)} (is imageformats/qico.dll deployed?)")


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
        icon_check(text)

        rc, out, _ = wine.run(check_exe, ["tick", TEST_TOKEN], timeout=180, env=env,
                              display=display.name, out_name="window-tick")
        check(rc == 0, f"ticking and saving failed (status {rc})")
        after_tick, shown = wine.reg_query(RUN_KEY, "Tolvo")
        check(after_tick and "tolvo-window-check.exe" in shown,
              "no Run key value after ticking \"Start with Windows\"")
        # The login start: the program's path in quotes (it may hold spaces), started hidden.
        check(re.search(r'REG_SZ\s+"[^"]*\\tolvo-window-check\.exe" --minimized\s*$', shown,
                        re.MULTILINE) is not None,
              f"the Run value is not the quoted path and --minimized: {shown.strip()!r}")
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


# 5. the installer -----------------------------------------------------------------------------

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolvo"
# What "Apps & features" shows of the entry, and how it removes the program.
UNINSTALL_VALUES = ("DisplayName", "DisplayVersion", "Publisher", "DisplayIcon", "EstimatedSize",
                    "UninstallString")
SHIPPED = ("tolvo-daemon.exe", "tolvo-stats.exe", "tolvo-hook.exe", "uninstall.exe", "Qt6Core.dll",
           os.path.join("platforms", "qwindows.dll"))


def profile(*parts):
    """A folder of the prefix's user profile (C:\\users\\USER), as a Linux path."""
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", "users",
                        os.environ.get("USER", "root"), *parts)


def reg_values(wine, key):
    """The values of a registry key as `reg query` lists them: {name: data}, or None when the key
    is missing."""
    rc, out, _ = wine.run("reg", ["query", key], timeout=120, out_name=f"reg-query-{wine.runs}")
    if rc != 0:
        return None
    values = {}
    for line in out.decode(errors="replace").splitlines():
        if m := re.match(r"^\s+(\S+)\s+REG_\w+\s+(.*)$", line):
            values[m.group(1)] = m.group(2).strip()
    return values


def token_stored(wine, build_dir):
    rc, _, _ = wine.run(os.path.join(build_dir, "tests", "tolvo-window-check.exe"),
                        ["token", TEST_TOKEN], timeout=120, out_name=f"token-{wine.runs}")
    return rc == 0


def install(wine, setup, folder, shortcut, fresh=True):
    """`setup /S` into the default folder, made fresh first unless this is an update over an
    installed Tolvo; checks the files, the shortcut and the Uninstall entry. True when all are
    there."""
    if fresh:
        shutil.rmtree(folder, ignore_errors=True)
        if os.path.exists(shortcut):
            os.unlink(shortcut)
        wine.reg_delete(UNINSTALL_KEY)
    rc, _, _ = wine.run(setup, ["/S"], timeout=300, out_name=f"setup-{wine.runs}")
    ok = check(rc == 0, f"{os.path.basename(setup)} /S ended with status {rc}")
    missing = [f for f in SHIPPED if not os.path.isfile(os.path.join(folder, f))]
    ok &= check(not missing, f"not installed into {folder}: {', '.join(missing)}")
    try:
        with open(shortcut, "rb") as f:
            link = f.read(65536)
    except OSError:
        link = b""
    ok &= check(b"tolvo-daemon.exe" in link or "tolvo-daemon.exe".encode("utf-16-le") in link,
                f"no Start-menu shortcut to tolvo-daemon.exe at {shortcut}")
    values = reg_values(wine, UNINSTALL_KEY) or {}
    absent = [v for v in UNINSTALL_VALUES if not values.get(v)]
    ok &= check(not absent, f"the Uninstall entry lacks {', '.join(absent)}: {values}")
    ok &= check(values.get("DisplayName") == "Tolvo" and
                values.get("DisplayVersion") == project_version() and
                "tolvo-daemon.exe" in values.get("DisplayIcon", "") and
                "uninstall.exe" in values.get("UninstallString", ""),
                f"the Uninstall entry names another program or version: {values}")
    # The size "Apps & features" shows, in KiB: the installed files', within a tenth.
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)
    try:
        shown = int(values.get("EstimatedSize", "0"), 16) * 1024
    except ValueError:
        shown = 0
    ok &= check(abs(shown - size) <= size / 10,
                f"the Uninstall entry's size is {shown} bytes, the installed files {size}")
    return ok


def uninstall(wine, folder, args):
    """Runs the installed uninstaller as "Apps & features" does. It copies itself away and
    returns at once, the copy doing the work: done when the folder and the entry are gone."""
    rc, _, _ = wine.run(os.path.join(folder, "uninstall.exe"), args, timeout=120,
                        out_name=f"uninstall-{wine.runs}")
    check(rc == 0, f"uninstall.exe {' '.join(args)} ended with status {rc}")
    poll(lambda: not os.path.exists(folder), 120, step=0.5)
    return reg_values(wine, UNINSTALL_KEY) is None


@contextlib.contextmanager
def running_daemon(wine, exe, out_name):
    """The daemon at `exe` on COM5, once it has sent a record; ended at the end if it still
    runs."""
    device = Device(wine.env["WINEPREFIX"], "com5")
    proc, out, _ = wine.start(exe, ["--demo", "--headless", "--serial", "COM5"],
                              out_name=out_name)
    try:
        deadline = time.monotonic() + 120
        while not device.records and time.monotonic() < deadline and proc.poll() is None:
            device.pump(0.5)
        check(device.records, f"the installed daemon sent no record (see {out})")
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        device.close()


def installer(wine, build_dir, out_dir):
    setup = os.path.join(build_dir, f"tolvo-{project_version()}-setup.exe")
    if not check(os.path.isfile(setup), f"no installer at {setup}"):
        return
    # Per user: the manifest asks for no more rights than the user has, so Windows starts it
    # without an administrator prompt (Wine asks for none whatever the manifest says).
    with open(setup, "rb") as f:
        level = re.search(rb'requestedExecutionLevel\s+level="(\w+)"', f.read(1 << 20))
    check(level and level.group(1) == b"asInvoker",
          f"the installer asks for {level.group(1).decode() if level else 'no'} execution level, "
          "not asInvoker")
    appdata = os.path.join(out_dir, "appdata-installer")
    settings = os.path.join(appdata, "Tolvo", "config.json")
    shutil.rmtree(appdata, ignore_errors=True)
    os.makedirs(os.path.dirname(settings))
    with open(settings, "w", encoding="utf-8") as f:
        json.dump({"poll_interval": 5, "transport": "usb"}, f)
    wine.set_appdata(appdata)
    # Wine would mirror the Start-menu shortcut into this machine's own desktop menus.
    overrides = wine.env.get("WINEDLLOVERRIDES", "")
    wine.env["WINEDLLOVERRIDES"] = overrides + ";winemenubuilder.exe=d"
    try:
        installed_and_removed(wine, build_dir, setup, settings)
    finally:
        wine.env["WINEDLLOVERRIDES"] = overrides


def installed_and_removed(wine, build_dir, setup, settings):
    folder = profile("AppData", "Local", "Programs", "Tolvo")
    shortcut = profile("AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                       "Tolvo.lnk")
    with open(settings, "rb") as f:
        saved = f.read()
    token_before = token_stored(wine, build_dir)  # the window step stores one

    installed = install(wine, setup, folder, shortcut)
    zipped = os.path.join(build_dir, f"tolvo-{project_version()}-portable.zip")
    with zipfile.ZipFile(zipped) as z:
        in_zip = {n for n in z.namelist() if not n.endswith("/")}
    in_folder = {"Tolvo/" + os.path.relpath(os.path.join(d, f), folder).replace(os.sep, "/")
                 for d, _, fs in os.walk(folder) for f in fs} - {"Tolvo/uninstall.exe"}
    check(in_zip == in_folder, f"the portable zip and the installed folder differ: only in the "
                               f"zip {sorted(in_zip - in_folder)}, only installed "
                               f"{sorted(in_folder - in_zip)}")
    exe = os.path.join(folder, "tolvo-daemon.exe")
    records, whole, status = records_on_com5(wine, exe, "installed-daemon")
    ran = len(records) >= 3 and whole == len(records) and status == 0

    # Updated while Tolvo runs: the installer ends it before it replaces the files.
    with running_daemon(wine, exe, "daemon-during-update") as proc:
        updated = install(wine, setup, folder, shortcut, fresh=False)
        updated &= check(poll(lambda: proc.poll() is not None, 60),
                         "Tolvo still runs after the update")
    # Uninstalled while Tolvo runs and starts at login, with its hook in Claude Code's settings:
    # the uninstaller ends it and removes the Run value and the hook's entries with the rest.
    claude = profile(".claude", "settings.json")
    shutil.rmtree(os.path.dirname(claude), ignore_errors=True)
    rc, _, _ = wine.run(os.path.join(folder, "tolvo-hook.exe"), ["--install"], timeout=120,
                        out_name="installed-hook-install")
    hooked = rc == 0 and os.path.exists(claude)
    check(hooked, f"the installed tolvo-hook.exe --install: status {rc}")
    with running_daemon(wine, exe, "daemon-during-uninstall") as proc:
        wine.reg_set(RUN_KEY, "Tolvo", f'"{win_path(exe)}"')
        key_gone = uninstall(wine, folder, ["/S"])
        ended = poll(lambda: proc.poll() is not None, 60)
    try:
        with open(claude, encoding="utf-8") as f:
            unhooked = "tolvo-hook" not in f.read()
    except OSError:
        unhooked = False
    check(unhooked, "Tolvo's hook stayed in Claude Code's settings after the uninstall")
    shutil.rmtree(os.path.dirname(claude), ignore_errors=True)
    check(ended, "Tolvo still runs after the uninstaller ended")
    check(not os.path.exists(folder), f"the program folder stayed: {folder}")
    check(not os.path.exists(shortcut), "the Start-menu shortcut stayed")
    check(key_gone, "the Uninstall entry stayed")
    run_value, _ = wine.reg_query(RUN_KEY, "Tolvo")
    check(not run_value, "the Run value stayed")
    try:
        with open(settings, "rb") as f:
            kept = f.read() == saved
    except OSError:
        kept = False
    check(kept, f"the settings file was removed or changed: {settings}")
    token_kept = not token_before or token_stored(wine, build_dir)
    check(token_kept, "the stored token was removed without \"Remove my settings\"")
    removed = (ended and not os.path.exists(folder) and not os.path.exists(shortcut) and key_gone
               and not run_value and unhooked)
    figures.append(f"installer: {'installed' if installed and updated else 'NOT INSTALLED'}, "
                   f"{'ran' if ran else 'DID NOT RUN'}, "
                   f"{'uninstalled, its hook with it' if removed else 'NOT UNINSTALLED'} "
                   f"({'settings kept' if kept and token_kept else 'SETTINGS LOST'})")
    figures.append(f"installer: {os.path.basename(setup)}, {os.path.getsize(setup)} bytes "
                   f"({os.path.getsize(setup) / 2**20:.1f} MiB); portable zip "
                   f"{os.path.getsize(zipped) / 2**20:.1f} MiB")

    # Once more with "Remove my settings" ticked: the settings folder and the token go too.
    install(wine, setup, folder, shortcut)
    uninstall(wine, folder, ["/S", "/REMOVESETTINGS"])
    settings_gone = poll(lambda: not os.path.exists(os.path.dirname(settings)), 60)
    check(settings_gone, "the settings folder stayed although \"Remove my settings\" was ticked")
    token_gone = not token_stored(wine, build_dir)
    check(token_gone, "the stored token stayed although \"Remove my settings\" was ticked")
    figures.append(f"installer: with \"Remove my settings\": settings folder "
                   f"{'removed' if settings_gone else 'KEPT'}, token "
                   f"{('removed' if token_gone else 'KEPT') if token_before else 'none stored'}")


# 6. the programs as Windows shows them ------------------------------------------------------

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ICON_SIZES = [16, 20, 24, 32, 40, 48, 64, 256]
PE_RESOURCE_CAP = 16 << 20  # no resource section of ours comes near it
PE_DEPTH_CAP = 8


def project_version():
    """The version the programs and the installer carry: the project's own."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*tolvo\s+VERSION\s+([0-9.]+)", f.read())
    return m.group(1) if m else None


def subsystem(build_dir, exe):
    """What `objdump -p` says of a program's subsystem: "Windows GUI", "Windows CUI", …"""
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", os.path.join(build_dir, exe)],
                         capture_output=True, timeout=120).stdout.decode(errors="replace")
    m = re.search(r"^Subsystem\s+\S+\s+\((.*)\)$", out, re.M)
    return m.group(1) if m else None


def pe_resources(path):
    """The resources of a PE file: {(type, name): bytes} for the first language of each, read
    from its resource section (the table of the optional header's data directory 2)."""
    with open(path, "rb") as f:
        data = f.read(64 << 20)
    u16 = lambda o: int.from_bytes(data[o:o + 2], "little")
    u32 = lambda o: int.from_bytes(data[o:o + 4], "little")
    pe = u32(0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, opt_size = u16(pe + 6), u16(pe + 20)
    opt = pe + 24
    dirs = opt + (112 if u16(opt) == 0x20B else 96)
    rsrc_rva, rsrc_size = u32(dirs + 2 * 8), u32(dirs + 2 * 8 + 4)
    if not rsrc_rva or rsrc_size > PE_RESOURCE_CAP:
        return {}
    table = opt + opt_size

    def offset(rva):
        for i in range(sections):
            s = table + 40 * i
            vsize, va, raw = u32(s + 8), u32(s + 12), u32(s + 20)
            if va <= rva < va + max(vsize, u32(s + 16)):
                return raw + rva - va
        raise ValueError(f"address {rva:#x} in no section")

    base = offset(rsrc_rva)
    found = {}

    def walk(at, path, depth):
        if depth > PE_DEPTH_CAP:
            raise ValueError("resource tables nested too deep")
        entries = u16(base + at + 12) + u16(base + at + 14)
        for i in range(entries):
            e = base + at + 16 + 8 * i
            name, target = u32(e), u32(e + 4)
            if name & 0x80000000:
                o = base + (name & 0x7FFFFFFF)
                key = data[o + 2:o + 2 + 2 * u16(o)].decode("utf-16-le")
            else:
                key = name
            if target & 0x80000000:
                walk(target & 0x7FFFFFFF, path + [key], depth + 1)
            elif len(path) == 2 and tuple(path) not in found:
                o = offset(u32(base + target))
                found[tuple(path)] = data[o:o + u32(base + target + 4)]

    walk(0, [], 0)
    return found


def version_strings(blob):
    """The StringFileInfo values of a VS_VERSIONINFO resource."""
    out = {}

    def node(at, end, depth):
        if depth > PE_DEPTH_CAP:
            raise ValueError("version information nested too deep")
        length = int.from_bytes(blob[at:at + 2], "little")
        value_len = int.from_bytes(blob[at + 2:at + 4], "little")
        text = int.from_bytes(blob[at + 4:at + 6], "little")
        key_end = at + 6
        while key_end + 1 < end and blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = blob[at + 6:key_end].decode("utf-16-le")
        value = (key_end + 2 + 3) & ~3
        if text and value_len and depth == 3:
            out[key] = blob[value:value + 2 * value_len].decode("utf-16-le").rstrip("\0")
        child = (value + (2 * value_len if text else value_len) + 3) & ~3
        stop = min(at + length, end)
        while 0 < length and child + 6 <= stop:
            child = node(child, stop, depth + 1)
        return (at + max(length, 6) + 3) & ~3

    node(0, len(blob), 0)
    return out


def icon_sizes(group):
    """The sizes of the pictures of a RT_GROUP_ICON resource (a width of 0 means 256)."""
    count = int.from_bytes(group[4:6], "little")
    return sorted(group[6 + 14 * i] or 256 for i in range(min(count, 64)))


def res_types(blob):
    """The resource types of a compiled .res file (what MSVC's rc writes), by number."""
    types, at = [], 0
    while at + 8 <= len(blob) and len(types) < 4096:
        size = int.from_bytes(blob[at:at + 4], "little")
        header = int.from_bytes(blob[at + 4:at + 8], "little")
        if header < 8:
            break
        if blob[at + 8:at + 10] == b"\xff\xff":
            types.append(int.from_bytes(blob[at + 10:at + 12], "little"))
        at = (at + header + size + 3) & ~3
    return types


def rc_compiles(build_dir, exe):
    """Whether the program's resource script compiles with LLVM's rc, which reads MSVC's rc
    syntax: (compiled, resource types) or (None, []) where llvm-rc is missing."""
    tool = shutil.which("llvm-rc") or shutil.which("llvm-rc-14")
    name = exe[:-4]
    folder = {"tolvo-daemon": os.path.join(build_dir, "src"), "tolvo-stats": build_dir,
              "tolvo-hook": build_dir}[name]
    script = os.path.join(folder, "resources", name, name + ".rc")
    if not tool:
        return None, []
    out = os.path.join(tempfile.mkdtemp(prefix="tolvo-rc-"), name + ".res")
    # "--" ends the options: rc reads options with a slash, so a script path such as
    # "/check/…" would otherwise be read as the code-page option "/c".
    r = subprocess.run([tool, "/I", "/usr/share/mingw-w64/include", "/FO", out, "--", script],
                       capture_output=True, timeout=120)
    if r.returncode != 0 or not os.path.exists(out):
        print(r.stderr.decode(errors="replace"), flush=True)
        return False, []
    with open(out, "rb") as f:
        types = res_types(f.read(PE_RESOURCE_CAP))
    shutil.rmtree(os.path.dirname(out), ignore_errors=True)
    return True, types


def program_resources(build_dir):
    version = project_version()
    kinds = {}
    for exe, want in (("tolvo-daemon.exe", "Windows GUI"), ("tolvo-stats.exe", "Windows CUI"),
                      ("tolvo-hook.exe", "Windows CUI")):
        kind = subsystem(build_dir, exe)
        kinds[exe] = kind
        check(kind == want, f"{exe}: subsystem {kind}, not {want}")
        res = pe_resources(os.path.join(build_dir, exe))
        groups = [v for (t, _), v in res.items() if t == RT_GROUP_ICON]
        sizes = icon_sizes(groups[0]) if groups else []
        check(sizes == ICON_SIZES, f"{exe}: icon sizes {sizes}, not {ICON_SIZES}")
        check(sum(1 for t, _ in res if t == RT_ICON) == len(sizes),
              f"{exe}: the icon's pictures are not all there")
        strings = version_strings(next((v for (t, _), v in res.items() if t == RT_VERSION), b""))
        for key, value in (("ProductName", "Tolvo"), ("FileVersion", version),
                           ("ProductVersion", version), ("OriginalFilename", exe)):
            check(strings.get(key) == value,
                  f"{exe}: version resource {key} is {strings.get(key)!r}, not {value!r}")
        for key in ("CompanyName", "FileDescription"):
            check(strings.get(key), f"{exe}: version resource without {key}")
        manifest = next((v for (t, _), v in res.items() if t == RT_MANIFEST), b"").decode(
            "utf-8", errors="replace")
        for what in ("PerMonitorV2", "<longPathAware", ">UTF-8</activeCodePage>",
                     "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"):
            check(what in manifest, f"{exe}: the manifest lacks {what}")
        compiled, types = rc_compiles(build_dir, exe)
        if compiled is not None:
            check(compiled and {RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST} <= set(types),
                  f"{exe}: its resource script does not compile in MSVC's rc syntax (llvm-rc)")
        figures.append(f"{exe}: icon of {len(sizes)} sizes ({', '.join(map(str, sizes))} px); "
                       f"version {strings.get('FileVersion')} \"{strings.get('ProductName')}\", "
                       f"\"{strings.get('FileDescription')}\" by {strings.get('CompanyName')}; "
                       f"manifest {len(manifest)} bytes; the script compiles with llvm-rc (MSVC's syntax): "
                       f"{'yes' if compiled else 'NOT AVAILABLE' if compiled is None else 'NO'}")
    for plugin in ("imageformats/qico.dll", "platforms/qwindows.dll",
                   "styles/qwindowsvistastyle.dll"):
        check(os.path.exists(os.path.join(build_dir, plugin)), f"{plugin} is not beside the programs")
    gui = kinds["tolvo-daemon.exe"] == "Windows GUI"
    figures.insert(0, f"subsystem: {'GUI' if gui else kinds['tolvo-daemon.exe']} "
                      f"(tolvo-daemon.exe; tolvo-stats.exe: "
                      f"{'console' if kinds['tolvo-stats.exe'] == 'Windows CUI' else kinds['tolvo-stats.exe']})")


# 6. what the programs show in a console ------------------------------------------------------

def console_text(wine, build_dir, name, args, display):
    """Runs tests/tolvo-console-check on `args`: (status, code page after, the console's lines)."""
    out = os.path.join(wine.out_dir, f"console-{name}.txt")
    if os.path.exists(out):
        os.unlink(out)
    rc, _, err = wine.run(os.path.join(build_dir, "tests", "tolvo-console-check.exe"),
                          [win_path(out), *args], timeout=300, display=display,
                          out_name=f"console-check-{name}")
    if not check(rc == 0 and os.path.exists(out),
                 f"console check {name}: status {rc}: {err.decode(errors='replace').strip()}"):
        return None, None, []
    with open(out, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    m = re.match(r"status (\d+), code page (\d+)$", lines[0] if lines else "")
    if not check(m, f"console check {name}: no status line in {out}"):
        return None, None, []
    return int(m.group(1)), int(m.group(2)), lines[1:]


def console_output(wine, build_dir, out_dir):
    """tolvo-stats.exe and the GUI daemon writing to the console of the program that started
    them, as cmd would: what the console shows, read back as characters, is the UTF-8 the
    programs meant, and the console keeps its own code page (437) afterwards. Consoles need a
    display under Wine. Wine hands a GUI program started from a console program that console's
    streams, where Windows hands it none: the daemon's attach to its parent's console is Windows'
    own to check."""
    display = Display(out_dir)
    wine.restart(display.name)
    results = []
    try:
        empty = os.path.join(out_dir, "console-logs " + NON_ASCII)
        shutil.rmtree(empty, ignore_errors=True)
        os.makedirs(empty)
        stats = os.path.join(build_dir, "tolvo-stats.exe")
        daemon = os.path.join(build_dir, "tolvo-daemon.exe")
        report = ["daily", "--dir", win_path(empty)]
        rc, redirected, _ = wine.run(stats, report, timeout=120, out_name="stats-daily-redirected")
        check(rc == 0 and "─".encode() in redirected,
              f"tolvo-stats daily to a file: status {rc}, {redirected[:80]!r}")
        want = redirected.decode("utf-8", errors="replace").splitlines()
        cases = [
            ("stats", [stats, *report], 0, want),
            ("daemon-version", [daemon, "--version"], 0,
             [f"Tolvo daemon {project_version()}"]),
            ("daemon-error", [daemon, "--bogus-\u00e9"], 2,
             ["tolvo-daemon: error: unrecognized arguments: --bogus-\u00e9"]),
            ("daemon-headless", ["--until", "Reconnecting", daemon, "--demo",
                                 "--headless", "--serial", "COM9"], 0,
             ["DEMO MODE \u2014 sending fake data"]),
        ]
        for name, args, want_status, want_lines in cases:
            status, code_page, lines = console_text(wine, build_dir, name, args, display.name)
            # A console wraps long lines at its width: compare the text with the line ends out.
            shown = "".join(lines)
            missing = [w for w in want_lines if w and w not in shown]
            ok = check(status == want_status and not missing,
                       f"console {name}: status {status}, not {want_status}; not shown: "
                       f"{missing[:2]!r}; shown: {lines[:4]!r}")
            ok &= check(code_page == 437, f"console {name}: code page {code_page} left behind")
            results.append(f"{name} {'right' if ok else 'WRONG'}")
        rc, again, _ = wine.run(daemon, ["--version"], timeout=120, out_name="daemon-version")
        check(rc == 0 and again.strip() == f"Tolvo daemon {project_version()}".encode(),
              f"tolvo-daemon --version to a file: status {rc}, {again[:80]!r}")
        results.append(f"daemon --version to a file {'right' if rc == 0 else 'WRONG'}")
    finally:
        wine.restart()
        display.close()
    figures.append("console (UTF-8 read back as characters, code page 437 kept): "
                   + ", ".join(results))


# 7. the daemon's own window ------------------------------------------------------------------

STYLE_BACKGROUND = "#15110D"  # BG_DARK, the window background of the application style sheet


def x_tool(display, args, timeout=60):
    env = dict(os.environ, DISPLAY=display)
    return subprocess.run(args, env=env, capture_output=True, timeout=timeout)


def window_geometry(display, title):
    r = x_tool(display, ["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"])
    ids = r.stdout.split()
    if not ids:
        return None
    r = x_tool(display, ["xdotool", "getwindowgeometry", "--shell", ids[-1].decode()])
    g = dict(line.split("=", 1) for line in r.stdout.decode().split() if "=" in line)
    try:
        return tuple(int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    except (KeyError, ValueError):
        return None


def background_share(shot, geometry):
    """The share of the window's pixels in the style sheet's background colour."""
    x, y, w, h = geometry
    r = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-format", "%c",
                        "histogram:info:-"], capture_output=True, timeout=120)
    total = same = 0
    for line in r.stdout.decode(errors="replace").splitlines():
        m = re.match(r"\s*(\d+):.*(#[0-9A-Fa-f]{6})", line)
        if m:
            total += int(m.group(1))
            same += int(m.group(1)) if m.group(2).upper() == STYLE_BACKGROUND else 0
    return same / total if total else 0.0


def daemon_window(wine, build_dir, out_dir):
    """tolvo-daemon.exe itself, windowed (--demo, on a COM port nobody holds): its window
    appears with the application style sheet on it, and a picture of the screen is kept."""
    appdata = os.path.join(out_dir, "appdata-daemon-window")
    shutil.rmtree(appdata, ignore_errors=True)
    os.makedirs(appdata)
    shot = os.path.join(out_dir, "daemon-window.png")
    display = Display(out_dir)
    wine.restart(display.name)
    wine.set_appdata(appdata)
    proc = None
    share, geometry, dpi_complaint = 0.0, None, None
    try:
        proc, out, err = wine.start(os.path.join(build_dir, "tolvo-daemon.exe"),
                                    ["--demo", "--serial", "COM9"], display=display.name,
                                    out_name="daemon-window")

        def styled():
            nonlocal share, geometry
            geometry = window_geometry(display.name, "Tolvo")
            if not geometry or proc.poll() is not None:
                return proc.poll() is not None
            x_tool(display.name, ["import", "-window", "root", shot], timeout=120)
            share = background_share(shot, geometry) if os.path.exists(shot) else 0.0
            return share > 0.3

        poll(styled, 180, step=2)
        check(proc.poll() is None, f"the daemon ended with status {proc.poll()} (see {err})")
        check(geometry, "the daemon's window did not appear")
        check(share > 0.3, f"the daemon's window shows its style sheet's background on "
                           f"{share:.0%} of it (see {shot})")
        status = stop_gui_program(wine, proc, "tolvo-daemon.exe", 60)
        check(status == 0, f"the windowed daemon ended with status {status} after a stop")
        with open(err, "rb") as f:
            dpi_complaint = b"SetProcessDpiAwarenessContext" in f.read()
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        wine.restart()
        display.close()
    figures.append(f"daemon window: screenshot {shot}; style sheet background on {share:.0%} of "
                   f"the window {geometry[2] if geometry else 0}x{geometry[3] if geometry else 0}; "
                   f"Qt's DPI complaint: {'yes' if dpi_complaint else 'none'}")


def main():
    build_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    wine = Wine(build_dir, out_dir)
    steps = [("tolvo-stats", lambda: stats_cases(wine, build_dir)),
             ("unit tests", lambda: unit_tests(wine, build_dir)),
             ("hook", lambda: hook_program(wine, build_dir, out_dir)),
             ("daemon", lambda: daemon_on_com_port(wine, build_dir, out_dir)),
             ("log file", lambda: log_file(wine, build_dir, out_dir)),
             ("window", lambda: window(wine, build_dir, out_dir)),
             ("resources", lambda: program_resources(build_dir)),
             ("console", lambda: console_output(wine, build_dir, out_dir)),
             ("daemon window", lambda: daemon_window(wine, build_dir, out_dir)),
             ("utf-16 settings", lambda: utf16_settings(wine, build_dir, out_dir)),
             ("system proxy", lambda: system_proxy(wine, build_dir, out_dir)),
             ("installer", lambda: installer(wine, build_dir, out_dir))]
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
