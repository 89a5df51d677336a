#pragma once

// The latest record sent, as the desktop shows it at a glance: the tray's tool tip and menu
// lines, the session band of the icon, the countdowns counted from the record's reset instants
// and why a record's figures are no longer live. No Qt here; the window and the tray use it.

#include <optional>
#include <string>
#include <vector>

#include "core/sent_record.h"

namespace tolvo {

// Windows cuts a tray tool tip at 127 characters.
inline constexpr std::size_t TOOLTIP_MAX_CHARS = 127;
// A record is stale when no newer one came within this many poll intervals.
inline constexpr double STALE_AFTER_INTERVALS = 2;

// The session band the tray icon marks: below 80 %, 80 to 95 %, 95 % and above.
enum class SessionBand { CALM, HIGH, CRITICAL };
SessionBand session_band(long long percent);

// The instant a window resets, from a record sent at `sent_at` carrying `minutes` (nothing
// without a countdown: 0 means the service gave no reset time).
std::optional<double> reset_instant(double sent_at, std::optional<long long> minutes);

// "resets in 3h 26m" counted to `now` ("resets in 0m" once the instant is reached); "" without
// a reset instant.
std::string resets_in_text(std::optional<double> reset_at, double now);

// "$5.44".
std::string dollars_text(double dollars);

// "1.2M tokens", "840k tokens", "95 tokens".
std::string tokens_text(long long tokens);

// "12 s ago", "3 min ago", "2h 5m ago" for an age in seconds.
std::string age_text(double age);

// Lines of the tray menu about the Claude Code sessions waiting for the user at most; past it,
// one more line says how many more.
inline constexpr std::size_t TRAY_WAIT_LINES = 4;

// One line per Claude Code session that waits for the user (`waits` newest first), as the window
// and the tray menu list them: "Claude needs you — tolvo · Claude needs your permission to use
// Bash · 3 min ago".
std::vector<std::string> hook_wait_lines(const std::vector<HookEvent>& waits, double now);

// "3 issues · 2 PRs", "1 issue · 1 PR".
std::string github_counts_text(long long issues, long long prs);

// Why the record's figures are not live at `now`, or nothing: no newer record for more than two
// poll intervals, or rate limits that are the last good copy after a refused or failed probe.
std::vector<std::string> stale_reasons(const SentRecord& sent, double now);

// "Tolvo — session 72 % (resets in 3h 26m) · week 49 % · today $5.44", then the session pace
// when it fits; while Claude Code waits, its line first ("Tolvo — Claude needs you — tolvo ·
// session …"); before the first record "Tolvo — " and the connection state. At most
// TOOLTIP_MAX_CHARS characters.
std::string tray_tooltip(const std::optional<SentRecord>& sent, const std::string& connection,
                         double now, const std::optional<std::string>& session_pace = {});

// The figures the tray menu lists above "Show window", one line each: first the sessions that
// wait (TRAY_WAIT_LINES at most, then "+ 3 more sessions waiting"), then the figures.
std::vector<std::string> tray_menu_lines(const SentRecord& sent, double now);

}  // namespace tolvo
