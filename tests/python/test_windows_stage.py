"""tests/windows/stage.py's count of a test program's results, on the output GoogleTest prints:
a program that ends before its summary has failed, whatever its tests said until then."""

import importlib.util
import os
import unittest
import unittest.mock

STAGE = os.path.join(os.path.dirname(__file__), "..", "windows", "stage.py")
loader = importlib.util.spec_from_file_location("windows_stage", STAGE)
stage = importlib.util.module_from_spec(loader)
loader.loader.exec_module(stage)

HEAD = "[==========] Running 3 tests from 1 test suite.\n[----------] 3 tests from T\n"
PASS_A = "[ RUN      ] T.A\n[       OK ] T.A (5 ms)\n"
SKIP_B = ("[ RUN      ] T.B\ntests/x.cpp:9: Skipped\nno FIFOs here\n\n"
          "[  SKIPPED ] T.B (0 ms)\n")
FAIL_C = "[ RUN      ] T.C\ntests/x.cpp:12: Failure\nExpected equality\n[  FAILED  ] T.C (1 ms)\n"
END = "[==========] 3 tests from 1 test suite ran. (6 ms total)\n"
ABORT_C = ("[ RUN      ] T.C\nterminate called after throwing an instance of "
           "'std::system_error'\n  what():  cannot replace config.json: Access denied\n")


class Tally(unittest.TestCase):
    def test_cases(self):
        # (what, output, exit status, run, skipped, failed, names of the failures)
        cases = [
            ("all through", HEAD + PASS_A + SKIP_B + END + "[  PASSED  ] 2 tests.\n", 0,
             2, 1, 0, []),
            ("a failed test", HEAD + PASS_A + SKIP_B + FAIL_C + END, 1, 3, 1, 1, ["T.C"]),
            ("an abort in a test", HEAD + PASS_A + SKIP_B + ABORT_C, 3, 3, 1, 1,
             ["T.C (the program ended in it with status 3)"]),
            ("a crash before the first test", HEAD, 0xC0000005, 0, 0, 1,
             [f"(the program ended with status {0xC0000005} and no test summary)"]),
            ("an exit between tests", HEAD + PASS_A, 0, 1, 0, 1,
             ["(the program ended with status 0 and no test summary)"]),
            ("a status after the summary", HEAD + PASS_A + END, 1, 1, 0, 1,
             ["(the program ended with status 1)"]),
            ("a time-out", HEAD + PASS_A, None, 1, 0, 1,
             ["(the program ended with status None and no test summary)"]),
        ]
        for what, text, rc, run, skipped, failed, names in cases:
            with self.subTest(what):
                t = stage.tally(text, rc)
                self.assertEqual((t.run, t.skipped, t.failed), (run, skipped, failed))
                self.assertEqual([name for name, _ in t.failures], names)

    def test_what_a_failure_and_a_skip_keep(self):
        t = stage.tally(HEAD + SKIP_B + ABORT_C, 3)
        self.assertEqual(t.reasons, ["T.B: no FIFOs here"])
        self.assertIn("  what():  cannot replace config.json: Access denied", t.failures[0][1])


class RegSet(unittest.TestCase):
    """A `reg add` that ends without writing (as one made just after the server restarted
    sometimes does) is tried again; one that never works is a failure."""

    def wine_whose_reg_fails(self, failures):
        wine = stage.Wine.__new__(stage.Wine)
        wine.runs = 0
        calls = []

        def run(exe, args, timeout, **kw):
            calls.append((exe, args[0]))
            return (1 if len(calls) <= failures else 0), b"", b""

        wine.run = run
        return wine, calls

    @unittest.mock.patch.object(stage.time, "sleep", lambda seconds: None)
    def test_tries(self):
        for failures, ok, tries in [(0, True, 1), (1, True, 2), (2, True, 3), (3, False, 3)]:
            with self.subTest(failures=failures):
                wine, calls = self.wine_whose_reg_fails(failures)
                self.assertEqual(wine.reg_set(r"HKCU\\X", "V", "d"), ok)
                self.assertEqual(calls, [("reg", "add")] * tries)


if __name__ == "__main__":
    unittest.main()
