"""Tests of the aggregation script assets/claude_logs.py against the shared vectors in
tests/data/claude_logs, and of tolvo-stats printing the same bytes.

TOLVO_SOURCE_DIR and TOLVO_BUILD_DIR are set by ctest; without TOLVO_BUILD_DIR the comparisons
with tolvo-stats are skipped.
"""

import importlib.machinery
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
import unittest.mock

SOURCE_DIR = os.environ.get(
    "TOLVO_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("TOLVO_BUILD_DIR")
SCRIPT = os.path.join(SOURCE_DIR, "assets", "claude_logs.py")
VECTORS = os.path.join(SOURCE_DIR, "tests", "data", "claude_logs")
CASES = os.path.join(VECTORS, "cases")


def load_script():
    # Loaded from its path: the shipped script is not on the import path.
    loader = importlib.machinery.SourceFileLoader("claude_logs", SCRIPT)
    module = types.ModuleType(loader.name)
    module.__file__ = SCRIPT
    sys.modules[loader.name] = module
    loader.exec_module(module)
    return module


claude_logs = load_script()


def tolvo_stats():
    if not BUILD_DIR:
        return None
    path = os.path.join(BUILD_DIR, "tolvo-stats")
    return path if os.path.exists(path) else None


class Zone:
    """Runs a block with TZ set (for this process and the programs it starts)."""

    def __init__(self, tz):
        self.tz = tz

    def __enter__(self):
        self.saved = os.environ.get("TZ")
        os.environ["TZ"] = self.tz
        time.tzset()

    def __exit__(self, *exc):
        if self.saved is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = self.saved
        time.tzset()


def read_case(name):
    with open(os.path.join(CASES, name, "case.json"), encoding="utf-8") as f:
        return json.load(f)


def prepare_case(name, into):
    """Copies the case's tree to `into` and sets the file times (relative to the case's now;
    files not listed were modified a minute before it). Returns the case description."""
    meta = read_case(name)
    tree = os.path.join(CASES, name, "tree")
    if os.path.isdir(tree):
        shutil.copytree(tree, into)
        mtimes = meta.get("mtimes", {})
        for dirpath, _, files in os.walk(into):
            for f in files:
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, into).replace(os.sep, "/")
                t = int(round((meta["now"] + mtimes.get(rel, -60)) * 1e9))
                os.utime(path, ns=(t, t))
    return meta


def expected(name, which):
    with open(os.path.join(CASES, name, which), "rb") as f:
        return f.read()


def all_cases():
    return sorted(os.listdir(CASES))


