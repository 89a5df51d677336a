/*
 * Fills the Copilot members of a record from two separately cached fetches: the user's seat in an
 * organisation and the credit usage of an enterprise or organisation. Both halves write into the
 * same record, and either one alone marks Copilot as present. A CopilotError from the seat fetch
 * is logged and the credits are still tried.
 */
#include <cmath>
#include <stdexcept>

#include "core/json_input.h"
#include "core/log.h"
#include "core/rounding.h"
#include "platform_base/clock.h"
#include "record/record_internal.h"
#include "sources/github/github_api.h"

namespace tolvo {
namespace {

// An editor name as the device shows it, cut like every other name.
constexpr std::size_t EDITOR_CHARS = 24;

constexpr double CP_CACHE_TTL = 60.0;
constexpr double CP_PREM_CACHE_TTL = 300.0;

// A hash of the inputs a cached result came from; the caches never hold the token itself.
std::string key_hash(std::initializer_list<std::string> parts) {
  // Each part goes in with its length, so different splits can't give the same text: "ab" and "c"
  // become "2:ab|1:c|", while "a" and "bc" become "1:a|2:bc|".
  std::string joined;
  for (const std::string& p : parts) joined += std::to_string(p.size()) + ":" + p + "|";
  return github_api::token_hash(joined);
}

long long round_to_int(double value) {
  // Tested before rounding because a long long ends near 9.22e18: NaN, infinity and sizes from
  // 9.2e18 up throw instead of being converted.
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
    throw std::overflow_error("credits used out of range: " + std::to_string(value));
  return round_half_even(value);
}

void seat_half(SourceCache<copilot_stats::Seat>& cp_cache, Record& out, const std::string& token,
               const std::string& org) {
  const double t = now();
  const std::string key = key_hash({token, org});
  const copilot_stats::Seat* fetched = nullptr;
  try {
    fetched = &cp_cache.get_or_fetch(key, t, CP_CACHE_TTL,
                                     [&] { return copilot_stats::fetch(token, org); });
  } catch (const copilot_stats::CopilotError& e) {
    log(std::string("Copilot seat fetch failed: ") + e.what());
    // Nothing has been written to `out` at this point, so the seat members stay unset.
    return;
  }
  const copilot_stats::Seat& seat = *fetched;
  out.copilot_present = true;
  out.copilot_seat = seat.status.empty() ? "off" : seat.status;
  out.copilot_last_active = seat.when.empty() ? "—" : seat.when;
  out.copilot_editor = detail::shown_text(seat.editor, EDITOR_CHARS);
}

void credit_half(SourceCache<copilot_stats::Credits>& cp_prem_cache, Record& out,
                 const std::string& token, const std::string& org, const std::string& enterprise,
                 long long allowance) {
  // An enterprise wins when both names are set, and scope and slug must switch together.
  const std::string scope = enterprise.empty() ? "org" : "enterprise";
  const std::string slug = enterprise.empty() ? org : enterprise;
  if (slug.empty()) return;

  const double t = now();
  // The allowance is an input of the fetch, so it belongs in the key; otherwise a result made with
  // the old value could answer for a new one.
  const std::string key = key_hash({token, scope, slug, std::to_string(allowance)});
  const copilot_stats::Credits& credits =
      cp_prem_cache.get_or_fetch(key, t, CP_PREM_CACHE_TTL, [&] {
        std::optional<long long> pool;
        // An allowance of 0 is handed on as no value, not as a pool of zero.
        if (allowance != 0) pool = allowance;
        return copilot_stats::fetch_premium_usage(token, slug, pool, scope);
      });
  if (!credits.available) return;
  out.copilot_present = true;
  out.credits_present = true;
  out.credits_percent = round_places(credits.pct, 1);
  out.credits_used = round_to_int(credits.used);
  out.credits_pool = credits.allowance;
  out.credits_scope = credits.scope.empty() ? "org" : credits.scope;
  out.credits_top_model = credits.top_model;
}

}  // namespace

namespace detail {

Record _copilot_fields(SourceCaches& caches, const Settings& cfg) {
  const std::string& token = cfg.github_token;
  const std::string& org = cfg.copilot_org;
  const std::string& enterprise = cfg.copilot_enterprise;
  const long long allowance = cfg.copilot_allowance;

  Record out;
  out.copilot_present = false;
  if (token.empty()) return out;
  if (!org.empty()) seat_half(caches.cp_cache, out, token, org);
  // Called even without an organisation, since an enterprise alone is enough; with neither it
  // returns at once.
  credit_half(caches.cp_prem_cache, out, token, org, enterprise, allowance);
  return out;
}

}  // namespace detail
}  // namespace tolvo
