/*
 * Checks which notices a series of records gives: rate limits crossing a threshold or starting
 * afresh, CI runs turning to failure, and counts of issues and pull requests rising. Small
 * builders make the records, and notices_due() takes them one by one with a clock and a
 * NoticeMemory that it updates. The memory holds what was seen and told, so the order of the calls
 * decides the outcome, and a new memory means a first reading. The memory's JSON form is checked
 * too, since it has to carry that knowledge across a restart.
 */
#include "core/notices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo {
namespace {

using ::testing::ElementsAreArray;

constexpr double T0 = 1773144000.0;  // 2026-03-10T12:00:00Z
const std::vector<long long> DEFAULT_THRESHOLDS = {80, 95};

// One reading of the rate limits, `at` seconds after T0.
struct Reading {
  double at;
  long long s;
  long long sr;
  // The weekly defaults stay under the usual thresholds, so a row that leaves them out tests the
  // session limit alone.
  long long w = 10;
  long long wr = 6000;
  const char* st = "allowed";
};

Record limits(const Reading& r) {
  Record rec;
  rec.session_percent = r.s;
  rec.session_reset_minutes = r.sr;
  rec.weekly_percent = r.w;
  rec.weekly_reset_minutes = r.wr;
  rec.session_status = r.st;
  rec.usage_ok = true;
  return rec;
}

// The memory is the caller's and stays changed afterwards, so a second call with it continues the
// same history.
std::vector<std::string> summaries_of(NoticeMemory& memory, const std::vector<Reading>& readings,
                                      const std::vector<long long>& thresholds) {
  std::vector<std::string> out;
  for (const Reading& r : readings) {
    for (const Notice& n : notices_due(memory, limits(r), T0 + r.at, thresholds))
      out.push_back(n.summary);
  }
  return out;
}

// Readings one poll (60 s) apart, the countdown cut to whole minutes as the probe cuts it.
TEST(Notices, RateLimitReadingsGiveOneNoticePerCrossingAndWindow) {
  // A window is known by its implied reset instant, the reading's time plus the countdown. In the
  // row on how the minute falls, these are 6000, 5999, 5941, 6030 and 5939 s: one window in spite
  // of the 91 s spread. In the row of cached copies, the instant drifts from 7200 to 10800 s, then
  // the fresh reading gives 3660 + 59 * 60 = 7200 again. For a reset after 80, it jumps from 120
  // to 200 + 300 * 60 = 18200 s, which is a new window.
  const struct {
    const char* what;
    std::vector<Reading> readings;
    std::vector<std::string> summaries;
    // Leaving this out gives the default thresholds, whereas an explicit {} gives an empty list,
    // as in the last row.
    std::vector<long long> thresholds = DEFAULT_THRESHOLDS;
  } cases[] = {
      {"below the thresholds", {{0, 10, 200}, {60, 50, 199}, {120, 79, 198}}, {}},
      {"crossing 80 then staying above",
       {{0, 70, 200}, {60, 80, 199}, {120, 85, 198}, {180, 90, 197}},
       {"Session limit at 80 %"}},
      {"crossing 80, then 95",
       {{0, 78, 200}, {60, 81, 199}, {120, 96, 198}, {180, 99, 197}},
       {"Session limit at 80 %", "Session limit at 95 %"}},
      {"a jump past both: one notice, for the higher",
       {{0, 70, 200}, {60, 97, 199}, {120, 98, 198}},
       {"Session limit at 95 %"}},
      {"past a threshold at the first reading",
       {{0, 88, 100}, {60, 90, 99}},
       {"Session limit at 80 %"}},
      // The countdown is cut to the minute and the reading lands anywhere in it: the implied
      // reset instant moves by up to a minute and more between readings of one window.
      {"one window however the minute falls",
       {{0, 81, 100}, {59, 82, 99}, {61, 83, 98}, {150, 84, 98}, {179, 85, 96}},
       {"Session limit at 80 %"}},
      {"a reset after 80, then a new crossing in the next window",
       {{0, 85, 2}, {60, 86, 1}, {200, 3, 300}, {260, 40, 299}, {320, 82, 298}},
       {"Session limit at 80 %", "Session limit reset — full speed again",
        "Session limit at 80 %"}},
      {"a reset of a window that stayed below 80 says nothing", {{0, 50, 2}, {200, 3, 300}}, {}},
      {"the window ends with no new one yet (idle zeros)",
       {{0, 90, 2}, {60, 91, 1}, {60 + 700, 0, 0, 0, 0, "idle"}},
       {"Session limit at 80 %", "Session limit reset — full speed again"}},
      // A refused probe hands out the last good figures again, countdowns not advanced: the
      // reset instant they imply walks forward, which is no new window.
      {"cached copies after a refused probe",
       {{0, 85, 120}, {60, 85, 120}, {120, 85, 120}, {3600, 85, 120}, {3660, 86, 59}},
       {"Session limit at 80 %"}},
      {"the zeros of a failed probe with nothing cached",
       {{0, 85, 120},
        {60, 0, 0, 0, 0, "unavailable"},
        {120, 0, 0, 0, 0, "auth-error"},
        {180, 86, 117}},
       {"Session limit at 80 %"}},
      {"the weekly limit likewise",
       {{0, 10, 200, 79, 3000},
        {60, 10, 199, 80, 2999},
        {120, 10, 198, 96, 2998},
        {120 + 2998 * 60 + 60, 1, 300, 0, 10080}},
       {"Weekly limit at 80 %", "Weekly limit at 95 %", "Weekly limit reset — a fresh week ahead"}},
      {"no countdown: no window to tell", {{0, 90, 0, 90, 0, "active"}}, {}},
      {"thresholds of the settings, any order, out-of-range ignored",
       {{0, 40, 200}, {60, 55, 199}, {120, 75, 198}, {180, 101, 197}},
       {"Session limit at 50 %", "Session limit at 100 %"},
       {100, 50, 0, 250}},
      {"no thresholds: nothing", {{0, 99, 200}, {200 * 60, 5, 300}}, {}, {}},
  };
  for (const auto& c : cases) {
    NoticeMemory memory;
    EXPECT_THAT(summaries_of(memory, c.readings, c.thresholds), ElementsAreArray(c.summaries))
        << c.what;
  }
}

TEST(Notices, TextsNameTheUseAndTheCountdown) {
  NoticeMemory memory;
  // The summary names the threshold crossed, the body the actual use, 83 %. The 72 minutes are
  // written as 1h 12m.
  const std::vector<Notice> n = notices_due(memory, limits({0, 83, 72}), T0, DEFAULT_THRESHOLDS);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].summary, "Session limit at 80 %");
  EXPECT_EQ(n[0].body, "83 % of the 5-hour session limit used — resets in 1h 12m.");
}

