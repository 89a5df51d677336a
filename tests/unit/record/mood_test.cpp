#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/countdown.h"
#include "platform_base/clock.h"
#include "record/mood.h"
#include "record/record_internal.h"

namespace tolvo {
namespace {

using detail::_mood_and_events;
using ::testing::ElementsAre;
using Strip = std::vector<std::string>;

struct ResetCase {
  std::optional<long long> mins;
  const char* expected;
  // GoogleTest finds this friend by argument-dependent lookup and prints the expected text in
  // place of the struct's raw bytes.
  friend void PrintTo(const ResetCase& c, std::ostream* os) { *os << '"' << c.expected << '"'; }
};

class FormatReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(FormatReset, Countdown) {
  EXPECT_EQ(_format_reset(GetParam().mins), GetParam().expected);
}

// No value and a negative one both give an empty text, while 0 is a real countdown, "0m". From
// 1440 minutes on, the two units are days and hours and the leftover minutes are cut, not rounded:
// 2000 is 1440 + 560, and 560 minutes are 9 full hours, so "1d 9h".
INSTANTIATE_TEST_SUITE_P(Cases, FormatReset,
                         ::testing::Values(ResetCase{std::nullopt, ""}, ResetCase{-1, ""},
                                           ResetCase{0, "0m"}, ResetCase{45, "45m"},
                                           ResetCase{59, "59m"}, ResetCase{60, "1h 0m"},
                                           ResetCase{61, "1h 1m"}, ResetCase{1439, "23h 59m"},
                                           ResetCase{1440, "1d 0h"}, ResetCase{2000, "1d 9h"},
                                           ResetCase{9000, "6d 6h"}, ResetCase{20159, "13d 23h"}));

// The rule keeps baselines and rise times for the life of the process; each test starts as a
// fresh process would, on a clock it moves itself.
class MoodRule : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock_for_testing([this] { return t_; });
  }
  void TearDown() override { set_clock_for_testing({}); }
  std::pair<std::string, Strip> at(double t, const Json& fields) {
    t_ = t;
    return _mood_and_events(state_, record_from_json(fields));
  }

  static constexpr double T0 = 1.7e9;
  double t_ = T0;
  // GoogleTest builds a new fixture for each test, so no baseline or rise time leaks from one to
  // the next.
  MoodState state_;
};

// The name becomes the test's suffix, so it must be unique in the table and hold just letters,
// digits and underscores.
struct OneRecordCase {
  const char* name;
  Json fields;
  const char* mood;
  Strip strip;
  friend void PrintTo(const OneRecordCase& c, std::ostream* os) { *os << c.name; }
};

// MoodRule is already a ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class MoodOneRecord : public MoodRule, public ::testing::WithParamInterface<OneRecordCase> {};

TEST_P(MoodOneRecord, MoodAndStrip) {
  auto [mood, strip] = at(T0, GetParam().fields);
  EXPECT_EQ(mood, GetParam().mood);
  EXPECT_EQ(strip, GetParam().strip);
}

const std::string kCopilot1500 = "Copilot AI credits: 1500/3000 (50%)";

