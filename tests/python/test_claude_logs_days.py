"""The aggregation script's per-day mode (--days), which tolvo-stats daily/monthly --hosts reads
from every host, and its agreement with tolvo-stats' own daily report."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from test_claude_logs import SCRIPT, Zone, claude_logs, tolvo_stats


def line(ts, model, tokens, ids=None, session="s1", cost=None):
    obj = {"type": "assistant", "timestamp": ts, "sessionId": session,
           "message": {"model": model, "usage": {"input_tokens": tokens[0],
                                                 "output_tokens": tokens[1],
                                                 "cache_creation_input_tokens": tokens[2],
                                                 "cache_read_input_tokens": tokens[3]}}}
    if ids:
        obj["message"]["id"], obj["requestId"] = ids
    if cost is not None:
        obj["costUSD"] = cost
    return json.dumps(obj) + "\n"


class Days(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.projects = os.path.join(self.home, ".claude", "projects")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, rel, text):
        path = os.path.join(self.projects, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a", encoding="utf-8") as f:
            f.write(text)
        # Modified long ago: the week's skip on modification time does not apply here.
        os.utime(path, (1000000000, 1000000000))

    def by_date(self, result):
        return {day["date"]: day for day in result["days"]}

    def test_days_at_local_midnight_and_across_a_clock_change(self):
        with Zone("Europe/Berlin"):
            cases = [
                ("2026-01-14T22:59:59Z", "2026-01-14"),
                ("2026-01-14T23:00:00Z", "2026-01-15"),
                ("2026-10-24T22:00:00Z", "2026-10-25"),  # the 25-hour day begins
                ("2026-10-25T22:59:59Z", "2026-10-25"),  # 23:59:59 (+01:00)
                ("2026-10-25T23:00:00Z", "2026-10-26"),
            ]
            self.write("-home-me-p/a.jsonl", "".join(
                line(ts, "claude-sonnet-4-5", [1 << n, 0, 0, 0]) for n, (ts, _) in enumerate(cases)))
            expected = {}
            for n, (_, day) in enumerate(cases):
                expected[day] = expected.get(day, 0) + (1 << n)
            days = self.by_date(claude_logs.days(self.projects))
            self.assertEqual({d: v["input_tokens"] for d, v in days.items()}, expected)
            only = claude_logs.days(self.projects, since="2026-10-25", until="2026-10-25")
            self.assertEqual([d["date"] for d in only["days"]], ["2026-10-25"])
            self.assertEqual(only["days"][0]["input_tokens"], 4 + 8)

    def test_repeats_count_once_with_the_last_figures_across_files(self):
        with Zone("UTC"):
            self.write("-home-me-p/a.jsonl",
                       line("2026-05-01T10:00:00Z", "claude-opus-4-5", [10, 1, 0, 0], ("m1", "r1"))
                       + line("2026-05-01T10:00:01Z", "claude-opus-4-5", [10, 9, 0, 0], ("m1", "r1"))
                       + line("2026-05-01T11:00:00Z", "claude-opus-4-5", [2, 2, 0, 0])
                       + line("2026-05-01T11:00:00Z", "claude-opus-4-5", [2, 2, 0, 0]))
            self.write("-home-me-p/b.jsonl",
                       line("2026-05-01T10:00:01Z", "claude-opus-4-5", [10, 9, 0, 0], ("m1", "r1"),
                            session="s2")
                       + line("2026-05-01T12:00:00Z", "claude-haiku-4-5", [1, 1, 0, 0],
                              cost=0.25))
            day = claude_logs.days(self.projects)["days"][0]
            self.assertEqual((day["input_tokens"], day["output_tokens"]), (10 + 2 + 2 + 1, 9 + 2 + 2 + 1))
            self.assertEqual(day["total_tokens"], 29)
            self.assertEqual([m["model"] for m in day["by_model"]],
                             ["claude-haiku-4-5", "claude-opus-4-5"])
            self.assertEqual(day["by_model"][0]["cost"], 0.25)
            expected_opus = (14 * 5.0 + 13 * 25.0) / 1000000.0
            self.assertAlmostEqual(day["by_model"][1]["cost"], expected_opus, places=15)

    def test_a_malformed_line_outside_the_range_is_passed_over(self):
        with Zone("UTC"):
            self.write("-home-me-p/a.jsonl",
                       line("2026-05-01T10:00:00Z", "m", [1, 0, 0, 0])
                       + json.dumps({"type": "assistant", "timestamp": "2026-04-01T10:00:00Z",
                                     "message": [1]}) + "\n")
            self.assertEqual(len(claude_logs.days(self.projects, since="2026-05-01")["days"]), 1)
            with self.assertRaises(claude_logs.LogScanError):
                claude_logs.days(self.projects)

    def run_script(self, *args):
        with open(SCRIPT, "rb") as f:
            source = f.read()
        env = dict(os.environ, HOME=self.home, USERPROFILE=self.home, TZ="UTC0")
        return subprocess.run([sys.executable, "-", *args], input=source, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_script_mode_reads_the_range_from_its_arguments(self):
        self.write("-home-me-p/a.jsonl",
                   line("2026-05-01T10:00:00Z", "m", [1, 0, 0, 0])
                   + line("2026-05-02T10:00:00Z", "m", [2, 0, 0, 0])
                   + line("2026-05-03T10:00:00Z", "m", [4, 0, 0, 0]))
        run = self.run_script("--days", "--since=2026-05-02", "--until=2026-05-02")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.endswith(b"}\n"))
        out = json.loads(run.stdout)
        self.assertEqual(list(out), ["days"])
        self.assertEqual([(d["date"], d["input_tokens"]) for d in out["days"]], [("2026-05-02", 2)])
        self.assertEqual(list(out["days"][0]), ["date", "input_tokens", "output_tokens",
                                                "cache_write_tokens", "cache_read_tokens",
                                                "total_tokens", "cost", "by_model"])
        everything = json.loads(self.run_script("--days").stdout)
        self.assertEqual(len(everything["days"]), 3)
        bad = self.run_script("--days", "--since=2026-02-30")
        self.assertNotEqual(bad.returncode, 0)
        self.assertEqual(bad.stdout, b"")

    def test_agrees_with_tolvo_stats_daily(self):
        program = tolvo_stats()
        if not program:
            self.skipTest("tolvo-stats is not built")
        self.write("-home-me-b/x.jsonl",
                   line("2026-05-01T23:30:00Z", "claude-opus-4-1", [123, 456, 789, 1011], ("m", "r"))
                   + line("2026-05-01T23:30:01Z", "claude-opus-4-1", [123, 999, 789, 1011], ("m", "r")))
        self.write("-home-me-a/y.jsonl",
                   line("2026-05-02T00:10:00Z", "claude-sonnet-4", [7, 7, 7, 7])
                   + line("2026-05-02T01:00:00Z", "claude-haiku-3", [1, 2, 3, 4], cost=0.3))
        env = dict(os.environ, TZ="America/Los_Angeles")
        stats = subprocess.run([program, "daily", "--json", "--breakdown", "--dir", self.projects],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(stats.returncode, 0, stats.stderr)
        with Zone("America/Los_Angeles"):
            script = claude_logs.days(self.projects)
        ours = json.loads(stats.stdout)["daily"]
        self.assertEqual([r["date"] for r in ours], [d["date"] for d in script["days"]])
        for row, day in zip(ours, script["days"]):
            for name in ("input_tokens", "output_tokens", "cache_write_tokens",
                         "cache_read_tokens", "total_tokens", "cost"):
                self.assertEqual(row[name], day[name], name)
            self.assertEqual(row["by_model"], day["by_model"])


if __name__ == "__main__":
    unittest.main()