// A restart reads the memory back from its state file: what was told is not told again, and a
// reset the program slept through long ago is not announced.
TEST(Notices, AMemoryReadBackTellsNothingTwice) {
  NoticeMemory before;
  EXPECT_THAT(summaries_of(before, {{0, 85, 100}}, DEFAULT_THRESHOLDS),
              ElementsAreArray({"Session limit at 80 %"}));
  // Going through text and back checks the form a state file would hold, not just the Json object
  // in memory.
  const Json saved = Json::parse(notice_memory_json(before).dump());

  NoticeMemory after = notice_memory_from_json(saved);
  // The implied reset is 90 + 98 * 60 = 5970 s, near enough to the stored 6000 to be the same
  // window, so 80 is not told again.
  EXPECT_THAT(summaries_of(after, {{90, 88, 98}}, DEFAULT_THRESHOLDS),
              ElementsAreArray(std::vector<std::string>{}));
  EXPECT_THAT(summaries_of(after, {{150, 96, 97}}, DEFAULT_THRESHOLDS),
              ElementsAreArray({"Session limit at 95 %"}));

  NoticeMemory soon = notice_memory_from_json(saved);
  // Each scenario restores its own copy, as the calls change it. Here the first reading comes 120
  // s after the reset at 6000 s, recent enough to announce.
  EXPECT_THAT(summaries_of(soon, {{100 * 60 + 120, 2, 300}}, DEFAULT_THRESHOLDS),
              ElementsAreArray({"Session limit reset — full speed again"}));
  NoticeMemory next_day = notice_memory_from_json(saved);
  // This reading comes 80400 s after the reset, more than 22 hours, so the news is too old to
  // tell.
  EXPECT_THAT(summaries_of(next_day, {{86400, 2, 300}}, DEFAULT_THRESHOLDS),
              ElementsAreArray(std::vector<std::string>{}));
}