INSTANTIATE_TEST_SUITE_P(
    Cases, MoodOneRecord,
    ::testing::Values(
        OneRecordCase{"quiet", {{"s", 10}, {"w", 20}}, "happy", {"All clear"}},
        OneRecordCase{"empty_record", Json::object(), "happy", {"All clear"}},
        OneRecordCase{
            "github_zero_counts", {{"ge", true}, {"gi", 0}, {"gp", 0}}, "happy", {"All clear"}},
        OneRecordCase{"github_counts_without_rise",
                      {{"ge", true}, {"gi", 3}, {"gp", 1}},
                      "happy",
                      {"GitHub: 3 issues - 1 PRs"}},
        OneRecordCase{
            "counts_without_ge_are_ignored", {{"gi", 3}, {"gp", 1}}, "happy", {"All clear"}},
        OneRecordCase{"weekly_with_countdown",
                      {{"w", 75}, {"wr", 2000}},
                      "flirt",
                      {"Claude weekly: 75% - resets in 1d 9h"}},
        OneRecordCase{"zero_countdown_has_no_suffix",
                      {{"s", 50}, {"sr", 0}},
                      "flirt",
                      {"Claude session: 50%"}},
        OneRecordCase{
            "weekly_before_session",
            {{"s", 81}, {"sr", 45}, {"w", 52}, {"wr", 61}},
            "buffeld",
            {"Claude weekly: 52% - resets in 1h 1m", "Claude session: 81% - resets in 45m"}},
        OneRecordCase{"credit_percent_rounds_ties_to_even",
                      {{"cpr", true}, {"cpu", 1875}, {"cpa", 3000}, {"cpp", 62.5}},
                      "flirt",
                      {"Copilot AI credits: 1875/3000 (62%)"}},
        OneRecordCase{"at_limit_is_angry", {{"s", 100}}, "angry", {"Claude session: 100%"}},
        OneRecordCase{"cap_80_buffeld", {{"w", 80}}, "buffeld", {"Claude weekly: 80%"}},
        OneRecordCase{"cap_25_looking", {{"s", 25}}, "looking", {"All clear"}},
        OneRecordCase{"cap_just_below_25_happy", {{"s", 24}}, "happy", {"All clear"}},
        OneRecordCase{"copilot_just_below_25_happy", {{"cpp", 24.9}}, "happy", {"All clear"}},
        OneRecordCase{"copilot_share_counts_in_cap", {{"cpp", 99.9}}, "buffeld", {"All clear"}},
        OneRecordCase{"copilot_49_5_is_the_low_line_and_reads_50",
                      {{"cpr", true}, {"cpu", 1485}, {"cpa", 3000}, {"cpp", 49.5}},
                      "looking",
                      {"Copilot AI credits: 1485/3000 (50%)"}},
        OneRecordCase{"copilot_50_is_the_high_line_before_github",
                      {{"ge", true},
                       {"gi", 2},
                       {"gp", 0},
                       {"cpr", true},
                       {"cpu", 1500},
                       {"cpa", 3000},
                       {"cpp", 50.0}},
                      "flirt",
                      {kCopilot1500}},
        OneRecordCase{"low_copilot_line_after_github",
                      {{"ge", true},
                       {"gi", 1},
                       {"gp", 2},
                       {"cpr", true},
                       {"cpu", 300},
                       {"cpa", 3000},
                       {"cpp", 10.0}},
                      "happy",
                      {"GitHub: 1 issues - 2 PRs", "Copilot AI credits: 300/3000 (10%)"}},
        OneRecordCase{"copilot_without_pool_has_no_line",
                      {{"cpr", true}, {"cpu", 10}, {"cpa", 0}, {"cpp", 60.0}},
                      "flirt",
                      {"All clear"}},
        OneRecordCase{"copilot_without_cpr_has_no_line",
                      {{"cpu", 10}, {"cpa", 3000}, {"cpp", 60.0}},
                      "flirt",
                      {"All clear"}}),
    [](const auto& info) { return info.param.name; });

// Sets ge because the counts are ignored without it.
Json github(long long gi, long long gp) {
  return {{"ge", true}, {"gi", gi}, {"gp", gp}};
}

TEST_F(MoodRule, RiseInPrCountIsNewsForAnHour) {
  EXPECT_EQ(at(T0, github(0, 2)).first, "happy");  // first record only sets the baselines
  auto [mood, strip] = at(T0 + 10, github(0, 3));
  EXPECT_EQ(mood, "surprised");
  EXPECT_THAT(strip, ElementsAre("New PR - awaiting review (total 3)"));
  // The news ends exactly 3600 seconds after the rise. Repeating the count of 3 doesn't restart
  // the hour, or the check one second later would still be surprised.
  EXPECT_EQ(at(T0 + 10 + 3599, github(0, 3)).first, "surprised");
  auto [later, later_strip] = at(T0 + 10 + 3600, github(0, 3));
  EXPECT_EQ(later, "happy");
  EXPECT_THAT(later_strip, ElementsAre("GitHub: 0 issues - 3 PRs"));
}

