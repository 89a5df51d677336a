#!/usr/bin/env python3
"""Checks every #include "folder/…" in src/ against the layer table, src/layers.md.

The table has one row per library: its folder of src/ (one library per folder, and a folder's
subfolders belong to it) and the libraries it links to. A file may include its own library and
every library its library reaches through those links.

Prints one line per offending include (file:line: library -> library) and a library-to-library
include table with --table. Also fails when README.md does not show the table as it stands.
Exit status 1 on any finding. --repo DIR checks another tree laid out the same way.
"""
import os
import re
import sys

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
if "--repo" in sys.argv:
    REPO = sys.argv[sys.argv.index("--repo") + 1]
ROOT = os.path.join(REPO, "src")
TABLE = os.path.join(ROOT, "layers.md")
README = os.path.join(REPO, "README.md")

INCLUDE = re.compile(r'\s*#\s*include\s+"([a-z_]+/[^"]+)"')
NAME = re.compile(r"`([^`]+)`")


class Row:
    def __init__(self, name, folder, links):
        self.name = name
        self.folder = folder  # relative to src/
        self.links = links


def table_lines(path):
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.startswith("|")]


def parse_table(lines):
    rows = []
    for line in lines[2:]:  # the header and its rule
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 4:
            raise SystemExit(f"check-layers: {TABLE}: a row needs 4 cells: {line}")
        name = NAME.search(cells[0]).group(1)
        folders = NAME.findall(cells[1])
        if len(folders) != 1 or cells[1] != f"`{folders[0]}`":
            raise SystemExit(f"check-layers: {TABLE}: {name}: one folder per library, "
                             f"not {cells[1]}")
        folder = folders[0].rstrip("/")
        if not folder.startswith("src/") or "/" in folder[4:]:
            raise SystemExit(f"check-layers: {TABLE}: {name}: not a folder of src/: {folder}")
        links = re.sub(r"\(.*?\)", "", cells[3])
        links = [w.strip() for w in links.split(",") if w.strip() not in ("", "—")]
        rows.append(Row(name, folder[4:], links))
    seen = {}
    for r in rows:
        if r.folder in seen:
            raise SystemExit(f"check-layers: {TABLE}: {seen[r.folder]} and {r.name} share "
                             f"src/{r.folder}")
        seen[r.folder] = r.name
    names = {r.name for r in rows}
    for r in rows:
        for target in r.links:
            if target not in names:
                raise SystemExit(f"check-layers: {TABLE}: {r.name} links to unknown '{target}'")
    return rows


def reach(rows):
    """Every library each library may include: itself and all it links to, directly or not."""
    links = {r.name: r.links for r in rows}
    out = {}
    for r in rows:
        seen, todo = {r.name}, list(r.links)
        while todo:
            n = todo.pop()
            if n not in seen:
                seen.add(n)
                todo.extend(links[n])
        out[r.name] = seen
    return out


def library_of(rows, rel):
    """The library a file of src/ (path relative to it, '/'-separated) belongs to, or None."""
    folder = rel.split("/", 1)[0] if "/" in rel else None
    for r in rows:
        if r.folder == folder:
            return r.name
    return None


def main():
    lines = table_lines(TABLE)
    rows = parse_table(lines)
    allowed = reach(rows)
    bad = []
    table = {}
    for root, _, files in os.walk(ROOT):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            rel = os.path.relpath(os.path.join(root, name), ROOT).replace(os.sep, "/")
            lib = library_of(rows, rel)
            if lib is None:
                bad.append(f"src/{rel}: in no library of src/layers.md")
                continue
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = library_of(rows, m.group(1))
                    if target is None:
                        bad.append(f"src/{rel}:{n}: includes '{m.group(1)}', in no library")
                        continue
                    if target != lib:
                        table[(lib, target)] = table.get((lib, target), 0) + 1
                        if target not in allowed[lib]:
                            bad.append(f"src/{rel}:{n}: {lib} -> {target} points up or sideways")
    with open(README, encoding="utf-8") as f:
        readme = f.read().split("\n")
    block = len(lines)
    if not any(readme[i : i + block] == lines for i in range(len(readme) - block + 1)):
        bad.append("README.md: its layer table is not the one in src/layers.md")
    if "--table" in sys.argv:
        for (a, b), count in sorted(table.items()):
            print(f"{a:13} -> {b:13} {count}")
    for line in bad:
        print(line)
    if bad:
        print(f"check-layers: {len(bad)} finding(s) against the layer table", file=sys.stderr)
        return 1
    print("check-layers: every include points down the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
