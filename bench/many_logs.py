#!/usr/bin/env python3
"""What many small session logs cost the log scan: memory held per file between polls.

Writes a tree of one-line session logs of today (one assistant line each, as a conversation
that got one answer leaves behind; 1,000 files per project folder), scans it once with a
scanner that stays alive (build/claude_logs_held) and prints the heap the scan still holds
afterwards, per file, and the peak resident memory. An empty tree gives the baseline.

Usage: bench/many_logs.py [--build DIR] [--files N[,N…]] [--keep DIR]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

PER_FOLDER = 1000


def write_tree(root, files, now):
    projects = os.path.join(root, "projects")
    os.makedirs(projects, exist_ok=True)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(now - 60))
    for i in range(files):
        folder = os.path.join(projects, f"-home-dev-src-project-{i // PER_FOLDER:04d}")
        if i % PER_FOLDER == 0:
            os.makedirs(folder, exist_ok=True)
        session = str(uuid.UUID(int=i + 1))
        line = {
            "parentUuid": None,
            "cwd": f"/home/dev/src/project-{i // PER_FOLDER:04d}",
            "sessionId": session,
            "type": "assistant",
            "message": {
                "id": f"msg_01{i:022d}",
                "type": "message",
                "role": "assistant",
                "model": "claude-sonnet-4-5-20250929",
                "content": [{"type": "text", "text": "Done."}],
                "usage": {"input_tokens": 3, "output_tokens": 12,
                          "cache_creation_input_tokens": 1200, "cache_read_input_tokens": 9000},
            },
            "requestId": f"req_011{i:021d}",
            "uuid": str(uuid.UUID(int=(1 << 64) + i)),
            "timestamp": stamp,
        }
        with open(os.path.join(folder, session + ".jsonl"), "w") as f:
            f.write(json.dumps(line, separators=(",", ":")) + "\n")
    return projects


def measure(program, projects, now):
    out = subprocess.run([program, projects, "--now", str(now)], check=True, capture_output=True,
                         text=True, timeout=3600).stdout
    return {k: int(v) for k, v in (line.split() for line in out.splitlines())}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--files", default="0,10000,100000")
    ap.add_argument("--keep", help="write the trees below this folder and leave them there")
    args = ap.parse_args()
    program = os.path.join(args.build, "claude_logs_held")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is missing: scripts/build.sh build --target claude_logs_held")

    now = time.time()
    base = args.keep or tempfile.mkdtemp(prefix="tolvo-many-logs-")
    try:
        print(f"{'files':>9} {'lines':>9} {'held after scan':>16} {'per file':>9} "
              f"{'after a poll':>13} {'peak RSS':>10}")
        for n in (int(x) for x in args.files.split(",")):
            root = os.path.join(base, f"tree-{n}")
            if not os.path.isdir(root):
                write_tree(root, n, now)
            r = measure(program, os.path.join(root, "projects"), now)
            held = r["heap_after_scan"] - r["heap_before"]
            polled = r["heap_after_poll"] - r["heap_before"]
            per = f"{held / n:.0f} B" if n else "–"
            print(f"{r['files']:>9} {r['lines']:>9} {held / 1048576:>12.1f} MiB {per:>9} "
                  f"{polled / 1048576:>9.1f} MiB {r['peak_rss_kb'] / 1024:>6.1f} MiB")
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