TEST_F(MoodRule, FallMovesTheBaselineWithoutNews) {
  at(T0, github(0, 3));
  EXPECT_THAT(at(T0 + 1, github(0, 2)).second, ElementsAre("GitHub: 0 issues - 2 PRs"));
  // 2 → 3 is a rise again, measured against the lowered baseline.
  EXPECT_THAT(at(T0 + 2, github(0, 3)).second, ElementsAre("New PR - awaiting review (total 3)"));
}

TEST_F(MoodRule, FirstRecordWithGithubNeverReportsARise) {
  // A missing baseline isn't taken as zero; otherwise 7 and 4 would both count as rises.
  auto [mood, strip] = at(T0, github(7, 4));
  EXPECT_EQ(mood, "happy");
  EXPECT_THAT(strip, ElementsAre("GitHub: 7 issues - 4 PRs"));
}

TEST_F(MoodRule, RecordWithoutGithubClearsBaselinesButKeepsRiseTimes) {
  at(T0, github(1, 1));
  at(T0 + 1, github(2, 1));                                 // issue rise at T0 + 1
  auto [off_mood, off_strip] = at(T0 + 2, Json::object());  // ge false: no news shown
  EXPECT_EQ(off_mood, "happy");
  EXPECT_THAT(off_strip, ElementsAre("All clear"));
  // Back within the hour: the first record only sets baselines (no new rise from 1 → 9),
  // yet the earlier issue rise is still news.
  auto [mood, strip] = at(T0 + 100, github(2, 9));
  // The issue rise is 99 seconds old here, well inside its hour.
  EXPECT_EQ(mood, "surprised");
  EXPECT_THAT(strip, ElementsAre("New issue - assigned to you (total 2)"));
}

TEST_F(MoodRule, FullStripKeepsItsOrderAndDropsTheLowCopilotLine) {
  at(T0, github(1, 1));
  Json f = github(2, 2);
  // update() adds these keys and leaves the GitHub counts in place. At 20% the Copilot line is a
  // low one, so it is missing from the strip below.
  f.update(Json{{"w", 60},
                {"wr", 2000},
                {"s", 70},
                {"sr", 90},
                {"cpr", true},
                {"cpu", 600},
                {"cpa", 3000},
                {"cpp", 20.0}});
  auto [mood, strip] = at(T0 + 5, f);
  // The highest share, 70, would give flirt by itself; news outranks it.
  EXPECT_EQ(mood, "surprised");
  EXPECT_THAT(
      strip,
      ElementsAre("Claude weekly: 60% - resets in 1d 9h", "Claude session: 70% - resets in 1h 30m",
                  "New PR - awaiting review (total 2)", "New issue - assigned to you (total 2)"));
}

TEST_F(MoodRule, HighCopilotLineTakesItsPlaceAmongFive) {
  at(T0, github(1, 1));
  Json f = github(2, 2);
  // The same rises as in the test before, but 60% makes the Copilot line a high one, which goes
  // after the Claude lines and before the news.
  f.update(Json{{"w", 60}, {"s", 70}, {"cpr", true}, {"cpu", 1800}, {"cpa", 3000}, {"cpp", 60.0}});
  EXPECT_THAT(at(T0 + 5, f).second, ElementsAre("Claude weekly: 60%", "Claude session: 70%",
                                                "Copilot AI credits: 1800/3000 (60%)",
                                                "New PR - awaiting review (total 2)",
                                                "New issue - assigned to you (total 2)"));
}

TEST_F(MoodRule, LimitReachedBeatsNews) {
  at(T0, github(0, 1));
  Json f = github(0, 2);
  f["s"] = 100;
  auto [mood, strip] = at(T0 + 5, f);
  // Only the mood is overridden: the PR news keeps its line in the strip.
  EXPECT_EQ(mood, "angry");
  EXPECT_THAT(strip, ElementsAre("Claude session: 100%", "New PR - awaiting review (total 2)"));
}

}  // namespace
}  // namespace tolvo
