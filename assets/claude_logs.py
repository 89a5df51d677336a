#!/usr/bin/env python3
"""Today's and this week's Claude Code spend, from the session logs below ~/.claude/projects.

Run as a program (``python3 claude_logs.py [--raw]``, or fed to ``python3 - --raw`` over ssh)
it prints the Today keys, or with ``--raw`` the raw totals that another machine can merge with
its own. With ``--days [--since=YYYY-MM-DD] [--until=YYYY-MM-DD]`` it prints the totals of
every local day instead (``tolvo-stats daily --hosts`` reads them). Needs Python 3.8 or later and nothing beyond the standard library.

As a module it offers the same stages as the daemon: ``aggregate`` (raw totals), ``merge``,
``to_payload_fields``, ``aggregate_to_dict`` / ``aggregate_from_dict`` and ``classify_model``.
The daemon's own scan gives byte for byte the same output for the same folder and time.
"""

import datetime
import json
import os
import re
import stat
import sys
import time

PRICING = {
    "opus-5": {"in": 5.0, "out": 25.0, "cache_write": 6.25, "cache_read": 0.5},
    "sonnet-5": {"in": 3.0, "out": 15.0, "cache_write": 3.75, "cache_read": 0.3},
    "fable-5": {"in": 10.0, "out": 50.0, "cache_write": 12.5, "cache_read": 1.0},
    "mythos-5": {"in": 10.0, "out": 50.0, "cache_write": 12.5, "cache_read": 1.0},
    "opus-4": {"in": 5.0, "out": 25.0, "cache_write": 6.25, "cache_read": 0.5},
    "sonnet-4": {"in": 3.0, "out": 15.0, "cache_write": 3.75, "cache_read": 0.3},
    "haiku-4": {"in": 1.0, "out": 5.0, "cache_write": 1.25, "cache_read": 0.1},
    "opus-3": {"in": 15.0, "out": 75.0, "cache_write": 18.75, "cache_read": 1.5},
    "sonnet-3": {"in": 3.0, "out": 15.0, "cache_write": 3.75, "cache_read": 0.3},
    "haiku-3": {"in": 0.8, "out": 4.0, "cache_write": 1.0, "cache_read": 0.08},
    # Older models of a line that were priced otherwise than its newest (the rows above).
    "opus-4-0": {"in": 15.0, "out": 75.0, "cache_write": 18.75, "cache_read": 1.5},
    "opus-4-1": {"in": 15.0, "out": 75.0, "cache_write": 18.75, "cache_read": 1.5},
    "haiku-3-0": {"in": 0.25, "out": 1.25, "cache_write": 0.3, "cache_read": 0.03},
}

FAMILIES = ("opus", "sonnet", "haiku", "fable", "other")

_WEEK = 604800
_INT64_MIN = -(2 ** 63)
_INT64_MAX = 2 ** 63 - 1
_TOKEN_KEYS = (
    "input_tokens",
    "output_tokens",
    "cache_creation_input_tokens",
    "cache_read_input_tokens",
)
_SEPARATORS = "\\/" if os.name == "nt" else "/"
# Lines longer than this many bytes are skipped unread, as lines that are no JSON are: no line
# Claude Code writes comes near it, and reading one would hold its size in memory.
_MAX_LINE = 8 << 20
# Lines whose arrays and objects nest deeper than this are skipped as lines that are no JSON,
# where the daemon's own reader stops too. The json module gives up on its own only at the
# interpreter's recursion limit, which differs between versions.
_MAX_DEPTH = 256
_JSON_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"')
_NOT_BRACKET = re.compile(r"[^\[\]{}]+")
_CHUNK = 1 << 18
_LINE_END = re.compile(b"[\r\n]")
_O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_O_BINARY = getattr(os, "O_BINARY", 0)
_SURROGATE = re.compile("[\ud800-\udfff]")


class LogScanError(Exception):
    """A log line whose members have a shape the scan does not guard against."""


