#!/usr/bin/env python3
"""A year of Claude Code session logs for the report benchmark, and the figures of a report
over it.

    bench/claude_logs_year.py [--size 5G] [--stats build/tolvo-stats] [--keep DIR] [--seed N]
                              [--threads 1,2,4,all] [--floor build/claude_logs_read_floor]

Writes SIZE bytes of logs into a temporary folder (a folder per project, a file per
conversation, conversations spread over the 365 days before 2026-12-01 with each file's
modification time at its last line), runs `tolvo-stats daily --json`, `monthly` and `session`
over them once to warm the page cache and then --repeat times for each thread count
(TOLVO_SCAN_THREADS; "all" leaves it unset: one thread per core up to the cap), prints wall
clock and processor time (user + system) and peak resident memory, and deletes the folder
(unless --keep names one to write into and keep).

The floor is a plain read of the same files on every core (claude_logs_read_floor, built with
the other benchmarks); each report's rate (bytes / best wall clock) is given as a share of it.

The lines look like real use: a prompt, a response written as one line per content block
(thinking, text, tool calls) repeating message id, request id and usage, and tool results of up
to 40 kB. About a fifth of the bytes are assistant lines.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

YEAR_END = 1796083200  # 2026-12-01T00:00:00Z
MODELS = ["claude-opus-4-5-20251101", "claude-sonnet-4-5-20250929", "claude-haiku-4-5-20251001",
          "claude-opus-4-1-20250805", "claude-sonnet-4-20250514"]
WORDS = ("the of to and a in is it you that he was for on are with as his they be at one have "
         "this from or had by word but what some we can out other were all there when up use "
         "your how said an each she which do their time if will way about many then them write "
         "would like so these her long make thing see him two has look more day could go come "
         "did number sound no most people my over know water than call first who may down side "
         "been now find any new work part take get place made live where after back little only "
         "round man year came show every good me give our under name very through just form "
         "sentence great think say help low line differ turn cause much mean before move right "
         "boy old too same tell does set three want air well also play small end put home read "
         "hand port large spell add even land here must big high such follow act why ask men "
         "change went light kind off need house picture try us again animal point mother world "
         "near build self earth father").split()


def parse_size(text):
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1].upper() in scale:
        return int(float(text[:-1]) * scale[text[-1].upper()])
    return int(text)


def compact(value):
    """JSON as Claude Code writes it: no space after a comma or a colon."""
    return json.dumps(value, separators=(",", ":"))


def iso(ts):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ts)) + ".%03dZ" % random.randrange(1000)


class Writer:
    def __init__(self, root, size, seed):
        random.seed(seed)
        self.root = root
        self.size = size
        self.written = 0
        self.text_pool = [" ".join(random.choice(WORDS) for _ in range(n))
                          for n in (20, 60, 200, 800, 3000)]
        code = "".join("    def f%d(x):\\n        return x * %d  # \\u001b[32mok\\u001b[0m\\n" % (i, i)
                       for i in range(600))
        self.code = code

    def blob(self, limit):
        return random.choice(self.text_pool)[:limit]

    def conversation(self, project, start):
        session = "%08x-%04x-4%03x-a%03x-%012x" % tuple(random.getrandbits(b)
                                                       for b in (32, 16, 12, 12, 48))
        folder = os.path.join(self.root, project)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, session + ".jsonl")
        cwd = "/home/me/" + project[len("-home-me-"):]
        ts = start
        model = random.choice(MODELS)
        turns = random.choice((2, 5, 10, 30, 80))
        out = []
        for _ in range(turns):
            ts += random.uniform(5, 600)
            out.append(compact({"parentUuid": None, "isSidechain": False, "type": "user",
                                   "message": {"role": "user", "content": self.blob(800)},
                                   "uuid": session[:8], "timestamp": iso(ts), "cwd": cwd,
                                   "sessionId": session, "version": "2.0.14"}))
            msg_id = "msg_%024x" % random.getrandbits(96)
            req_id = "req_%024x" % random.getrandbits(96)
            usage = {"input_tokens": random.randrange(3, 400),
                     "cache_creation_input_tokens": random.randrange(0, 30000),
                     "cache_read_input_tokens": random.randrange(0, 200000),
                     "output_tokens": random.randrange(10, 4000),
                     "service_tier": "standard"}
            for kind in random.sample(("thinking", "text", "tool_use", "tool_use"),
                                      random.randrange(1, 5)):
                ts += random.uniform(0.1, 20)
                content = {"type": kind}
                if kind == "tool_use":
                    content.update(id="toolu_%x" % random.getrandbits(64), name="Read",
                                   input={"file_path": cwd + "/src/main.py"})
                else:
                    content[kind] = self.blob(3000)
                out.append(compact({
                    "parentUuid": session[:8], "isSidechain": False, "userType": "external",
                    "cwd": cwd, "sessionId": session, "version": "2.0.14",
                    "message": {"id": msg_id, "type": "message", "role": "assistant",
                                "model": model, "content": [content], "stop_reason": None,
                                "usage": usage},
                    "requestId": req_id, "type": "assistant", "uuid": session[9:13],
                    "timestamp": iso(ts)}))
            if random.random() < 0.6:
                result = self.code[:random.choice((500, 4000, 15000, 40000))]
                out.append('{"type":"user","timestamp":"%s","sessionId":"%s","cwd":"%s",'
                           '"message":{"role":"user","content":[{"type":"tool_result",'
                           '"content":"%s"}]},"toolUseResult":{"stdout":"%s"}}'
                           % (iso(ts), session, cwd, result, result))
        data = ("\n".join(out) + "\n").encode()
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (ts, ts))
        self.written += len(data)

    def run(self):
        projects = ["-home-me-%s" % random.choice(WORDS) + "-" + str(n) for n in range(60)]
        while self.written < self.size:
            self.conversation(random.choice(projects),
                              YEAR_END - random.uniform(0, 365 * 86400))


def measure(cmd, env=None):
    """Processor time (user + system), wall clock and peak resident memory of one run of cmd,
    from that child's own resource usage."""
    started = time.monotonic()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen(cmd, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - started
        out.seek(0)
        err.seek(0)
        if child.returncode != 0:
            sys.exit("%s failed: %s" % (" ".join(cmd), err.read().decode(errors="replace")))
        return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss / 1024.0, out.read()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", default="5G")
    ap.add_argument("--stats", default=os.path.join("build", "tolvo-stats"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--keep", help="write into this folder and keep it")
    ap.add_argument("--threads", default="1,2,4,all")
    ap.add_argument("--floor", default=os.path.join("build", "claude_logs_read_floor"))
    args = ap.parse_args()

    root = args.keep or tempfile.mkdtemp(prefix="tolvo-year-")
    if args.keep:
        os.makedirs(root, exist_ok=True)
    try:
        if not args.keep or not os.listdir(root):
            started = time.monotonic()
            w = Writer(root, parse_size(args.size), args.seed)
            w.run()
            print("wrote %.2f GB in %.0f s into %s" % (w.written / 1e9, time.monotonic() - started,
                                                     root))
        files = sum(len(f) for _, _, f in os.walk(root))
        total = sum(os.path.getsize(os.path.join(d, n)) for d, _, f in os.walk(root) for n in f)
        print("tree: %.2f GB in %d files" % (total / 1e9, files))
        floor = None
        if os.path.exists(args.floor):
            line = subprocess.run([args.floor, root], check=True, capture_output=True,
                                  text=True).stdout.strip()
            print(line)
            best = float(line.split("best ")[1].split(" s")[0])
            # A tree read in under a millisecond prints 0.000 s: no rate to compare with.
            floor = total / best if best > 0 else None
        print("%-8s %7s %5s  %-14s %-14s %-11s %s" % ("report", "threads", "rows",
                                                     "wall best", "processor best",
                                                     "peak memory", "share of the floor"))
        for report in ("daily", "monthly", "session"):
            for threads in args.threads.split(","):
                env = dict(os.environ)
                env.pop("TOLVO_SCAN_THREADS", None)
                if threads != "all":
                    env["TOLVO_SCAN_THREADS"] = threads
                cmd = [args.stats, report, "--json", "--dir", root]
                measure(cmd, env)  # warms the page cache
                runs = [measure(cmd, env) for _ in range(args.repeat)]
                cpu = sorted(r[0] for r in runs)
                wall = sorted(r[1] for r in runs)
                rows = len(next(iter(json.loads(runs[-1][3]).values())))
                share = "%.0f %%" % (100 * total / wall[0] / floor) if floor else "-"
                print("%-8s %7s %5d  %6.3f s        %6.3f s        %6.1f MB    %s"
                      % (report, threads, rows, wall[0], cpu[0], max(r[2] for r in runs), share))
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
