// Model families and their prices: which row of PRICING an event's model pays, and what the
// event costs.
//
// The rows by family and version ("opus-4") hold the prices of the newest model of that line;
// the older models of a line that were priced otherwise have rows of their own, matched first:
// Opus 4 and 4.1 (at the Opus 3 prices) and Claude 3 Haiku.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "logscan/claude_logs.h"
#include "logscan/claude_logs_internal.h"

namespace tolvo {

const std::array<PriceRow, 13> PRICING = {{
    {"opus-5", 5.0, 25.0, 6.25, 0.5},
    {"sonnet-5", 3.0, 15.0, 3.75, 0.3},
    {"fable-5", 10.0, 50.0, 12.5, 1.0},
    {"mythos-5", 10.0, 50.0, 12.5, 1.0},
    {"opus-4", 5.0, 25.0, 6.25, 0.5},
    {"sonnet-4", 3.0, 15.0, 3.75, 0.3},
    {"haiku-4", 1.0, 5.0, 1.25, 0.1},
    {"opus-3", 15.0, 75.0, 18.75, 1.5},
    {"sonnet-3", 3.0, 15.0, 3.75, 0.3},
    {"haiku-3", 0.8, 4.0, 1.0, 0.08},
    {"opus-4-0", 15.0, 75.0, 18.75, 1.5},
    {"opus-4-1", 15.0, 75.0, 18.75, 1.5},
    {"haiku-3-0", 0.25, 1.25, 0.3, 0.03},
}};

namespace {

const PriceRow& row(std::string_view name) {
  for (const auto& r : PRICING)
    if (r.name == name) return r;
  throw std::logic_error("no price row " + std::string(name));
}

// Lower case as Python's str.lower() sees it, as far as the classification tests can tell:
// only two characters outside ASCII lower-case to something with an ASCII letter in it.
std::string lower_for_tests(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x212A) {  // KELVIN SIGN
      out += 'k';
    } else if (cp == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += "i\xCC\x87";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

bool has(const std::string& s, const char* needle) {
  return s.find(needle) != std::string::npos;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The minor version of an Opus 4 identifier: the number right after "opus-4-" ("-1" in
// claude-opus-4-1-20250805); none, a date (claude-opus-4-20250514) or another suffix
// ("@20250514", "-v1:0") mean 0. -1 when the identifier names no Opus 4 ("opus-45").
int opus_4_minor(const std::string& m) {
  const std::size_t at = m.find("opus-4");
  if (at == std::string::npos) return -1;
  std::size_t i = at + 6;
  if (i < m.size() && is_digit(m[i])) return -1;
  if (i >= m.size() || m[i] != '-') return 0;
  std::size_t end = ++i;
  while (end < m.size() && is_digit(m[end])) ++end;
  if (end == i || end - i > 2) return 0;
  return std::stoi(m.substr(i, end - i));
}

}  // namespace

FamilyTokens fresh_family_tokens() {
  return {{"opus", 0}, {"sonnet", 0}, {"haiku", 0}, {"fable", 0}, {"other", 0}};
}

std::pair<std::string, PriceRow> classify_model(std::string_view model) {
  if (model.empty()) return {"other", row("sonnet-5")};
  const std::string m = lower_for_tests(model);
  if (has(m, "opus")) {
    if (has(m, "-5")) return {"opus", row("opus-5")};
    const int minor = opus_4_minor(m);
    if (minor == 0) return {"opus", row("opus-4-0")};
    if (minor == 1) return {"opus", row("opus-4-1")};
    if (has(m, "-4")) return {"opus", row("opus-4")};
    return {"opus", row("opus-3")};
  }
  if (has(m, "sonnet")) {
    if (has(m, "-5")) return {"sonnet", row("sonnet-5")};
    if (has(m, "-4")) return {"sonnet", row("sonnet-4")};
    return {"sonnet", row("sonnet-3")};
  }
  if (has(m, "haiku")) {
    if (has(m, "claude-3-haiku")) return {"haiku", row("haiku-3-0")};
    return {"haiku", has(m, "-4") ? row("haiku-4") : row("haiku-3")};
  }
  if (has(m, "fable")) return {"fable", row("fable-5")};
  if (has(m, "mythos")) return {"fable", row("mythos-5")};
  return {"other", row("sonnet-5")};
}

double claude_logs_internal::_line_cost(const TokenCounts& u, const PriceRow& p) {
  double sum = static_cast<double>(u.input) * p.in;
  sum = sum + static_cast<double>(u.output) * p.out;
  // The one-hour share can never be more than was written.
  const long long one_hour = std::min(u.cache_creation_1h, u.cache_creation);
  if (one_hour > 0) {
    sum = sum + static_cast<double>(u.cache_creation - one_hour) * p.cache_write;
    sum = sum + static_cast<double>(one_hour) * (2.0 * p.in);
  } else {
    sum = sum + static_cast<double>(u.cache_creation) * p.cache_write;
  }
  sum = sum + static_cast<double>(u.cache_read) * p.cache_read;
  return sum / 1000000.0;
}

}  // namespace tolvo