class Aggregates:
    """Raw totals of Claude Code activity; percentages are made from them only at the end."""

    __slots__ = (
        "cost_today",
        "cost_week",
        "tokens_today",
        "cache_read_today",
        "cache_creation_today",
        "input_today",
        "by_model_today",
        "by_model_week",
        "sessions_today",
        "latest_project",
        "latest_project_ts",
    )

    def __init__(self):
        self.cost_today = 0.0
        self.cost_week = 0.0
        self.tokens_today = 0
        self.cache_read_today = 0
        self.cache_creation_today = 0
        self.input_today = 0
        self.by_model_today = {family: 0 for family in FAMILIES}
        self.by_model_week = {family: 0 for family in FAMILIES}
        self.sessions_today = set()
        self.latest_project = ""
        self.latest_project_ts = 0.0

    def __eq__(self, other):
        if not isinstance(other, Aggregates):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    def __repr__(self):
        fields = ", ".join("%s=%r" % (name, getattr(self, name)) for name in self.__slots__)
        return "Aggregates(%s)" % fields


def _opus_4_minor(m):
    """The minor version of an Opus 4 identifier: the number right after "opus-4-" ("-1" in
    claude-opus-4-1-20250805); none, a date (claude-opus-4-20250514) or another suffix
    ("@20250514", "-v1:0") mean 0. -1 when the identifier names no Opus 4 ("opus-45")."""
    at = m.find("opus-4")
    if at < 0:
        return -1
    i = at + 6
    if i < len(m) and "0" <= m[i] <= "9":
        return -1
    if i >= len(m) or m[i] != "-":
        return 0
    i += 1
    end = i
    while end < len(m) and "0" <= m[end] <= "9":
        end += 1
    if end == i or end - i > 2:
        return 0
    return int(m[i:end])


def classify_model(model):
    """(family, price row) of a model identifier."""
    if not model:
        return "other", PRICING["sonnet-5"]
    m = model.lower()
    if "opus" in m:
        if "-5" in m:
            return "opus", PRICING["opus-5"]
        minor = _opus_4_minor(m)
        if minor == 0:
            return "opus", PRICING["opus-4-0"]
        if minor == 1:
            return "opus", PRICING["opus-4-1"]
        if "-4" in m:
            return "opus", PRICING["opus-4"]
        return "opus", PRICING["opus-3"]
    if "sonnet" in m:
        if "-5" in m:
            return "sonnet", PRICING["sonnet-5"]
        if "-4" in m:
            return "sonnet", PRICING["sonnet-4"]
        return "sonnet", PRICING["sonnet-3"]
    if "haiku" in m:
        if "claude-3-haiku" in m:
            return "haiku", PRICING["haiku-3-0"]
        return "haiku", PRICING["haiku-4"] if "-4" in m else PRICING["haiku-3"]
    if "fable" in m:
        return "fable", PRICING["fable-5"]
    if "mythos" in m:
        return "fable", PRICING["mythos-5"]
    return "other", PRICING["sonnet-5"]


def _digits(s, at, n):
    part = s[at:at + n]
    if len(part) != n or not all("0" <= c <= "9" for c in part):
        return -1
    return int(part)


def _days_in_month(year, month):
    if month == 2:
        leap = (year % 4 == 0 and year % 100 != 0) or year % 400 == 0
        return 29 if leap else 28
    return 30 if month in (4, 6, 9, 11) else 31


