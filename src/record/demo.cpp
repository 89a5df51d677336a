/*
 * Makes up a plausible device record from random draws, without asking any source. The figures are
 * drawn first, then the mood rule of the live records runs over them. Its baselines in `state`
 * carry over between calls, so a PR or issue count drawn higher than the last one shows up as
 * news. demo_payload encodes the result as text.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/app.h"
#include "core/rounding.h"
#include "record/mood.h"
#include "record/record_internal.h"

namespace tolvo {
namespace {

// Demo records need variety, not reproducibility.
std::mt19937_64& rng() {
  // Seeded once, on first use; later draws continue the same sequence.
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Both ends can be drawn.
int randint(int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng());
}

double uniform(double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng());
}

template <std::size_t N>
const char* choice(const std::array<const char*, N>& options) {
  // The upper end of randint is included, so the last index is N - 1.
  return options[static_cast<std::size_t>(randint(0, static_cast<int>(N) - 1))];
}

// Shares of opus, sonnet, haiku and fable that always sum to 100: haiku takes the remainder.
struct Shares {
  int opus, sonnet, haiku, fable;
};

Shares draw_shares() {
  Shares m{};
  m.opus = randint(10, 50);
  // Each draw is bounded by what the earlier ones left: opus 50 and sonnet 40 leave 0 to 10 for
  // fable, and with fable 4 haiku gets 6. As opus stops at 50, the upper bound here never falls
  // below the lower one.
  m.sonnet = randint(10, 100 - m.opus);
  m.fable = randint(0, std::max(0, 100 - m.opus - m.sonnet));
  m.haiku = std::max(0, 100 - m.opus - m.sonnet - m.fable);
  return m;
}

}  // namespace

Record demo_record(MoodState& state) {
  const Shares today = draw_shares();
  const Shares week = draw_shares();
  Record r;
  r.session_percent = randint(20, 80);
  r.session_reset_minutes = randint(30, 280);
  r.weekly_percent = randint(10, 60);
  r.weekly_reset_minutes = randint(500, 9000);
  r.session_status = "active";
  r.usage_ok = true;
  r.cost_today = round_places(uniform(0.5, 8.0), 2);
  r.cost_week = round_places(uniform(5.0, 60.0), 2);
  r.opus_share = today.opus;
  r.sonnet_share = today.sonnet;
  r.haiku_share = today.haiku;
  r.fable_share = today.fable;
  r.opus_share_week = week.opus;
  r.sonnet_share_week = week.sonnet;
  r.haiku_share_week = week.haiku;
  r.fable_share_week = week.fable;
  r.cache_hit_percent = randint(40, 95);
  r.tokens_today = randint(50000, 800000);
  r.sessions_today = randint(1, 12);
  r.project = "tolvo";
  r.github_present = true;
  r.issues = randint(0, 7);
  r.prs = randint(0, 4);
  r.brightness = 100;
  r.copilot_present = true;
  r.copilot_seat = choice(std::array{"active", "idle", "inactive"});
  r.copilot_last_active = choice(std::array{"just now", "3 min ago", "12 min ago", "2 hours ago"});
  r.copilot_editor = choice(std::array{"VS Code", "JetBrains", "Neovim"});
  r.credits_present = true;
  const int cpu = randint(50, 2900);
  const int cpa = DEFAULT_INCLUDED_AI_CREDITS;
  r.credits_used = cpu;
  r.credits_pool = cpa;
  r.credits_top_model = choice(std::array{"Claude Opus 4.6", "GPT-4o", "Claude Sonnet 4.5"});
  r.apps = "usage,today,github,copilot";
  // The cast makes this a floating-point division; a whole-number one would give 0 whenever cpu is
  // below cpa.
  r.credits_percent = round_places(static_cast<double>(cpu) / cpa * 100.0, 1);
  // Has to follow the draws, because the rule reads the percentages, countdowns, counts and
  // credits set above.
  auto [mood, evts] = detail::_mood_and_events(state, r);
  r.mood = mood;
  r.events = evts;
  return r;
}

std::string demo_payload(MoodState& state) {
  // The demo record has always gone out in the order it is filled in.
  return encode_record(demo_record(state), RecordOrder::DEMO);
}

}  // namespace tolvo
