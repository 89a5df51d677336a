#!/usr/bin/env python3
"""Checks that every #include "folder/…" in src/ points down the layer table of design.md.

Prints one line per offending include (file:line: layer -> layer) and a folder-to-folder
include table with --table. Exit status 1 when an include points up or sideways.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")

# Which layers each layer may include (itself always included).
ALLOWED = {
    "core": set(),
    "platform": {"core"},
    "settings": {"core", "platform"},
    "sources": {"core", "platform"},
    "link": {"core", "platform"},
    "record": {"core", "platform", "settings", "sources"},
    "shell": {"core", "platform", "settings"},
    "daemon": {"core", "platform", "settings", "sources", "link", "record", "shell"},
}
INCLUDE = re.compile(r'\s*#\s*include\s+"([a-z_]+)/')


def main():
    bad = []
    table = {}
    for root, _, files in os.walk(ROOT):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, ROOT)
            layer = rel.split(os.sep)[0]
            if layer not in ALLOWED:
                bad.append(f"src/{rel}: folder '{layer}' is not a layer")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if target not in ALLOWED:
                        bad.append(f"src/{rel}:{n}: includes '{target}/', which is not a layer")
                        continue
                    if target != layer:
                        table[(layer, target)] = table.get((layer, target), 0) + 1
                    if target != layer and target not in ALLOWED[layer]:
                        bad.append(f"src/{rel}:{n}: {layer} -> {target} points up or sideways")
    if "--table" in sys.argv:
        for (a, b), count in sorted(table.items()):
            print(f"{a:9} -> {b:9} {count}")
    for line in bad:
        print(line)
    if bad:
        print(f"check-layers: {len(bad)} include(s) against the layer table", file=sys.stderr)
        return 1
    print("check-layers: every include points down the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