def _days_from_civil(y, m, d):
    y -= m <= 2
    era = (y if y >= 0 else y - 399) // 400
    yoe = y - era * 400
    doy = (153 * (m - 3 if m > 2 else m + 9) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def _parse_timestamp(ts):
    """Seconds since the epoch of an ISO-8601 date-time, or None.

    YYYY-MM-DD, any one separator character, HH:MM[:SS[.fraction]], optional offset ±HH:MM or
    ±HHMM ("Z" stands for +00:00); without an offset the time is local. Parsed here rather than
    by datetime.fromisoformat, whose accepted forms differ between Python versions.
    """
    if not ts:
        return None
    if not isinstance(ts, str):
        raise LogScanError("timestamp is not text")
    s = ts.replace("Z", "+00:00")
    year, month, day = _digits(s, 0, 4), _digits(s, 5, 2), _digits(s, 8, 2)
    if year < 1 or month < 1 or month > 12 or day < 1 or s[4] != "-" or s[7] != "-":
        return None
    if day > _days_in_month(year, month) or len(s) <= 10:
        return None
    i = 11  # after one separator character
    hour, minute = _digits(s, i, 2), _digits(s, i + 3, 2)
    if hour < 0 or hour > 23 or minute < 0 or minute > 59 or i + 2 >= len(s) or s[i + 2] != ":":
        return None
    i += 5
    second = 0
    micros = 0
    if i < len(s) and s[i] == ":":
        second = _digits(s, i + 1, 2)
        if second < 0 or second > 59:
            return None
        i += 3
        if i < len(s) and s[i] == ".":
            i += 1
            start = i
            while i < len(s) and "0" <= s[i] <= "9":
                i += 1
            if i == start:
                return None
            micros = int((s[start:i] + "000000")[:6])  # microseconds; further digits cut off
    offset = None
    if i < len(s) and s[i] in ("+", "-"):
        sign = -1 if s[i] == "-" else 1
        offset_hours = _digits(s, i + 1, 2)
        minutes_at = i + 3
        if minutes_at < len(s) and s[minutes_at] == ":":
            minutes_at += 1
        offset_minutes = _digits(s, minutes_at, 2)
        if not (0 <= offset_hours <= 23 and 0 <= offset_minutes <= 59):
            return None
        i = minutes_at + 2
        offset = sign * (offset_hours * 3600 + offset_minutes * 60)
    if i != len(s):
        return None
    if offset is not None:
        secs = (_days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second
                - offset)
    else:
        # Local time. The calendar's first and last years are refused: resolving a local time
        # probes a day either side of it.
        if year <= 1 or year >= 9999:
            return None
        secs = int(datetime.datetime(year, month, day, hour, minute, second).timestamp())
    return (secs * 1000000 + micros) / 1000000


def _is_token_count(value):
    return (isinstance(value, int) and not isinstance(value, bool)
            and _INT64_MIN <= value <= _INT64_MAX)


def _count(usage, key):
    value = usage.get(key) or 0
    if not _is_token_count(value):
        raise LogScanError("token count is not an integer")
    return value


def _one_hour_writes(usage, creation):
    """Cache-creation tokens written with a one-hour lifetime, at most creation; 0 when the
    line does not say. A count that is not an integer is no error: it is left unknown."""
    split = usage.get("cache_creation")
    if not isinstance(split, dict):
        return 0
    value = split.get("ephemeral_1h_input_tokens")
    if not _is_token_count(value):
        return 0
    return min(value, creation)


def _line_cost(usage, pricing):
    """US dollars of one event. One-hour cache writes cost twice the input rate instead of
    cache_write."""
    creation = _count(usage, "cache_creation_input_tokens")
    one_hour = _one_hour_writes(usage, creation)
    cost = float(_count(usage, "input_tokens")) * pricing["in"]
    cost = cost + float(_count(usage, "output_tokens")) * pricing["out"]
    if one_hour > 0:
        cost = cost + float(creation - one_hour) * pricing["cache_write"]
        cost = cost + float(one_hour) * (2.0 * pricing["in"])
    else:
        cost = cost + float(creation) * pricing["cache_write"]
    cost = cost + float(_count(usage, "cache_read_input_tokens")) * pricing["cache_read"]
    return cost / 1000000.0


def _project_basename(jsonl_path):
    """Short project name from the folder that holds a log file (-home-me-my-repo gives repo)."""
    folder = os.path.basename(os.path.dirname(jsonl_path))
    pieces = [piece for piece in folder.split("-") if piece]
    return (pieces[-1] if pieces else folder)[:24]


def _cwd_project(cwd):
    trimmed = cwd.rstrip(_SEPARATORS)
    cut = max(trimmed.rfind(sep) for sep in _SEPARATORS)
    return trimmed[cut + 1:][:24]


def _clean(text):
    # The json module keeps an escaped lone surrogate; it reads as U+FFFD everywhere else.
    return _SURROGATE.sub("\ufffd", text)


def _add(total, value):
    total += value
    if not (_INT64_MIN <= total <= _INT64_MAX):
        raise LogScanError("token sum out of range")
    return total


def _reject_constant(name):
    raise ValueError("not JSON: " + name)


def _join(top, rel):
    return top + rel if not top or top.endswith(b"/") else top + b"/" + rel


def _open_log(path):
    """The file for binary reading, or None when it cannot be opened or is no regular file.
    Opened without waiting: a FIFO put in the file's place since it was listed would otherwise
    hold the scan until something writes to it."""
    try:
        fd = os.open(path, os.O_RDONLY | _O_NONBLOCK | _O_BINARY)
    except OSError:
        return None
    try:
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError:
        regular = False
    if not regular:
        os.close(fd)
        return None
    return os.fdopen(fd, "rb")


def _lines(handle):
    """The lines of a file opened for binary reading, decoded as UTF-8 with undecodable bytes
    read as U+FFFD. A line feed, a carriage return and the two together end a line (the pair
    also ends an empty one). A line longer than _MAX_LINE bytes is dropped as it is read."""
    parts = []  # the unfinished line so far
    size = 0
    skipping = False
    while True:
        chunk = handle.read(_CHUNK)
        if not chunk:
            break
        start = 0
        for end in _LINE_END.finditer(chunk):
            at = end.start()
            if not skipping and size + at - start <= _MAX_LINE:
                parts.append(chunk[start:at])
                yield b"".join(parts).decode("utf-8", "replace")
            parts = []
            size = 0
            skipping = False
            start = at + 1
        rest = len(chunk) - start
        if skipping or size + rest > _MAX_LINE:
            skipping = True
            parts = []
            size = 0
        elif rest:
            parts.append(chunk[start:])
            size += rest
    if size and not skipping:
        yield b"".join(parts).decode("utf-8", "replace")


def _list_logs(top):
    """Every *.jsonl below top, as a path relative to it (bytes). Links to folders are not
    followed; folders that cannot be listed are passed over."""
    found = []
    pending = [b""]
    while pending:
        rel_dir = pending.pop()
        try:
            entries = os.scandir(_join(top, rel_dir) if rel_dir else top)
        except OSError:
            continue
        with entries:
            while True:
                try:
                    entry = next(entries)
                except (StopIteration, OSError):
                    break
                rel = rel_dir + b"/" + entry.name if rel_dir else entry.name
                try:
                    is_dir = entry.is_dir()
                except OSError:
                    is_dir = False
                if is_dir:
                    try:
                        is_link = entry.is_symlink()
                    except OSError:
                        is_link = True
                    if not is_link:
                        pending.append(rel)
                elif entry.name.endswith(b".jsonl"):
                    found.append(rel)
    return found


def _nests_deeper(text, limit):
    """Whether the arrays and objects of a JSON text nest more than `limit` levels, every
    member counted (a later duplicate replaces an earlier one only in the parsed value)."""
    depth = 0
    for c in _NOT_BRACKET.sub("", _JSON_STRING.sub("", text)):
        if c in "[{":
            depth += 1
            if depth > limit:
                return True
        else:
            depth -= 1
    return False


def _assistant_lines(handle):
    """(line object, time) of every assistant line of a file whose timestamp reads."""
    for raw in _lines(handle):
        line = raw.strip()
        if not line or line[0] != "{":
            continue
        # Without the quoted word or a \u escape the line cannot decode to an assistant
        # line: skip the parse.
        if '"assistant"' not in line and "\\u00" not in line:
            continue
        try:
            obj = json.loads(line, parse_constant=_reject_constant)
        except (ValueError, RecursionError):
            continue
        # Fewer brackets than the limit cannot nest deeper than it.
        if line.count("[") + line.count("{") > _MAX_DEPTH and _nests_deeper(line, _MAX_DEPTH):
            continue
        if obj.get("type") != "assistant":
            continue
        ts = _parse_timestamp(obj.get("timestamp") or "")
        if ts is None:
            continue
        yield obj, ts


def _usage(obj, path):
    """(family, model identifier, the four token counts, cost, total) of a counted line."""
    message = obj.get("message") or {}
    if not isinstance(message, dict):
        raise LogScanError(path + ": message is not an object")
    usage = message.get("usage") or {}
    if not isinstance(usage, dict):
        raise LogScanError(path + ": usage is not an object")
    model = message.get("model") or obj.get("model") or ""
    if not isinstance(model, str):
        raise LogScanError(path + ": model is not text")
    model = _clean(model)
    family, row = classify_model(model)
    counts = [_count(usage, key) for key in _TOKEN_KEYS]
    cost_value = obj.get("costUSD")
    if isinstance(cost_value, (int, float)) and not isinstance(cost_value, bool):
        try:
            cost = float(cost_value)
        except OverflowError:
            raise LogScanError(path + ": costUSD is out of range")
    else:
        cost = _line_cost(usage, row)
    total = sum(counts)
    if not (_INT64_MIN <= total <= _INT64_MAX):
        raise LogScanError(path + ": token total out of range")
    return family, model, counts, cost, total


def _pair_key(obj, place):
    """What repeats of one response share: (message id, request id); else a place of its own."""
    message = obj.get("message") or {}
    message_id = message.get("id")
    request_id = obj.get("requestId")
    if isinstance(message_id, str) and message_id and isinstance(request_id, str) and request_id:
        return _clean(message_id), _clean(request_id)
    return place, None


def aggregate(claude_dir=None, now=None):
    """Raw totals of the logs below claude_dir (default ~/.claude/projects) at time now."""
    if claude_dir is None:
        claude_dir = os.path.join(os.path.expanduser("~"), ".claude", "projects")
    if now is None:
        now = time.time()
    local = time.localtime(now)
    today_start = datetime.datetime(local.tm_year, local.tm_mon, local.tm_mday).timestamp()
    week_start = now - _WEEK
    agg = Aggregates()

    # Claude Code writes a response as one line per content block, each repeating the message
    # id, request id and usage: such lines count once per (message id, request id), the last
    # line supplying the figures, in the order the pairs were first met.
    contributions = {}
    top = os.fsencode(claude_dir)
    for rel in sorted(_list_logs(top)):
        path_bytes = _join(top, rel)
        try:
            st = os.stat(path_bytes)
        except OSError:
            continue
        if not stat.S_ISREG(st.st_mode) or st.st_mtime < week_start:
            continue
        handle = _open_log(path_bytes)
        if handle is None:
            continue
        path = path_bytes.decode("utf-8", "replace")
        stem = rel.rsplit(b"/", 1)[-1][:-len(b".jsonl")].decode("utf-8", "replace")
        folder_project = _project_basename(path)
        contributed_today = False
        with handle:
            for obj, ts in _assistant_lines(handle):
                if ts < week_start:
                    continue
                family, model, counts, cost, total = _usage(obj, path)
                today = ts >= today_start
                contributions[_pair_key(obj, len(contributions))] = (
                    cost, counts, total, family, today)

                if not today:
                    continue
                session = obj.get("sessionId") or stem
                if not isinstance(session, str):
                    raise LogScanError(path + ": sessionId is not text")
                agg.sessions_today.add(_clean(session))
                contributed_today = True
                if ts > agg.latest_project_ts:
                    cwd = obj.get("cwd")
                    if cwd and not isinstance(cwd, str):
                        raise LogScanError(path + ": cwd is not text")
                    agg.latest_project_ts = ts
                    agg.latest_project = _cwd_project(_clean(cwd)) if cwd else folder_project
        if contributed_today and not agg.latest_project:
            agg.latest_project = folder_project

    for cost, counts, total, family, today in contributions.values():
        agg.cost_week += cost
        agg.by_model_week[family] = _add(agg.by_model_week[family], total)
        if today:
            agg.cost_today += cost
            agg.tokens_today = _add(agg.tokens_today, total)
            agg.input_today = _add(agg.input_today, counts[0])
            agg.cache_creation_today = _add(agg.cache_creation_today, counts[2])
            agg.cache_read_today = _add(agg.cache_read_today, counts[3])
            agg.by_model_today[family] = _add(agg.by_model_today[family], total)
    return agg


def to_payload_fields(agg):
    """The Today keys of the device record."""

    def shares(by_model):
        counted = sum(by_model.values())
        if counted <= 0:
            return [0, 0, 0, 0]
        return [round(100.0 * float(by_model.get(family, 0)) / float(counted))
                for family in ("opus", "sonnet", "haiku", "fable")]

    today = shares(agg.by_model_today)
    week = shares(agg.by_model_week)
    denominator = agg.input_today + agg.cache_creation_today + agg.cache_read_today
    cache_hit = (round(100.0 * float(agg.cache_read_today) / float(denominator))
                 if denominator != 0 else 0)
    return {
        "c": round(agg.cost_today, 3),
        "cw": round(agg.cost_week, 2),
        "mo": today[0],
        "ms": today[1],
        "mh": today[2],
        "mf": today[3],
        "mow": week[0],
        "msw": week[1],
        "mhw": week[2],
        "mfw": week[3],
        "ch": cache_hit,
        "tk": agg.tokens_today,
        "se": len(agg.sessions_today),
        "pj": agg.latest_project,
    }


def merge(a, b):
    """A new Aggregates with the sums of a and b; on equal project times a's project wins."""
    out = Aggregates()
    out.cost_today = a.cost_today + b.cost_today
    out.cost_week = a.cost_week + b.cost_week
    out.tokens_today = a.tokens_today + b.tokens_today
    out.cache_read_today = a.cache_read_today + b.cache_read_today
    out.cache_creation_today = a.cache_creation_today + b.cache_creation_today
    out.input_today = a.input_today + b.input_today
    for name in ("by_model_today", "by_model_week"):
        x, y = getattr(a, name), getattr(b, name)
        setattr(out, name, {k: x.get(k, 0) + y.get(k, 0) for k in list(x) + [k for k in y if k not in x]})
    out.sessions_today = set(a.sessions_today) | set(b.sessions_today)
    if b.latest_project_ts > a.latest_project_ts:
        out.latest_project, out.latest_project_ts = b.latest_project, b.latest_project_ts
    else:
        out.latest_project, out.latest_project_ts = a.latest_project, a.latest_project_ts
    return out


def aggregate_to_dict(agg):
    """The raw layout: unrounded totals, the sessions as a sorted list."""
    return {
        "cost_today": agg.cost_today,
        "cost_week": agg.cost_week,
        "tokens_today": agg.tokens_today,
        "cache_read_today": agg.cache_read_today,
        "cache_creation_today": agg.cache_creation_today,
        "input_today": agg.input_today,
        "by_model_today": dict(agg.by_model_today),
        "by_model_week": dict(agg.by_model_week),
        "sessions_today": sorted(agg.sessions_today),
        "latest_project": agg.latest_project,
        "latest_project_ts": agg.latest_project_ts,
    }


def _number_text(value):
    return isinstance(value, str) and value.strip() != ""


def _to_float(d, name):
    value = d.get(name, 0.0)
    if isinstance(value, (bool, int, float)) or _number_text(value):
        try:
            return float(value)
        except ValueError:
            pass
    raise ValueError("%s: cannot convert %r to a number" % (name, value))


def _to_int(value, name):
    if isinstance(value, (bool, int, float)) or _number_text(value):
        try:
            result = int(value)
        except (ValueError, OverflowError):
            result = None
        if result is not None and _INT64_MIN <= result <= _INT64_MAX:
            return result
    raise ValueError("%s: cannot convert %r to a number" % (name, value))


def aggregate_from_dict(d):
    """Reads the raw layout back; a member of the wrong type raises ValueError."""
    if not isinstance(d, dict):
        raise TypeError("raw totals are not a JSON object")
    agg = Aggregates()
    agg.cost_today = _to_float(d, "cost_today")
    agg.cost_week = _to_float(d, "cost_week")
    for name in ("tokens_today", "cache_read_today", "cache_creation_today", "input_today"):
        setattr(agg, name, _to_int(d.get(name, 0), name))
    for name in ("by_model_today", "by_model_week"):
        received = d.get(name)
        if not received:
            continue
        if not isinstance(received, dict):
            raise ValueError("%s: cannot convert %r" % (name, received))
        target = getattr(agg, name)
        for family, value in received.items():
            target[family] = _to_int(value, name + "." + family)
    sessions = d.get("sessions_today")
    if sessions:
        if not isinstance(sessions, list) or not all(isinstance(s, str) for s in sessions):
            raise ValueError("sessions_today: cannot convert %r" % (sessions,))
        agg.sessions_today = set(sessions)
    project = d.get("latest_project", "")
    if not isinstance(project, str):
        raise ValueError("latest_project: cannot convert %r to text" % (project,))
    agg.latest_project = project
    agg.latest_project_ts = _to_float(d, "latest_project_ts")
    return agg


# A response's repeated lines follow each other in its file: this many counted lines stay open
# for a later repeat to supply the figures; a repeat met later is already counted.
_WINDOW = 64


def _local_day_start(date_text):
    year, month, day = (int(part) for part in date_text.split("-"))
    return datetime.datetime(year, month, day).timestamp()


def days(claude_dir=None, since=None, until=None):
    """Per local day ("YYYY-MM-DD") totals of all history, or of the days from since to until
    (both included): {"input_tokens", "output_tokens", "cache_write_tokens",
    "cache_read_tokens", "total_tokens", "cost", "by_model": {model: the same}}. Each line is
    priced and de-duplicated as in aggregate, whatever the age of its file."""
    if claude_dir is None:
        claude_dir = os.path.join(os.path.expanduser("~"), ".claude", "projects")
    start = _local_day_start(since) if since else float("-inf")
    end = float("inf")
    if until:
        last = datetime.date(*(int(part) for part in until.split("-")))
        if last < datetime.date.max:
            end = _local_day_start((last + datetime.timedelta(days=1)).isoformat())
    result = {}
    seen = set()

    def commit(entry):
        _, ts, model, counts, total, cost = entry
        if not start <= ts < end:
            return
        date = datetime.date.fromtimestamp(ts).isoformat()
        day = result.setdefault(date, {"totals": _fresh_totals(), "by_model": {}})
        for totals in (day["totals"], day["by_model"].setdefault(model, _fresh_totals())):
            for name, value in zip(_TOTAL_NAMES, counts + [total]):
                totals[name] = _add(totals[name], value)
            totals["cost"] += cost

    top = os.fsencode(claude_dir)
    for rel in sorted(_list_logs(top)):
        path_bytes = _join(top, rel)
        handle = _open_log(path_bytes)
        if handle is None:
            continue
        path = path_bytes.decode("utf-8", "replace")
        window = []
        with handle:
            for obj, ts in _assistant_lines(handle):
                if not start <= ts < end:
                    continue
                family, model, counts, cost, total = _usage(obj, path)
                session = obj.get("sessionId")
                if session and not isinstance(session, str):
                    raise LogScanError(path + ": sessionId is not text")
                entry = [_pair_key(obj, None), ts, model or "unknown", counts, total, cost]
                if entry[0][1] is not None:
                    open_entry = next((e for e in window if e[0] == entry[0]), None)
                    if open_entry is not None:
                        open_entry[1:] = entry[1:]
                        continue
                    if entry[0] in seen:
                        continue
                    seen.add(entry[0])
                window.append(entry)
                if len(window) > _WINDOW:
                    commit(window.pop(0))
        for entry in window:
            commit(entry)
    out = []
    for date in sorted(result):
        day = result[date]
        row = {"date": date}
        row.update(day["totals"])
        row["by_model"] = [dict({"model": model}, **day["by_model"][model])
                           for model in sorted(day["by_model"])]
        out.append(row)
    return {"days": out}


_TOTAL_NAMES = ("input_tokens", "output_tokens", "cache_write_tokens", "cache_read_tokens",
                "total_tokens")


def _fresh_totals():
    totals = {name: 0 for name in _TOTAL_NAMES}
    totals["cost"] = 0.0
    return totals


def _date_option(args, name):
    for arg in args:
        if arg.startswith(name + "="):
            value = arg[len(name) + 1:]
            datetime.date.fromisoformat(value)  # ValueError names a bad date
            if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", value):
                raise ValueError("not a date (YYYY-MM-DD): %r" % value)
            return value
    return None


def dumps(value):
    """The printed form: two-space indent, ASCII with \\u escapes, one trailing newline."""
    return json.dumps(value, indent=2, ensure_ascii=True) + "\n"


def main(argv=None):
    args = sys.argv[1:] if argv is None else argv
    if "--days" in args:
        result = days(since=_date_option(args, "--since"), until=_date_option(args, "--until"))
    else:
        agg = aggregate()
        result = aggregate_to_dict(agg) if "--raw" in args else to_payload_fields(agg)
    out = getattr(sys.stdout, "buffer", None)
    if out is None:
        sys.stdout.write(dumps(result))
    else:
        out.write(dumps(result).encode("ascii"))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
