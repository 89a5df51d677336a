#!/usr/bin/env python3
"""Differential run of the log scan: every input of the given corpus folders becomes one session
log in a temporary projects folder, read at a fixed time by both the daemon's scan
(`tolvo-stats --raw` and without --raw) and the shipped aggregation script (assets/claude_logs.py,
imported). The printed bytes must be equal; when one side fails, the other must fail with the
same text (tolvo-stats prints "tolvo-stats: {path}: {reason}", the script raises LogScanError).

    fuzz/differential.py --stats build-fuzz/tolvo-stats CORPUS_DIR…

Prints one line per disagreement (with the input's file name) and a summary; exits 1 when any
input disagrees. Started by `scripts/fuzz.sh --differential`.
"""

import argparse
import importlib.machinery
import os
import subprocess
import sys
import tempfile
import time
import types

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SCRIPT = os.path.join(ROOT, "assets", "claude_logs.py")
NOW = 1797336000.0  # 2026-12-15 12:00 UTC, as in the fuzz target
TZ = "CET-1CEST,M3.5.0,M10.5.0/3"


def load_script():
    # Loaded from its path: the shipped script is not on the import path.
    loader = importlib.machinery.SourceFileLoader("claude_logs", SCRIPT)
    module = types.ModuleType(loader.name)
    module.__file__ = SCRIPT
    sys.modules[loader.name] = module
    loader.exec_module(module)
    return module


def script_outcome(module, projects):
    """(printed raw bytes, printed fields bytes) or ("error", text)."""
    try:
        agg = module.aggregate(projects, NOW)
    except module.LogScanError as e:
        return ("error", str(e))
    except Exception as e:  # any other failure is a fault of the script
        return ("crash", "%s: %s" % (type(e).__name__, e))
    raw = module.dumps(module.aggregate_to_dict(agg)).encode("ascii")
    fields = module.dumps(module.to_payload_fields(agg)).encode("ascii")
    return (raw, fields)


def stats_outcome(program, projects, env):
    outs = []
    for args in (["--raw"], []):
        run = subprocess.run([program, *args, "--dir", projects, "--now", repr(NOW)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if run.returncode == 1 and run.stderr.startswith(b"tolvo-stats: "):
            text = run.stderr.decode("utf-8", "replace")[len("tolvo-stats: "):].rstrip("\n")
            return ("error", text)
        if run.returncode != 0:
            return ("crash", "exit %d: %s" % (run.returncode,
                                              run.stderr.decode("utf-8", "replace")[-400:]))
        outs.append(run.stdout)
    return tuple(outs)


def without_path(outcome, log):
    if outcome[0] == "error" and outcome[1].startswith(log + ": "):
        return ("error", outcome[1][len(log) + 2:])
    return outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stats", required=True, help="the tolvo-stats program")
    parser.add_argument("--show", type=int, default=20, help="disagreements printed in full")
    parser.add_argument("corpora", nargs="+")
    args = parser.parse_args()

    os.environ["TZ"] = TZ
    time.tzset()
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    module = load_script()

    inputs = []
    for folder in args.corpora:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                inputs.append(path)

    seen = set()
    compared = agreed_errors = 0
    disagreements = []
    with tempfile.TemporaryDirectory() as tmp:
        projects = os.path.join(tmp, "projects")
        log = os.path.join(projects, "-home-me-fuzz-project", "session.jsonl")
        os.makedirs(os.path.dirname(log))
        for path in inputs:
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:  # a running fuzzer replaced it with a smaller input
                continue
            if data in seen:
                continue
            seen.add(data)
            with open(log, "wb") as f:
                f.write(data)
            t = int((NOW - 60) * 1e9)
            os.utime(log, ns=(t, t))
            # Some of the script's errors name the file and some do not; the reason must agree.
            mine = without_path(stats_outcome(args.stats, projects, env), log)
            theirs = without_path(script_outcome(module, projects), log)
            compared += 1
            if mine == theirs:
                agreed_errors += mine[0] == "error"
                continue
            disagreements.append((path, mine, theirs))
            if len(disagreements) <= args.show:
                print("DISAGREE %s\n  tolvo-stats: %r\n  script:      %r" % (path, mine, theirs))

    print("differential: %d distinct inputs, %d agree (%d of them on the same error), "
          "%d disagree" % (compared, compared - len(disagreements), agreed_errors,
                           len(disagreements)))
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
