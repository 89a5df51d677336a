"""The benchmarks' command lines: bench/claude_logs_year.py writes into a --keep folder it has to
make first, and claude_logs_bench refuses counts it cannot run and runs no poll for --polls 0.

TOLVO_SOURCE_DIR and TOLVO_BUILD_DIR are set by ctest; without the built programs the tests are
skipped.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get(
    "TOLVO_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("TOLVO_BUILD_DIR", "")
YEAR = os.path.join(SOURCE_DIR, "bench", "claude_logs_year.py")
STATS = os.path.join(BUILD_DIR, "tolvo-stats")
BENCH = os.path.join(BUILD_DIR, "claude_logs_bench")


@unittest.skipUnless(os.path.exists(STATS) and os.path.exists(BENCH),
                     "needs tolvo-stats and claude_logs_bench in TOLVO_BUILD_DIR")
class BenchCommandLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tolvo-bench-test-")
        # Two levels that do not exist yet.
        cls.tree = os.path.join(cls.tmp, "new", "year")
        cls.year = subprocess.run(
            [sys.executable, YEAR, "--keep", cls.tree, "--size", "300K", "--stats", STATS,
             "--floor", os.path.join(BUILD_DIR, "claude_logs_read_floor"), "--repeat", "1",
             "--threads", "1"],
            capture_output=True, text=True, timeout=300)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_year_goes_into_a_keep_folder_it_makes(self):
        self.assertEqual(self.year.returncode, 0, self.year.stderr)
        files = [n for _, _, names in os.walk(self.tree) for n in names if n.endswith(".jsonl")]
        self.assertTrue(files)
        rows = [line.split()[0] for line in self.year.stdout.splitlines()[-3:]]
        self.assertEqual(rows, ["daily", "monthly", "session"])

    def test_the_bench_runs_the_counts_it_can_and_refuses_the_others(self):
        self.assertEqual(self.year.returncode, 0, self.year.stderr)
        refused = "--repeat takes a count from 1 on, --polls one from 0 on\n"
        cases = [
            # (arguments, status, the last line of standard output or the line on error)
            (["--polls", "0"], 0, "peak resident memory"),
            (["--polls", "2"], 0, "peak resident memory"),
            (["--repeat", "0"], 2, refused),
            (["--polls", "-1"], 2, refused),
            (["--polls", "two"], 2, refused),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                run = subprocess.run([BENCH, self.tree, "--threads", "1", "--repeat", "1"] + args,
                                     capture_output=True, text=True, timeout=300)
                self.assertEqual(run.returncode, status, run.stderr)
                if status == 0:
                    out = run.stdout.splitlines()
                    self.assertTrue(out[-1].startswith(text), run.stdout)
                    # Polls are timed only when asked for.
                    self.assertEqual(any(line.startswith("steady poll") for line in out),
                                     args != ["--polls", "0"])
                else:
                    self.assertTrue(run.stderr.endswith(": " + refused), run.stderr)
                    self.assertEqual(run.stdout, "")


if __name__ == "__main__":
    unittest.main()
