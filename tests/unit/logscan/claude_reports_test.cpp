#include "logscan/claude_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "claude_reports_support.h"
#include "core/time.h"
#include "logscan/claude_logs.h"

namespace tolvo {
namespace {

using namespace testing_logs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each line lands on the local day (and month) that holds its instant, in zones with and
// without a clock change that day. The zone's offsets: Berlin +01:00 in winter, +02:00 in
// summer; the clocks go forward on 2026-03-29 (a 23-hour day) and back on 2026-10-25 (25 hours).
TEST_F(Reports, LinesFallOnTheirLocalDayAtMidnightAndAcrossClockChanges) {
  Zone zone("Europe/Berlin");
  struct Case {
    const char* ts;
    const char* day;
  } cases[] = {
      {"2026-01-14T22:59:59Z", "2026-01-14"},  // 23:59:59 local
      {"2026-01-14T23:00:00Z", "2026-01-15"},  // local midnight
      {"2026-01-31T23:00:00Z", "2026-02-01"},  // local midnight of a new month
      {"2026-03-28T23:00:00Z", "2026-03-29"},  // 00:00, the short day begins
      {"2026-03-29T21:59:59Z", "2026-03-29"},  // 23:59:59 of the 23-hour day
      {"2026-03-29T22:00:00Z", "2026-03-30"},
      {"2026-10-24T22:00:00Z", "2026-10-25"},  // 00:00 (+02:00), the long day begins
      {"2026-10-25T22:30:00Z", "2026-10-25"},  // 23:30 (+01:00): still the long day
      {"2026-10-25T22:59:59Z", "2026-10-25"},
      {"2026-10-25T23:00:00Z", "2026-10-26"},
      {"2026-10-26T00:30:00+01:00", "2026-10-26"},  // an offset of its own
      {"2026-10-27T00:00:00", "2026-10-27"},        // no offset: local time
  };
  // One line per case, all in one file in this order, so that a day found for one line is
  // reused for the next where it may not be.
  std::string text;
  int n = 0;
  for (const auto& c : cases) text += line(c.ts, "claude-sonnet-4-5", 1 << n++, 0, 0, 0);
  add("-home-me-p/a.jsonl", text);
  const Report daily = report(ReportKind::DAILY);
  std::map<std::string, long long> expected;
  n = 0;
  for (const auto& c : cases) expected[c.day] += 1LL << n++;
  std::map<std::string, long long> got;
  for (const auto& row : daily.rows) got[row.key] = row.totals.input;
  EXPECT_EQ(got, expected);

  const Report monthly = report(ReportKind::MONTHLY);
  EXPECT_THAT(keys(monthly), ElementsAre("2026-01", "2026-02", "2026-03", "2026-10"));
  EXPECT_EQ(monthly.rows[0].totals.input, 1 + 2);
  EXPECT_EQ(monthly.rows[1].totals.input, 4);

  // --since/--until name local days: the short and the long day are whole.
  const Report dst = report(ReportKind::DAILY, "2026-03-29", "2026-03-29");
  ASSERT_THAT(keys(dst), ElementsAre("2026-03-29"));
  EXPECT_EQ(dst.rows[0].totals.input, 8 + 16);
  const Report autumn = report(ReportKind::DAILY, "2026-10-25", "2026-10-25");
  ASSERT_THAT(keys(autumn), ElementsAre("2026-10-25"));
  EXPECT_EQ(autumn.rows[0].totals.input, 64 + 128 + 256);
}

// A report of day D and the Today numbers at the end of D agree to the last digit: the same
// lines, priced alike, de-duplicated alike and added up in the same order.
TEST_F(Reports, ADayAgreesWithTodayAtTheEndOfThatDay) {
  Zone zone("America/New_York");
  const std::string d = "2026-11-01";  // the clocks go back at 02:00 that day
  // Costs from tokens of several price rows, a one-hour cache write, a costUSD, repeats of
  // one response within a file and across files, lines the day before, spread over files
  // whose listing order differs from their sorted order.
  const std::string one_hour = R"(,"x":1)";  // filler member: ignored by both scans
  add("-home-me-zeta/z1.jsonl",
      line("2026-10-31T23:59:59-04:00", "claude-opus-4-5", 1234, 567, 8901, 23456, "", "z") +
          line("2026-11-01T00:00:00-04:00", "claude-opus-4-5", 333, 777, 1111, 99999, "m1/r1",
               "z") +
          line("2026-11-01T00:00:01-04:00", "claude-opus-4-5", 333, 780, 1111, 99999, "m1/r1",
               "z") +
          line("2026-11-01T01:30:00-05:00", "claude-haiku-4-5-20251001", 7, 3, 0, 11, "", "z",
               one_hour));
  add("-home-me-alpha/a1.jsonl",
      line("2026-11-01T01:30:00-04:00", "claude-sonnet-4-5", 17, 29, 31, 37, "m2/r2", "a") +
          R"({"type":"assistant","timestamp":"2026-11-01T12:00:00Z","sessionId":"a","costUSD":0.1,"message":{"model":"claude-sonnet-4","usage":{"input_tokens":5,"output_tokens":5}}})"
          "\n" +
          R"({"type":"assistant","timestamp":"2026-11-01T13:00:00Z","sessionId":"a","message":{"model":"claude-opus-4-1","usage":{"input_tokens":10,"cache_creation_input_tokens":1000,"cache_creation":{"ephemeral_1h_input_tokens":400}}}})"
          "\n");
  add("-home-me-mid/m1.jsonl",
      // A conversation copied into a later file repeats its responses.
      line("2026-11-01T00:00:01-04:00", "claude-opus-4-5", 333, 780, 1111, 99999, "m1/r1", "z") +
          line("2026-11-01T23:59:59-05:00", "claude-fable-5", 101, 202, 303, 404, "m3/r3", "m") +
          "not json\n{\"type\":\"assistant\"}\n");
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) set_mtime(e.path(), 1.8e9);

