"""The device record's keys are spelled in one place, the key table (src/core/record_keys.h).
Every other file of src/ reaches a key through its member of Record; a quoted key anywhere else
in src/ (a string literal that is the key, or one that holds it in quotes, such as a JSON text)
is a finding. A few literals are the same letters with another meaning; they are listed below
with their count per file, so a new one in the same file is still found."""

import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
TABLE = os.path.join("src", "core", "record_keys.h")

# (file below src/, literal) -> how often it occurs there, and why it is not a record key.
OTHER_MEANINGS = {
    ("platform_base/console_win.cpp", "w"): 2,  # the mode of a reopened stream
    ("daemon/worker.cpp", "s"): 1,  # seconds, after a number in a log line
    ("link/ble_link.cpp", "s"): 2,
    ("link/serial_link.cpp", "s"): 1,
    ("sources/claude/credentials.cpp", "s"): 1,
    ("sources/claude/remote_claude_logs.cpp", "s"): 1,
    ("link/ble_link.cpp", "ok"): 1,  # the connection status state
    ("link/serial_link.cpp", "ok"): 1,
    ("shell/main_window.cpp", "ok"): 1,
    ("sources/github/ci_stats.cpp", "ok"): 1,  # the status code of a CI run
    ("record/focus.cpp", "ok"): 1,
}


def table_keys(root=ROOT):
    with open(os.path.join(root, TABLE), encoding="utf-8") as f:
        return re.findall(r'RecordKey\{"([^"]+)"', f.read())


HEX_DIGITS = set("0123456789abcdefABCDEF")


def string_literals(text):
    """(line, contents) of every string literal of a C++ text, comments left out. Raw strings
    give their contents as written; ordinary ones with their escapes as written."""
    out = []
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and not (i and text[i - 1].isalnum()
                                                                    and text[i - 1] not in "Lu8U"):
            open_paren = text.index("(", i + 2)
            delim = text[i + 2:open_paren]
            close = text.index(")" + delim + '"', open_paren)
            out.append((line, text[open_paren + 1:close]))
            end = close + len(delim) + 2
            line += text.count("\n", i, end)
            i = end
        elif c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append((line, text[i + 1:j]))
            i = j + 1
        elif c == "'" and not (i and i + 1 < n and text[i - 1] in HEX_DIGITS
                               and text[i + 1] in HEX_DIGITS):  # not a digit separator
            j = i + 1
            while text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        else:
            i += 1
    return out


def quoted_keys(contents, keys):
    """The keys a literal spells: the whole literal, or a key in quotes inside it."""
    found = [contents] if contents in keys else []
    for k in re.findall(r'\\?"([a-z]{1,4})\\?"', contents):
        if k in keys:
            found.append(k)
    return found


def findings(root=ROOT, keys=None):
    keys = set(keys if keys is not None else table_keys(root))
    counts, where = {}, {}
    src = os.path.join(root, "src")
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            if rel == os.path.relpath(os.path.join(root, TABLE), src).replace(os.sep, "/"):
                continue
            with open(path, encoding="utf-8") as f:
                for line, contents in string_literals(f.read()):
                    for key in quoted_keys(contents, keys):
                        counts[(rel, key)] = counts.get((rel, key), 0) + 1
                        where.setdefault((rel, key), []).append(line)
    out = []
    for (rel, key), count in sorted(counts.items()):
        allowed = OTHER_MEANINGS.get((rel, key), 0)
        if count > allowed:
            lines = ", ".join(str(n) for n in where[(rel, key)])
            out.append(f'src/{rel}:{lines}: "{key}"')
    return out


class StringLiterals(unittest.TestCase):
    def test_comments_are_left_out_and_literals_of_every_form_are_read(self):
        text = (
            '// "cpm" in a comment\n'
            'r["pj"] = 1; /* "se" and\n "tk" */ x = "a\\"b";\n'
            "long n = 9'000'000; char q = '\"'; char z = '\\''; wchar_t w = L'\\\\'; u = 0xFF'FF;\n"
            'auto j = R"({"cpm":1,"x":"\\n"})"; auto k = R"d(")d";\n'
            's = u8"ch" L"c";\n'
        )
        self.assertEqual(
            string_literals(text),
            [(2, "pj"), (3, 'a\\"b'), (5, '{"cpm":1,"x":"\\n"}'), (5, '"'), (6, "ch"), (6, "c")],
        )

    def test_a_key_counts_as_a_whole_literal_or_in_quotes_inside_one(self):
        keys = {"s", "cpm", "pj"}
        cases = [
            ("s", ["s"]),
            ("cpm", ["cpm"]),
            ('{"cpm":1,"pj":"x"}', ["cpm", "pj"]),
            ('{\\"s\\":1}', ["s"]),
            ("seconds", []),
            ("cpms", []),
            ("s ", []),
        ]
        for contents, expected in cases:
            with self.subTest(contents):
                self.assertEqual(quoted_keys(contents, keys), expected)


class RecordKeyLiterals(unittest.TestCase):
    def test_the_table_lists_each_key_once(self):
        keys = table_keys()
        self.assertGreater(len(keys), 40)
        self.assertEqual(len(keys), len(set(keys)))
        for key in keys:
            self.assertRegex(key, r"^[a-z]{1,4}$")

    def test_no_record_key_is_spelled_outside_the_table(self):
        self.assertEqual(findings(), [])

    def test_a_key_spelled_in_another_file_is_found(self):
        import tempfile

        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, "src", "core"))
            os.makedirs(os.path.join(tmp, "src", "record"))
            with open(os.path.join(tmp, TABLE), "w", encoding="utf-8") as f:
                f.write('RecordKey{"cpm", &Record::m},\nRecordKey{"ok", &Record::o},\n')
            with open(os.path.join(tmp, "src", "record", "focus.cpp"), "w",
                      encoding="utf-8") as f:
                f.write('if (code == "ok") a();\nif (code == "ok") b();\nr.erase("cpm");\n')
            self.assertEqual(findings(tmp), ['src/record/focus.cpp:3: "cpm"',
                                             'src/record/focus.cpp:1, 2: "ok"'])


if __name__ == "__main__":
    unittest.main()