TEST(Notices, AStoredValueThatIsNoMemoryRemembersNothing) {
  for (const char* text :
       {"null", "[]", "\"x\"", "{}", R"({"session":7,"weekly":[1],"prs":"2","ci_status":3})",
        R"({"session":{"reset_at":-5,"reached":80},"issues":1.5})"}) {
    // The texts are valid JSON of the wrong shape or range, and the result has to equal an empty
    // memory as a whole: in the last one, the usable "reached" does not survive beside a negative
    // reset time.
    EXPECT_EQ(notice_memory_from_json(Json::parse(text)), NoticeMemory{}) << text;
  }
}

Record github(long long issues, long long prs) {
  Record r;
  r.github_present = true;
  r.issues = issues;
  r.prs = prs;
  return r;
}

Record ci(const char* status, const char* repo = "acme/api") {
  Record r;
  r.ci_present = true;
  r.ci_status = status;
  r.ci_repo = repo;
  r.ci_workflow = "build";
  r.ci_branch = "main";
  // Wrapped in a string because comparing the pointer with a literal would compare addresses, not
  // text.
  r.ci_failing = std::string(status) == "fail" ? 1 : 0;
  return r;
}

// Counts are compared with the record before, not with the highest seen, so falling from 3 to 2
// and rising again is told. A failure is told once until the status changes or another repository
// fails. Records without the GitHub or CI block leave the memory of it alone, so the same failure
// after a gap stays silent.
TEST(Notices, CiTurningToFailureAndCountsRising) {
  Record no_blocks;
  Record github_absent;
  github_absent.github_present = false;
  const struct {
    const char* what;
    std::vector<Record> records;
    std::vector<std::string> summaries;
  } cases[] = {
      {"counts rising after the first",
       {github(1, 0), github(1, 1), github(2, 1), github(2, 1)},
       {"New review request", "New issue assigned to you"}},
      {"counts falling, then back",
       {github(3, 2), github(2, 1), github(3, 2)},
       {"New review request", "New issue assigned to you"}},
      {"a record without GitHub keeps the last counts",
       {github(1, 1), github_absent, no_blocks, github(1, 1)},
       {}},
      {"the first counts are taken as they are", {github(9, 9)}, {}},
      {"CI ok, failing, failing, ok, failing",
       {ci("ok"), ci("fail"), ci("fail"), ci("run"), ci("fail")},
       {"CI run failed: acme/api", "CI run failed: acme/api"}},
      {"another run failing", {ci("fail"), ci("fail", "acme/web")}, {"CI run failed: acme/web"}},
      {"failing at the first reading is taken as it is", {ci("fail"), no_blocks, ci("fail")}, {}},
  };
  for (const auto& c : cases) {
    NoticeMemory memory;
    std::vector<std::string> got;
    double at = T0;
    for (const Record& r : c.records) {
      // The clock moves on before each record, so the first reading is at T0 + 60.
      for (const Notice& n : notices_due(memory, r, at += 60, DEFAULT_THRESHOLDS))
        got.push_back(n.summary);
    }
    EXPECT_THAT(got, ElementsAreArray(c.summaries)) << c.what;
  }

  NoticeMemory memory;
  // This call only sets the starting counts; without it, the next record would be a first reading
  // and tell nothing. The same goes for the "ok" CI record further down.
  notices_due(memory, github(1, 1), T0, DEFAULT_THRESHOLDS);
  const std::vector<Notice> n = notices_due(memory, github(1, 3), T0 + 60, DEFAULT_THRESHOLDS);
  ASSERT_EQ(n.size(), 1u);
  // The body gives the new total, 3, not the rise of 2, and a rise by two is still one notice.
  EXPECT_EQ(n[0].body, "3 pull requests wait on you.");
  notices_due(memory, ci("ok"), T0, DEFAULT_THRESHOLDS);
  const std::vector<Notice> f = notices_due(memory, ci("fail"), T0 + 60, DEFAULT_THRESHOLDS);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].body, "build on main failed.");
}

}  // namespace
}  // namespace tolvo