  long long end_of_d = 0;
  ASSERT_TRUE(local_to_seconds(2026, 11, 1, 23, 59, 59, end_of_d));
  const Aggregates today = aggregate(root(), static_cast<double>(end_of_d));
  const Report daily = report(ReportKind::DAILY, d, d);
  ASSERT_THAT(keys(daily), ElementsAre(d));
  const UsageTotals& t = daily.rows[0].totals;
  EXPECT_EQ(t.cost, today.cost_today);  // exact, not near
  EXPECT_EQ(t.total, today.tokens_today);
  EXPECT_EQ(t.input, today.input_today);
  EXPECT_EQ(t.cache_write, today.cache_creation_today);
  EXPECT_EQ(t.cache_read, today.cache_read_today);
  // As printed: the cost the JSON report writes (put_totals) and the raw cost are the same text.
  for (const UsageTotals& figures : {t, daily.totals}) {
    Json j = Json::object();
    put_totals(j, figures);
    EXPECT_EQ(j["cost"].dump(), aggregate_to_dict(today)["cost_today"].dump());
  }
  // The day before is a row of its own, left out of D.
  const Report both = report(ReportKind::DAILY);
  EXPECT_THAT(keys(both), ElementsAre("2026-10-31", d));
}

// The lines of one response count once, the last one's figures counting; a response copied
// into another file is not counted again; lines without the two ids are never merged.
TEST_F(Reports, RepeatedResponsesCountOnceAcrossFiles) {
  Zone zone("UTC");
  add("-home-me-p/a.jsonl",
      line("2026-05-01T10:00:00Z", "claude-sonnet-4-5", 10, 1, 0, 0, "m1/r1") +
          line("2026-05-01T10:00:01Z", "claude-sonnet-4-5", 10, 5, 0, 0, "m1/r1") +
          line("2026-05-01T10:00:02Z", "claude-sonnet-4-5", 10, 9, 0, 0, "m1/r1") +
          line("2026-05-01T11:00:00Z", "claude-sonnet-4-5", 3, 3, 0, 0) +
          line("2026-05-01T11:00:00Z", "claude-sonnet-4-5", 3, 3, 0, 0));
  // A resumed conversation: the same response in a later file, with another session id.
  add("-home-me-p/b.jsonl",
      line("2026-05-01T10:00:02Z", "claude-sonnet-4-5", 10, 9, 0, 0, "m1/r1", "s2") +
          line("2026-05-01T12:00:00Z", "claude-sonnet-4-5", 1, 1, 0, 0, "m2/r1", "s2"));
  const Report daily = report(ReportKind::DAILY);
  ASSERT_EQ(daily.rows.size(), 1u);
  EXPECT_EQ(daily.rows[0].totals.input, 10 + 3 + 3 + 1);
  EXPECT_EQ(daily.rows[0].totals.output, 9 + 3 + 3 + 1);
  // The same message id with another request id is another response.
  const Report sessions = report(ReportKind::SESSION);
  ASSERT_THAT(keys(sessions), ElementsAre("s1", "s2"));
  EXPECT_EQ(sessions.rows[0].totals.total, 19 + 6 + 6);
  EXPECT_EQ(sessions.rows[1].totals.total, 2);
}

// A response's lines are settled within the next 64 lines of its file that count apart (other
// responses, lines without ids): a repeat inside them supplies the figures, a later one is
// passed over, wherever the response stands in its file; and the next file repeats nothing
// of it.
TEST_F(Reports, AResponseIsSettledWithinSixtyFourLinesOfItsFile) {
  Zone zone("UTC");
  struct Case {
    int before, between;  // other responses before the first line and between the two
    long long output;     // what the response adds up to
  };
  const Case cases[] = {{0, 0, 9},    {0, 63, 9},   {0, 64, 1},   {0, 65, 1},
                        {100, 63, 9}, {100, 64, 1}, {130, 31, 9}, {130, 200, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " before, " + std::to_string(c.between) + " between");
    TempDir tmp;
    auto other = [](int k, const std::string& session, const std::string& ts = "09:00:00") {
      // Every fourth has no ids: such a line takes its place in the window too.
      return line("2026-05-01T" + ts + "Z", "claude-sonnet-4-5", 1, 0, 0, 0,
                  k % 4 == 3 ? "" : "o" + std::to_string(k) + "/r", session);
    };
    std::string a;
    for (int k = 0; k < c.before; ++k) a += other(k, "s1");
    a += line("2026-05-01T10:00:00Z", "claude-sonnet-4-5", 0, 1, 0, 0, "m1/r1");
    for (int k = 0; k < c.between; ++k) a += other(c.before + k, "s1");
    a += line("2026-05-01T10:00:02Z", "claude-sonnet-4-5", 0, 9, 0, 0, "m1/r1");
    write_file(tmp.path() / "-home-me-p/a.jsonl", a);
    // A later file that repeats the response and the first of the others.
    write_file(tmp.path() / "-home-me-p/b.jsonl",
               line("2026-05-01T10:00:03Z", "claude-sonnet-4-5", 0, 100, 0, 0, "m1/r1", "s2") +
                   other(0, "s2", "11:00:00") +
                   line("2026-05-01T10:00:04Z", "claude-sonnet-4-5", 1000, 0, 0, 0, "m2/r2", "s2"));
    const Report r = build_report(tmp.path().string(), ReportKind::SESSION, ReportRange{});
    const long long others = c.before + c.between;
    ASSERT_THAT(keys(r), ElementsAre("s1", "s2"));
    EXPECT_EQ(r.rows[0].totals.output, c.output);
    EXPECT_EQ(r.rows[0].totals.input, others);
    EXPECT_EQ(r.rows[1].totals.input, others > 0 ? 1000 : 1001);
    EXPECT_EQ(r.rows[1].totals.output, 0);
    EXPECT_EQ(r.totals.output, c.output);
  }
}

// Lines that change row and model from one to the next, and lines that cannot be added in a
// row or a model met for the first time: every line lands in its own row and model, and one
// left out leaves no row or model of its own behind.
TEST_F(Reports, RowsAndModelsOfLinesThatAlternateOrCannotBeAdded) {
  Zone zone("UTC");
  const std::string d1 = "2026-05-01T10:00:00Z", d2 = "2026-05-02T10:00:00Z",
                    d3 = "2026-05-03T10:00:00Z";
  const long long huge = 5000000000000000000LL;
  add("-home-me-p/a.jsonl",
      line(d1, "opus", huge, 0, 0, 0) + line(d2, "opus", 2, 0, 0, 0) +
          line(d2, "haiku", 64, 0, 0, 0) + line(d1, "opus", 4, 0, 0, 0) +
          line(d1, "haiku", 8, 0, 0, 0) +
          // Past the range of the report's totals: in a new row, then in a new model of a
          // known row, each followed by a line that fits there.
          line(d3, "fable", huge, 0, 0, 0) + line(d3, "fable", 16, 0, 0, 0) +
          line(d1, "sonnet", huge, 0, 0, 0) + line(d1, "sonnet", 128, 0, 0, 0) +
          line(d1, "opus", 32, 0, 0, 0));
  const Report r = report(ReportKind::DAILY);
  ASSERT_THAT(keys(r), ElementsAre("2026-05-01", "2026-05-02", "2026-05-03"));
  auto models = [](const ReportRow& row) {
    std::vector<std::string> out;
    for (const auto& [model, t] : row.by_model)
      out.push_back(model + " " + std::to_string(t.input));
    return out;
  };
  EXPECT_THAT(models(r.rows[0]),
              ElementsAre("haiku 8", "opus " + std::to_string(huge + 4 + 32), "sonnet 128"));
  EXPECT_THAT(models(r.rows[1]), ElementsAre("haiku 64", "opus 2"));
  EXPECT_THAT(models(r.rows[2]), ElementsAre("fable 16"));
  EXPECT_EQ(r.totals.input, huge + 254);
  EXPECT_THAT(r.left_out, ElementsAre(HasSubstr("a.jsonl: 2 lines left out")));
}

TEST_F(Reports, SessionsHaveTheirProjectTimesAndModels) {
  Zone zone("UTC");
  add("-home-me-old-name/c1.jsonl", line("2026-05-02T09:00:00Z", "claude-opus-4-5", 1, 0, 0, 0, "",
                                         "c1", R"(,"cwd":"/home/me/first")") +
                                        line("2026-05-02T18:00:00Z", "claude-haiku-4-5", 1, 0, 0, 0,
                                             "", "c1", R"(,"cwd":"/home/me/later/")"));
  // No sessionId: the file's name; no cwd: the folder's last piece.
  add("-home-me-repo/c0.jsonl",
      R"({"type":"assistant","timestamp":"2026-05-01T08:00:00Z","message":{"model":"m","usage":{"input_tokens":4}}})"
      "\n");
  const Report r = report(ReportKind::SESSION);
  ASSERT_THAT(keys(r), ElementsAre("c0", "c1"));  // by first time
  EXPECT_EQ(r.rows[0].project, "repo");
  EXPECT_EQ(r.rows[1].project, "later");
  EXPECT_EQ(r.rows[1].first, 1777712400.0);  // 2026-05-02T09:00:00Z
  EXPECT_EQ(r.rows[1].last - r.rows[1].first, 9 * 3600.0);
  std::vector<std::string> models;
  for (const auto& [model, t] : r.rows[1].by_model) models.push_back(model);
  EXPECT_THAT(models, ElementsAre("claude-haiku-4-5", "claude-opus-4-5"));
}

// A malformed member ends the report as it ends the Today scan, but only where the line
// counts: a line outside the reported days is passed over.
TEST_F(Reports, AMalformedLineFailsOnlyInsideTheRange) {
  Zone zone("UTC");
  add("-home-me-p/a.jsonl",
      line("2026-05-01T10:00:00Z", "m", 1, 0, 0, 0) +
          R"({"type":"assistant","timestamp":"2026-04-01T10:00:00Z","message":{"usage":{"input_tokens":"7"}}})"
          "\n");
  EXPECT_EQ(report(ReportKind::DAILY, "2026-05-01").rows.size(), 1u);
  try {
    report(ReportKind::DAILY);
    FAIL() << "no error";
  } catch (const LogScanError& e) {
    EXPECT_THAT(e.what(), HasSubstr("a.jsonl: token count is not an integer"));
  }
}

TEST(ReportDates, OnlyRealDatesOfTheYears1To9999) {
  for (const char* bad : {"2026-02-30", "2026-13-01", "2026-1-01", "26-01-01", "2026/01/01",
                          "0000-01-01", "2026-01-01x", ""})
    EXPECT_FALSE(parse_report_date(bad)) << bad;
  EXPECT_EQ(parse_report_date("2024-02-29"), "2024-02-29");
}

TEST(HostDays, ReadBackAndAddedToDaysAndMonths) {
  HostDays local;
  local["2026-03-01"].totals = {1, 2, 3, 4, 10, 0.5};
  local["2026-03-01"].by_model["a"] = {1, 2, 3, 4, 10, 0.5};
  const HostDays back = host_days_from_json(host_days_to_json(local));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.at("2026-03-01").totals, local.at("2026-03-01").totals);
  EXPECT_EQ(back.at("2026-03-01").by_model.at("a"), local.at("2026-03-01").by_model.at("a"));

  for (const char* bad : {R"([])", R"({"days":{}})", R"({"days":[{"date":"2026-3-1"}]})",
                          R"({"days":[{"date":"2026-03-01","cost":"1"}]})",
                          R"({"days":[{"date":"2026-03-01","input_tokens":1.5}]})",
                          R"({"days":[{"date":"2026-03-01","by_model":[{"cost":1}]}]})"})
    EXPECT_THROW(host_days_from_json(Json::parse(bad)), std::invalid_argument) << bad;

  const Report r = march_with_a_host_into_april();
  ASSERT_THAT(keys(r), ElementsAre("2026-03", "2026-04"));
  EXPECT_EQ(r.rows[0].totals.input, 3);
  EXPECT_EQ(r.rows[0].by_host.at("local").input, 1);
  EXPECT_EQ(r.rows[0].by_host.at("box").input, 2);
  EXPECT_EQ(r.rows[1].by_host.at("local").input, 0);
  EXPECT_EQ(r.totals.input, 7);
  EXPECT_EQ(r.totals_by_host.at("box").cost, 6.0);
}

}  // namespace
}  // namespace tolvo
