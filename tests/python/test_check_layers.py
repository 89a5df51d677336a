"""scripts/check-layers.py on small trees: the libraries it reads from the table, the includes it
lets through or reports, and the README copy of the table it insists on."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layers.py")

TABLE = """\
| library | files | holds | links to |
|---|---|---|---|
| `core` | `src/core` | ground floor | — (standard library) |
| `platform_base` | `src/platform_base` | Qt-free seams | core |
| `platform` | `src/platform` | the other seams | platform_base (Qt) |
| `logscan` | `src/logscan` | the log scan | platform_base |
| `sources` | `src/sources` | the other sources | logscan, platform |
| `shell` | `src/shell` | the window | platform |
"""


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.fresh_tree()

    def fresh_tree(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.repo = tmp.name
        self.write("src/layers.md", TABLE)
        self.write("README.md", "# Layout\n\nThe table:\n\n" + TABLE + "\nMore text.\n")

    def write(self, rel, text):
        path = os.path.join(self.repo, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def run_check(self):
        return subprocess.run([sys.executable, SCRIPT, "--repo", self.repo],
                              capture_output=True, text=True, timeout=60)

    def test_includes_by_library(self):
        # (file, included header, offending library pair or None when allowed)
        cases = [
            ("src/platform_base/clock.cpp", "core/json.h", None),
            ("src/platform_base/clock_win.cpp", "platform_base/path_text.h", None),
            ("src/platform_base/clock.cpp", "platform/http.h", "platform_base -> platform"),
            ("src/platform/run_key_posix.cpp", "platform/http.h", None),
            ("src/platform/run_key_posix.cpp", "platform_base/clock.h", None),
            ("src/logscan/claude_logs_scan.cpp", "platform_base/clock.h", None),
            ("src/logscan/claude_logs_scan.cpp", "platform/http.h", "logscan -> platform"),
            ("src/logscan/claude_logs_scan.cpp", "sources/claude/credentials.h",
             "logscan -> sources"),
            ("src/sources/claude/credentials.cpp", "logscan/claude_logs.h", None),
            ("src/sources/github/ci.cpp", "platform/http.h", None),
            ("src/sources/github/ci.cpp", "shell/tray.h", "sources -> shell"),
            ("src/shell/tray.cpp", "platform_base/clock.h", None),
            ("src/core/json.cpp", "platform_base/clock.h", "core -> platform_base"),
        ]
        for source, header, finding in cases:
            with self.subTest(source=source, header=header):
                self.fresh_tree()
                self.write(source, '#include <string>\n#include "%s"\n' % header)
                result = self.run_check()
                if finding is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn("%s:2: %s points up or sideways" % (source, finding),
                                  result.stdout)

    def test_a_folder_in_no_library_is_reported(self):
        self.write("src/record/assembler.cpp", '#include "core/json.h"\n')
        result = self.run_check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("src/record/assembler.cpp: in no library of src/layers.md", result.stdout)

    def test_readme_must_show_the_table_as_it_stands(self):
        self.write("src/shell/tray.cpp", '#include "platform_base/clock.h"\n')
        self.assertEqual(self.run_check().returncode, 0)
        for readme in (
            "# Layout\n\nno table at all\n",
            "# Layout\n\n" + TABLE.replace("the window", "the windows"),
            "# Layout\n\n" + "\n".join(TABLE.splitlines()[:-1]) + "\n",
        ):
            with self.subTest(readme=readme):
                self.write("README.md", readme)
                result = self.run_check()
                self.assertEqual(result.returncode, 1)
                self.assertIn("README.md: its layer table is not the one in src/layers.md",
                              result.stdout)

    def test_a_table_that_is_not_one_library_per_folder_stops_the_check(self):
        # (row as written, what the check says)
        cases = [
            ("| `platform_base` | `src/platform`: `clock` | Qt-free seams | core |",
             "platform_base: one folder per library"),
            ("| `platform_base` | `src/platform` | Qt-free seams | core |",
             "platform_base and platform share src/platform"),
            ("| `platform_base` | `src/platform/base` | Qt-free seams | core |",
             "platform_base: not a folder of src/: src/platform/base"),
        ]
        for row, said in cases:
            with self.subTest(row=row):
                self.fresh_tree()
                table = TABLE.replace("| `platform_base` | `src/platform_base` | Qt-free seams | core |", row)
                self.write("src/layers.md", table)
                result = self.run_check()
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(said, result.stdout + result.stderr)

    def test_links_to_an_unknown_library_stop_the_check(self):
        self.write("src/layers.md", TABLE.replace("logscan, platform |", "logscan, platfrom |"))
        result = self.run_check()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("sources links to unknown 'platfrom'", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