class SharedVectors(unittest.TestCase):
    """Every case: the raw layout and the Today keys, byte for byte, from the module, from
    tolvo-stats, and after a round trip through the raw layout."""

    def run_case(self, name, check):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "projects")
            meta = prepare_case(name, root)
            with Zone(meta["tz"]):
                check(meta, root)

    def test_module_matches_vectors(self):
        for name in all_cases():
            with self.subTest(case=name):
                def check(meta, root):
                    if meta.get("error"):
                        with self.assertRaises(claude_logs.LogScanError):
                            claude_logs.aggregate(root, meta["now"])
                        return
                    agg = claude_logs.aggregate(root, meta["now"])
                    raw = claude_logs.dumps(claude_logs.aggregate_to_dict(agg))
                    self.assertEqual(raw.encode("ascii"), expected(name, "raw.json"))
                    fields = claude_logs.dumps(claude_logs.to_payload_fields(agg))
                    self.assertEqual(fields.encode("ascii"), expected(name, "fields.json"))
                    back = claude_logs.aggregate_from_dict(json.loads(raw))
                    self.assertEqual(back, agg)
                self.run_case(name, check)

    def test_tolvo_stats_prints_the_same_bytes(self):
        program = tolvo_stats()
        if not program:
            self.skipTest("tolvo-stats is not built")
        for name in all_cases():
            with self.subTest(case=name):
                def check(meta, root):
                    for args, which in ((["--raw"], "raw.json"), ([], "fields.json")):
                        run = subprocess.run(
                            [program, *args, "--dir", root, "--now", repr(meta["now"])],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                        if meta.get("error"):
                            self.assertEqual(run.returncode, 1)
                            self.assertEqual(run.stdout, b"")
                            self.assertTrue(run.stderr.startswith(b"tolvo-stats: "))
                        else:
                            self.assertEqual(run.returncode, 0, run.stderr)
                            self.assertEqual(run.stdout, expected(name, which))
                self.run_case(name, check)


class Tables(unittest.TestCase):
    """The shared tables: model classification, Today keys from raw totals, the raw reader."""

    def table(self, name):
        with open(os.path.join(VECTORS, name), encoding="utf-8") as f:
            return json.load(f)

    def test_classification(self):
        for row in self.table("classify.json"):
            with self.subTest(model=row["model"]):
                family, price = claude_logs.classify_model(row["model"])
                self.assertEqual(family, row["family"])
                self.assertIs(price, claude_logs.PRICING[row["row"]])

    def test_today_keys_from_raw_totals(self):
        for row in self.table("payload.json"):
            with self.subTest(note=row["note"]):
                agg = claude_logs.aggregate_from_dict(row["raw"])
                self.assertEqual(claude_logs.dumps(claude_logs.to_payload_fields(agg)),
                                 claude_logs.dumps(row["fields"]))

    def test_raw_reader(self):
        for row in self.table("raw_reader.json"):
            with self.subTest(note=row["note"]):
                if row.get("error"):
                    with self.assertRaises((ValueError, TypeError)):
                        claude_logs.aggregate_from_dict(row["raw"])
                    continue
                agg = claude_logs.aggregate_from_dict(row["raw"])
                self.assertEqual(claude_logs.dumps(claude_logs.aggregate_to_dict(agg)),
                                 claude_logs.dumps(row["read"]))


class Functions(unittest.TestCase):
    def test_line_cost(self):
        self.assertEqual(claude_logs._line_cost({"input_tokens": 1000000}, claude_logs.PRICING["opus-4"]), 5.0)
        self.assertEqual(claude_logs._line_cost({"cache_read_input_tokens": 1000000},
                                                claude_logs.PRICING["haiku-3"]), 0.08)
        self.assertEqual(claude_logs._line_cost({"input_tokens": None, "output_tokens": 0},
                                                claude_logs.PRICING["opus-4"]), 0.0)
        # One-hour cache writes at twice the input rate, never more of them than were written.
        opus = claude_logs.PRICING["opus-4"]
        for written, one_hour, cost in ((1000000, 1000000, 10.0), (1000000, 250000, 7.1875),
                                        (1000000, 2 ** 63 - 1, 10.0), (0, 1000000, 0.0),
                                        (1000000, -5, 6.25), (1000000, True, 6.25)):
            with self.subTest(written=written, one_hour=one_hour):
                usage = {"cache_creation_input_tokens": written,
                         "cache_creation": {"ephemeral_1h_input_tokens": one_hour}}
                self.assertEqual(claude_logs._line_cost(usage, opus), cost)

    def test_older_models_cost_their_list_prices(self):
        # A million tokens of each kind, and a million written for an hour.
        for model, prices in (("claude-opus-4-20250514", (15.0, 75.0, 18.75, 1.5, 30.0)),
                              ("claude-opus-4-1-20250805", (15.0, 75.0, 18.75, 1.5, 30.0)),
                              ("claude-3-haiku-20240307", (0.25, 1.25, 0.3, 0.03, 0.5))):
            row = claude_logs.classify_model(model)[1]
            usages = ({"input_tokens": 1000000}, {"output_tokens": 1000000},
                      {"cache_creation_input_tokens": 1000000},
                      {"cache_read_input_tokens": 1000000},
                      {"cache_creation_input_tokens": 1000000,
                       "cache_creation": {"ephemeral_1h_input_tokens": 1000000}})
            with self.subTest(model):
                self.assertEqual(tuple(claude_logs._line_cost(u, row) for u in usages), prices)

    def test_project_basename(self):
        for path, name in (("/x/-home-me-my-repo/a.jsonl", "repo"),
                           ("/x/----/a.jsonl", "----"),
                           ("/x/-srv-abcdefghijklmnopqrstuvwxyz0123/a.jsonl", "abcdefghijklmnopqrstuvwx"),
                           ("a.jsonl", "")):
            with self.subTest(path=path):
                self.assertEqual(claude_logs._project_basename(path), name)

    def test_merge_adds_and_keeps_the_first_project_on_a_tie(self):
        a = claude_logs.aggregate_from_dict({
            "cost_today": 1.5, "tokens_today": 10, "by_model_today": {"opus": 10},
            "sessions_today": ["x", "y"], "latest_project": "first", "latest_project_ts": 100.0})
        b = claude_logs.aggregate_from_dict({
            "cost_today": 2.0, "tokens_today": 5, "by_model_today": {"opus": 1, "custom": 4},
            "sessions_today": ["y", "z"], "latest_project": "second", "latest_project_ts": 100.0})
        m = claude_logs.merge(a, b)
        self.assertEqual((m.cost_today, m.tokens_today), (3.5, 15))
        self.assertEqual(list(m.by_model_today.items()),
                         [("opus", 11), ("sonnet", 0), ("haiku", 0), ("fable", 0), ("other", 0), ("custom", 4)])
        self.assertEqual(m.sessions_today, {"x", "y", "z"})
        self.assertEqual(m.latest_project, "first")
        self.assertEqual(claude_logs.merge(a, claude_logs.Aggregates()).latest_project, "first")
        b.latest_project_ts = 100.5
        self.assertEqual(claude_logs.merge(a, b).latest_project, "second")
        self.assertEqual(a.tokens_today, 10)  # arguments unchanged


def write_recent_tree(root, now):
    """A small tree whose times follow the real clock, for script mode."""
    folder = os.path.join(root, ".claude", "projects", "-home-me-live")
    os.makedirs(folder)
    # Today in UTC even in the first minutes of a day (a time after now still counts as today).
    when = max(now - 120, now // 86400 * 86400 + 1)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(when)) + ".250Z"
    lines = []
    for i, model in enumerate(("claude-opus-4-1", "claude-sonnet-4-5", "caf\u00e9-model")):
        lines.append(json.dumps({
            "type": "assistant", "timestamp": stamp, "sessionId": "live-%d" % i,
            "cwd": "/home/me/live-\u00e9", "requestId": "req_%d" % i,
            "message": {"id": "msg_%d" % i, "model": model,
                        "usage": {"input_tokens": 3 + i, "output_tokens": 50,
                                  "cache_read_input_tokens": 1000}}}))
    with open(os.path.join(folder, "live.jsonl"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


class ScriptMode(unittest.TestCase):
    """The module run as a program, as a remote host runs it: from a file and from stdin."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        write_recent_tree(self.home, time.time())
        self.env = dict(os.environ, HOME=self.home, USERPROFILE=self.home, TZ="UTC0")

    def tearDown(self):
        self.tmp.cleanup()

    def run_script(self, *args, stdin=False):
        if stdin:
            with open(SCRIPT, "rb") as f:
                source = f.read()
            run = subprocess.run([sys.executable, "-", *args], input=source, env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        else:
            run = subprocess.run([sys.executable, SCRIPT, *args], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_prints_indented_ascii_with_one_newline(self):
        raw = self.run_script("--raw", stdin=True)
        self.assertTrue(raw.endswith(b"}\n") and not raw.endswith(b"\n\n"))
        self.assertTrue(raw.startswith(b'{\n  "cost_today": '))
        self.assertIn(b'"latest_project": "live-\\u00e9"', raw)
        totals = json.loads(raw)
        self.assertEqual(list(totals), ["cost_today", "cost_week", "tokens_today", "cache_read_today",
                                        "cache_creation_today", "input_today", "by_model_today",
                                        "by_model_week", "sessions_today", "latest_project",
                                        "latest_project_ts"])
        self.assertEqual(totals["sessions_today"], ["live-0", "live-1", "live-2"])
        self.assertEqual(totals["tokens_today"], 3 * 1050 + 3 + 4 + 5)

        fields = json.loads(self.run_script())
        self.assertEqual(list(fields), ["c", "cw", "mo", "ms", "mh", "mf", "mow", "msw", "mhw",
                                        "mfw", "ch", "tk", "se", "pj"])
        self.assertEqual((fields["mo"], fields["ms"], fields["se"]), (33, 33, 3))
        # Any argument other than --raw is ignored.
        self.assertEqual(json.loads(self.run_script("--other")).keys(), fields.keys())

    def test_agrees_with_tolvo_stats_on_the_same_home(self):
        program = tolvo_stats()
        if not program:
            self.skipTest("tolvo-stats is not built")
        for args in (["--raw"], []):
            # Both read the clock; retry once if a second boundary made them differ.
            for attempt in range(2):
                script = self.run_script(*args)
                stats = subprocess.run([program, *args], env=self.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
                if stats.stdout == script or attempt == 1:
                    break
            self.assertEqual(stats.returncode, 0, stats.stderr)
            self.assertEqual(stats.stdout, script)

    def test_a_malformed_member_fails_with_the_error_last(self):
        folder = os.path.join(self.home, ".claude", "projects", "-home-me-live")
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60))
        with open(os.path.join(folder, "bad.jsonl"), "w") as f:
            f.write(json.dumps({"type": "assistant", "timestamp": stamp, "message": [1]}) + "\n")
        run = subprocess.run([sys.executable, SCRIPT, "--raw"], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertNotEqual(run.returncode, 0)
        self.assertEqual(run.stdout, b"")
        last = run.stderr.decode().strip().splitlines()[-1]
        self.assertIn("LogScanError", last)
        self.assertIn("message is not an object", last)



def line_of_size(size, stamp, tokens):
    """An assistant line of exactly `size` bytes (without its end), padded in its text."""
    start = ('{"type":"assistant","timestamp":"%s","sessionId":"s1","message":{"model":'
             '"claude-opus-4-1","usage":{"input_tokens":%d},"content":[{"type":"text","text":"'
             % (stamp, tokens))
    end = '"}]}}'
    return start + "x" * (size - len(start) - len(end)) + end


class Reading(unittest.TestCase):
    NOW = 1750000000.0
    STAMP = "2025-06-15T14:00:00Z"

    def scan(self, data, before_open=None):
        """input_today of a projects folder holding `data` as one log (and y.jsonl with 7
        input tokens when before_open is given), scanned by the module."""
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "projects", "-home-me-a")
            os.makedirs(folder)
            with open(os.path.join(folder, "x.jsonl"), "wb") as f:
                f.write(data)
            t = int((self.NOW - 60) * 1e9)
            os.utime(os.path.join(folder, "x.jsonl"), ns=(t, t))
            with Zone("CET-1CEST,M3.5.0,M10.5.0/3"):
                if before_open is None:
                    return claude_logs.aggregate(os.path.join(tmp, "projects"), self.NOW).input_today
                return before_open(folder)

    def test_overlong_lines_are_skipped(self):
        limit = claude_logs._MAX_LINE
        good1 = line_of_size(300, self.STAMP, 1).encode()
        good2 = line_of_size(300, self.STAMP, 10).encode()
        for what, data, tokens in (
                ("between good lines",
                 good1 + b"\n" + line_of_size(limit + 1, self.STAMP, 100).encode() + b"\n" + good2 + b"\n", 11),
                ("at the limit",
                 good1 + b"\n" + line_of_size(limit, self.STAMP, 100).encode() + b"\n" + good2 + b"\n", 111),
                ("last and unfinished", good1 + b"\n" + line_of_size(limit + 1, self.STAMP, 100).encode(), 1),
                ("ended by CR LF", line_of_size(2 * limit, self.STAMP, 100).encode() + b"\r\n" + good2, 10),
                ("lone CR, CR LF and invalid UTF-8 across line ends",
                 good1 + b"\r\xe2\x82\r\n" + good2 + b"\n\xe2", 11)):
            with self.subTest(what):
                self.assertEqual(self.scan(data), tokens)

    def test_lines_nested_a_million_levels_deep_are_skipped(self):
        levels = 1000000
        good1 = line_of_size(300, self.STAMP, 1).encode()
        good2 = line_of_size(300, self.STAMP, 10).encode()
        head = ('{"type":"assistant","timestamp":"%s","message":{"usage":{"input_tokens":100},'
                '"content":' % self.STAMP)
        for what, deep in (("arrays", "[" * levels + "]" * levels),
                           ("objects", '{"a":' * levels + "1" + "}" * levels)):
            with self.subTest(what):
                line = (head + deep + "}}").encode()
                self.assertEqual(self.scan(good1 + b"\n" + line + b"\n" + good2 + b"\n"), 11)

    def test_a_fifo_in_place_of_a_log_is_passed_over(self):
        # The log is swapped for a FIFO after its status was read, before it is opened.
        def swap_and_scan(folder):
            with open(os.path.join(folder, "y.jsonl"), "w") as f:
                f.write(line_of_size(300, self.STAMP, 7) + "\n")
            t = int((self.NOW - 60) * 1e9)
            os.utime(os.path.join(folder, "y.jsonl"), ns=(t, t))
            fifo = os.path.join(folder, "x.jsonl")
            real_stat = os.stat

            def stat_then_swap(path, *args, **kwargs):
                st = real_stat(path, *args, **kwargs)
                if os.fsdecode(path) == fifo:
                    os.remove(fifo)
                    os.mkfifo(fifo, 0o600)
                return st

            result = []
            with unittest.mock.patch.object(claude_logs.os, "stat", stat_then_swap):
                scan = threading.Thread(target=lambda: result.append(
                    claude_logs.aggregate(os.path.dirname(folder), self.NOW).input_today))
                scan.start()
                scan.join(20)
                waited = scan.is_alive()
                if waited:
                    # Let the stuck open go on, so the test ends with a failure, not a hang.
                    os.close(os.open(fifo, os.O_WRONLY))
                    scan.join()
            self.assertFalse(waited, "the scan waited on the FIFO")
            return result[0]

        self.assertEqual(self.scan(b"", before_open=swap_and_scan), 7)


if __name__ == "__main__":
    unittest.main()
