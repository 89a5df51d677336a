#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/json.h"
#include "platform_base/clock.h"
#include "record/mood.h"

namespace tolvo {
namespace {

// Order matters: the list is compared with the keys in the order the record holds them. A key
// added to the demo record belongs here at its place.
const std::vector<std::string> kDemoKeys = {
    "s",   "sr",  "w",   "wr",  "st",  "ok",  "c",   "cw",  "mo",   "ms",  "mh", "mf",
    "mow", "msw", "mhw", "mfw", "ch",  "tk",  "se",  "pj",  "ge",   "gi",  "gp", "br",
    "cp",  "cps", "cpw", "cpe", "cpr", "cpu", "cpa", "cpm", "apps", "cpp", "md", "evts"};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The key must exist, as `r` is const and a lookup cannot add it; the comparison with `kDemoKeys`
// sees to that first. A failed ASSERT leaves just this helper, and the test goes on.
void expect_in(const Json& r, const char* key, long long lo, long long hi) {
  ASSERT_TRUE(r[key].is_number_integer()) << key;
  EXPECT_GE(r[key].get<long long>(), lo) << key;
  EXPECT_LE(r[key].get<long long>(), hi) << key;
}

TEST(DemoPayload, EveryRecordHasTheDemoShape) {
  MoodState state;
  const std::set<std::string> moods = {"surprised", "buffeld", "flirt", "looking", "happy"};
  for (int i = 0; i < 300; ++i) {
    const std::string text = demo_payload(state);
    SCOPED_TRACE(text);
    ASSERT_LE(text.size(), 1000u);
    // Taken as unsigned, since a byte above 0x7F could be negative as a plain char and pass the
    // comparison.
    for (unsigned char ch : text) ASSERT_LT(ch, 0x80);
    const Json r = Json::parse(text);
    ASSERT_EQ(keys_of(r), kDemoKeys);

    // The four shares are whole percentages of one total, so rounding must not leave them at 99 or
    // 101. The same holds for the second set below.
    EXPECT_EQ(r["mo"].get<int>() + r["ms"].get<int>() + r["mh"].get<int>() + r["mf"].get<int>(),
              100);
    EXPECT_EQ(r["mow"].get<int>() + r["msw"].get<int>() + r["mhw"].get<int>() + r["mfw"].get<int>(),
              100);
    expect_in(r, "mo", 10, 50);
    expect_in(r, "ms", 10, 90);
    expect_in(r, "s", 20, 80);
    expect_in(r, "sr", 30, 280);
    expect_in(r, "w", 10, 60);
    expect_in(r, "wr", 500, 9000);
    expect_in(r, "gi", 0, 7);
    expect_in(r, "gp", 0, 4);
    expect_in(r, "cpu", 50, 2900);
    ASSERT_TRUE(r["c"].is_number_float());
    EXPECT_GE(r["c"].get<double>(), 0.5);
    EXPECT_LE(r["c"].get<double>(), 8.0);
    // Rounded to cents: the text never carries more than two decimals.
    const auto cpos = text.find("\"c\":") + 4;
    // Another key follows `c`, so a comma ends its number. In "3.25" the point is at index 1 and 4
    // - 1 - 1 leaves 2 decimals.
    const auto cend = text.find(',', cpos);
    const std::string ctext = text.substr(cpos, cend - cpos);
    EXPECT_LE(ctext.size() - ctext.find('.') - 1, 2u) << ctext;
    // One decimal of the pool of 3000: 126 gives 42 tenths, so 4.2.
    const double cpp = std::round(r["cpu"].get<double>() / 3000 * 1000) / 10;
    EXPECT_NEAR(r["cpp"].get<double>(), cpp, 1e-9);
    EXPECT_EQ(r["cpa"], 3000);
    EXPECT_EQ(r["br"], 100);
    EXPECT_EQ(r["apps"], "usage,today,github,copilot");
    EXPECT_TRUE(moods.count(r["md"].get<std::string>())) << r["md"];
    EXPECT_GE(r["evts"].size(), 1u);
    EXPECT_LE(r["evts"].size(), 6u);
  }
}

// The demo feeds the same rule as live records: a drawn count that rises is news.
TEST(DemoPayload, RisingDrawnCountsShowAsNews) {
  MoodState state;
  set_clock_for_testing([] { return 1.7e9; });
  // No record seen yet. The first one sets the baseline and must bring no news, whatever its
  // count.
  long long prev_gp = -1;
  int rises = 0;
  for (int i = 0; i < 200; ++i) {
    const Json r = Json::parse(demo_payload(state));
    const long long gp = r["gp"].get<long long>();
    const std::string news = "New PR - awaiting review (total " + std::to_string(gp) + ")";
    bool has_news = false;
    for (const auto& e : r["evts"]) has_news |= (e == news);
    if (prev_gp >= 0 && gp > prev_gp) {
      ++rises;
      EXPECT_TRUE(has_news) << r.dump();
      EXPECT_EQ(r["md"], "surprised");
    }
    if (prev_gp < 0) {
      EXPECT_FALSE(has_news);
    }
    prev_gp = gp;
  }
  // The counts are drawn, so without a single rise the checks in the loop would have proved
  // nothing.
  EXPECT_GT(rises, 0);
  set_clock_for_testing({});
}

}  // namespace
}  // namespace tolvo
