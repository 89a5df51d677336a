#!/usr/bin/env python3
"""Lists the state of src/ that lives for the whole process, and the hooks tests set it with.

  scripts/count-state.py [SRC_DIR]

Variables: mutable objects with static storage, i.e. namespace-scope objects that are not
const/constexpr (globals, statics in unnamed namespaces, inline variables in headers), static
data members and function-local statics; `extern` declarations are no definitions and are
skipped. Hooks: the distinct names ending in `_for_testing` that are called or declared as
functions. Prints one line per variable and per hook, then the totals on standard error. The
C++ is read with a small scanner (comments, strings and preprocessor lines removed, braces
tracked), not a compiler, so read the list rather than trust the figure alone.
"""
import os, re, sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else "src"

def strip(text):
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i); i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2); seg = text[i:j + 2]; out.append("\n" * seg.count("\n")); i = j + 2
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:]); end = ")" + m.group(1) + '"'
            j = text.find(end, i); seg = text[i:j + len(end)]
            out.append('""' + "\n" * seg.count("\n")); i = j + len(end)
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c); i = j + 1
        elif c == "#" and (i == 0 or text[i - 1] == "\n" or text[:i].rstrip(" \t").endswith("\n")):
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0: k = n; break
                if text[k - 1] == "\\": j = k + 1; continue
                break
            out.append("\n" * text[i:k].count("\n")); i = k
        else:
            out.append(c); i += 1
    return "".join(out)

IMMUTABLE = re.compile(r"\b(constexpr|constinit\s+const|consteval)\b|^\s*(static\s+|inline\s+|extern\s+)*const\b")
NOT_VAR = re.compile(r"^\s*(using|typedef|template|friend|namespace|class|struct|enum|union|static_assert|return|extern)\b")

def is_var(stmt):
    s = " ".join(stmt.split())
    if not s or NOT_VAR.match(s) or "operator" in s: return False
    while re.search(r"<[^<>]*>", s):
        s = re.sub(r"<[^<>]*>", "T", s)
    head = s.split("=", 1)[0]
    # a declaration with a parameter list before any initialiser is a function
    if "(" in head and not re.search(r"\w\s*\{", head): return False
    if not re.search(r"[A-Za-z_]\w*\s*(\[[^\]]*\])?\s*$", head.split("{")[0].strip()): return False
    if len(head.split("{")[0].split()) < 2: return False
    return True

def scan(path, rel, hits):
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    stack = []  # 'ns', 'class', 'fn', 'init'
    stmt, line, start = "", 1, 1
    for ch in text:
        if ch == "\n": line += 1
        if ch == "{":
            head = " ".join(stmt.split())
            if re.search(r"\bnamespace\b", head) or head.startswith('extern ""'): kind = "ns"
            elif re.search(r"\b(class|struct|union|enum)\b[^()=]*$", head): kind = "class"
            elif head.endswith("=") or re.search(r"[\w\]>]\s*$", head) and not head.endswith(")") and not re.search(r"\b(else|do|try|const|override|noexcept|mutable)$", head) and stack[-1:] != ["fn"] and "(" not in head:
                kind = "init"
            else: kind = "fn"
            stack.append((kind, stmt))
            stmt = "" if kind != "init" else stmt + "{"
            continue
        if ch == "}":
            kind, saved = stack.pop() if stack else ("fn", "")
            stmt = saved + "{}" if kind == "init" else ""
            continue
        if ch == ";":
            kinds = [k for k, _ in stack]
            s = " ".join(stmt.split())
            if "init" not in kinds:
                scope = "fn" if "fn" in kinds else ("class" if "class" in kinds else "ns")
                if scope == "ns" and is_var(s) and not IMMUTABLE.search(s):
                    hits.append((rel, start, "namespace", s))
                elif scope in ("fn", "class") and re.match(r"^(inline\s+)?(static|thread_local)\b", s) \
                        and not IMMUTABLE.search(s) and is_var(s) and kinds[-1] in ("fn", "class"):
                    hits.append((rel, start, "static " + ("local" if scope == "fn" else "member"), s))
            stmt = ""
            continue
        if not stmt.strip() and not ch.isspace(): start = line
        stmt += ch

HOOK = re.compile(r"\b(\w+_for_testing)\s*\(")

hits = []
hooks = {}
for root, _, files in os.walk(ROOT):
    for name in sorted(files):
        if name.endswith((".h", ".cpp")):
            p = os.path.join(root, name)
            rel = os.path.relpath(p, os.path.dirname(ROOT.rstrip("/")) or ".")
            scan(p, rel, hits)
            for hook in HOOK.findall(strip(open(p, encoding="utf-8", errors="replace").read())):
                hooks.setdefault(hook, rel)
for rel, n, kind, s in sorted(hits):
    print(f"{rel}:{n}: [{kind}] {s[:110]}")
for hook, rel in sorted(hooks.items()):
    print(f"{rel}: [hook] {hook}")
by_kind = {}
for h in hits:
    by_kind[h[2]] = by_kind.get(h[2], 0) + 1
print(f"{len(hits)} mutable variables in {len({h[0] for h in hits})} files "
      f"({', '.join(f'{k}: {v}' for k, v in sorted(by_kind.items()))}); "
      f"{len(hooks)} *_for_testing hooks", file=sys.stderr)
