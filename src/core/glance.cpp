/*
 * Builds the tray and window texts from a sent record and the `now` the caller passes, keeping no
 * state of its own. Countdowns take two steps: reset_instant fixes the moment of a reset and
 * resets_in_text counts down to it, so they go on falling while no new record comes. tray_tooltip
 * and tray_menu_lines join the smaller texts, and both leave countdowns out unless the figures are
 * live. The tool tip's length is counted in characters, not bytes, because the texts hold signs
 * such as "—" and "·".
 */
#include "core/glance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/countdown.h"
#include "core/hook_waits.h"
#include "core/utf8.h"

namespace tolvo {
namespace {

std::string percent_text(std::optional<long long> percent) {
  return std::to_string(percent.value_or(0)) + " %";
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Characters of `text` as cut_chars counts them.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  // Counts the bytes that start a character: UTF-8 continuation bytes have 10 as their top two
  // bits. "—" takes three bytes and counts as one.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

SessionBand session_band(long long percent) {
  if (percent >= 95) return SessionBand::CRITICAL;
  if (percent >= 80) return SessionBand::HIGH;
  return SessionBand::CALM;
}

std::optional<double> reset_instant(double sent_at, std::optional<long long> minutes) {
  if (!minutes || *minutes <= 0) return std::nullopt;
  // Minutes to seconds: a record sent at 1000 with 5 minutes left resets at 1300, whatever the
  // time of display.
  return sent_at + static_cast<double>(*minutes) * 60;
}

std::string resets_in_text(std::optional<double> reset_at, double now) {
  if (!reset_at) return "";
  // A past instant counts as zero left, and the division below drops started minutes: 119 s left
  // is passed on as 1 minute.
  const double left = std::max(0.0, *reset_at - now);
  return "resets in " + _format_reset(static_cast<long long>(left / 60));
}

std::string dollars_text(double dollars) {
  if (!std::isfinite(dollars)) return "$—";
  return "$" + fixed(dollars, 2);
}

std::string tokens_text(long long tokens) {
  if (tokens >= 1'000'000) return fixed(static_cast<double>(tokens) / 1e6, 1) + "M tokens";
  // Thousands are cut, not rounded: 10,999 gives "10k tokens" and 999,999 gives "999k tokens", so
  // this form never reaches "1000k". Below 10,000 the exact number is shown.
  if (tokens >= 10'000) return std::to_string(tokens / 1000) + "k tokens";
  return std::to_string(tokens) + (tokens == 1 ? " token" : " tokens");
}

std::string age_text(double age) {
  // An event stamped later than `now` has a negative age; it reads as "0 s ago".
  const long long s = static_cast<long long>(std::max(0.0, age));
  if (s < 60) return std::to_string(s) + " s ago";
  if (s < 3600) return std::to_string(s / 60) + " min ago";
  return _format_reset(s / 60) + " ago";
}

std::vector<std::string> hook_wait_lines(const std::vector<HookEvent>& waits, double now) {
  std::vector<std::string> lines;
  for (const HookEvent& wait : waits) {
    std::string line = hook_wait_summary(wait) + " — " + hook_wait_place(wait);
    if (!wait.message.empty()) line += " · " + wait.message;
    lines.push_back(line + " · " + age_text(now - wait.at));
  }
  return lines;
}

std::string github_counts_text(long long issues, long long prs) {
  return std::to_string(issues) + (issues == 1 ? " issue · " : " issues · ") + std::to_string(prs) +
         (prs == 1 ? " PR" : " PRs");
}

std::vector<std::string> stale_reasons(const SentRecord& sent, double now) {
  std::vector<std::string> why;
  if (sent.interval > 0) {
    const double age = now - sent.sent_at;
    // Strictly more than two intervals: polling every 60 s, an age of 120 s is still fresh and 121
    // s is stale. An interval of 0 or less skips this test.
    if (age > STALE_AFTER_INTERVALS * static_cast<double>(sent.interval)) {
      why.push_back("no new record for " + _format_reset(static_cast<long long>(age / 60)) +
                    " (polls every " + std::to_string(sent.interval) + " s)");
    }
  }
  if (sent.usage == UsageFigures::COPY_AFTER_REFUSAL) {
    why.push_back("rate limits are the last good copy — the usage service refused the request");
  } else if (sent.usage == UsageFigures::COPY_AFTER_TROUBLE) {
    why.push_back("rate limits are the last good copy — the usage service sent no figures");
  }
  return why;
}

std::string tray_tooltip(const std::optional<SentRecord>& sent, const std::string& connection,
                         double now, const std::optional<std::string>& session_pace) {
  std::string text = "Tolvo — ";
  if (!sent) {
    text += connection.empty() ? "starting" : connection;
  } else {
    const Record& r = sent->record;
    if (std::optional<std::string> waiting = hook_wait_line(sent->waits)) text += *waiting + " · ";
    text += "session " + percent_text(r.session_percent);
    const std::string resets =
        sent->usage == UsageFigures::LIVE
            ? resets_in_text(reset_instant(sent->sent_at, r.session_reset_minutes), now)
            : "";
    if (!resets.empty()) text += " (" + resets + ")";
    text += " · week " + percent_text(r.weekly_percent);
    if (r.cost_today) text += " · today " + dollars_text(*r.cost_today);
    if (!stale_reasons(*sent, now).empty()) text += " · stale";
    // The 3 stands for " · ", three characters though four bytes. After 100 characters of text a
    // pace of up to 24 still fits; a longer one is dropped whole, not cut.
    if (session_pace && code_points(text) + 3 + code_points(*session_pace) <= TOOLTIP_MAX_CHARS)
      text += " · " + *session_pace;
  }
  // Leaves one place for "…": 126 characters and the mark make 127.
  if (code_points(text) > TOOLTIP_MAX_CHARS) text = cut_chars(text, TOOLTIP_MAX_CHARS - 1) + "…";
  return text;
}

std::vector<std::string> tray_menu_lines(const SentRecord& sent, double now) {
  const Record& r = sent.record;
  const bool live = sent.usage == UsageFigures::LIVE;
  std::vector<std::string> lines = hook_wait_lines(sent.waits, now);
  if (lines.size() > TRAY_WAIT_LINES) {
    // Must be counted before the resize: 7 waits give 3 here, then four lines and "+ 3 more
    // sessions waiting".
    const std::size_t more = lines.size() - TRAY_WAIT_LINES;
    lines.resize(TRAY_WAIT_LINES);
    lines.push_back("+ " + std::to_string(more) + (more == 1 ? " more session" : " more sessions") +
                    " waiting");
  }
  auto window_line = [&](const char* name, std::optional<long long> percent,
                         std::optional<long long> minutes) {
    std::string line = std::string(name) + " " + percent_text(percent);
    const std::string resets =
        live ? resets_in_text(reset_instant(sent.sent_at, minutes), now) : "";
    if (!resets.empty()) line += " · " + resets;
    if (!live) line += " · last good copy";
    lines.push_back(line);
  };
  window_line("Session", r.session_percent, r.session_reset_minutes);
  window_line("Week", r.weekly_percent, r.weekly_reset_minutes);
  if (r.cost_today) {
    std::string line = "Today " + dollars_text(*r.cost_today);
    if (r.tokens_today) line += " · " + tokens_text(*r.tokens_today);
    lines.push_back(line);
  }
  if (r.github_present.value_or(false)) {
    lines.push_back("GitHub " + github_counts_text(r.issues.value_or(0), r.prs.value_or(0)));
  }
  return lines;
}

}  // namespace tolvo
