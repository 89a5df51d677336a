/*
 * Makes up a plausible device record and returns it encoded. Most figures are drawn independently
 * within fixed ranges, while the model shares and the credit figures are derived so that they
 * agree with each other. The mood and events come from `_mood_and_events`, so the caller should
 * pass the same state on each call.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/app.h"
#include "core/rounding.h"
#include "record/mood.h"

namespace tolvo {
namespace {

// Demo records need variety, not reproducibility.
std::mt19937_64& rng() {
  // Seeded once, on first use; later draws continue the same sequence.
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

int randint(int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng());
}

double uniform(double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng());
}

template <std::size_t N>
const char* choice(const std::array<const char*, N>& options) {
  // randint includes both ends, hence N - 1 as the highest index.
  return options[static_cast<std::size_t>(randint(0, static_cast<int>(N) - 1))];
}

// Shares of opus, sonnet, haiku and fable that always sum to 100: haiku takes the remainder.
struct Shares {
  int opus, sonnet, haiku, fable;
};

Shares draw_shares() {
  Shares m{};
  m.opus = randint(10, 50);
  // Each draw is capped by what is left: opus 30 allows sonnet 10 to 70; with sonnet 40, fable
  // gets 0 to 30; with fable 10, haiku takes the last 20. Opus stops at 50, so sonnet's range
  // can't be empty.
  m.sonnet = randint(10, 100 - m.opus);
  m.fable = randint(0, std::max(0, 100 - m.opus - m.sonnet));
  m.haiku = std::max(0, 100 - m.opus - m.sonnet - m.fable);
  return m;
}

}  // namespace

std::string demo_payload(MoodState& state) {
  const Shares today = draw_shares();
  const Shares week = draw_shares();
  Record r = Record::object();
  r["s"] = randint(20, 80);
  r["sr"] = randint(30, 280);
  r["w"] = randint(10, 60);
  r["wr"] = randint(500, 9000);
  r["st"] = "active";
  r["ok"] = true;
  r["c"] = round_places(uniform(0.5, 8.0), 2);
  r["cw"] = round_places(uniform(5.0, 60.0), 2);
  r["mo"] = today.opus;
  r["ms"] = today.sonnet;
  r["mh"] = today.haiku;
  r["mf"] = today.fable;
  r["mow"] = week.opus;
  r["msw"] = week.sonnet;
  r["mhw"] = week.haiku;
  r["mfw"] = week.fable;
  r["ch"] = randint(40, 95);
  r["tk"] = randint(50000, 800000);
  r["se"] = randint(1, 12);
  r["pj"] = "tolvo";
  r["ge"] = true;
  r["gi"] = randint(0, 7);
  r["gp"] = randint(0, 4);
  r["br"] = 100;
  r["cp"] = true;
  r["cps"] = choice(std::array{"active", "idle", "inactive"});
  r["cpw"] = choice(std::array{"just now", "3 min ago", "12 min ago", "2 hours ago"});
  r["cpe"] = choice(std::array{"VS Code", "JetBrains", "Neovim"});
  r["cpr"] = true;
  const int cpu = randint(50, 2900);
  const int cpa = DEFAULT_INCLUDED_AI_CREDITS;
  r["cpu"] = cpu;
  r["cpa"] = cpa;
  r["cpm"] = choice(std::array{"Claude Opus 4.6", "GPT-4o", "Claude Sonnet 4.5"});
  r["apps"] = "usage,today,github,copilot";
  // Derived from the same two numbers sent as `cpu` and `cpa`, so the three agree; without the
  // cast, integer division would give 0 whenever cpu is below cpa.
  r["cpp"] = round_places(static_cast<double>(cpu) / cpa * 100.0, 1);
  // Done after the other keys are set, because the mood and events are worked out from the record
  // itself.
  auto [mood, evts] = _mood_and_events(state, r);
  r["md"] = mood;
  r["evts"] = evts;
  return encode_record(r);
}

}  // namespace tolvo
