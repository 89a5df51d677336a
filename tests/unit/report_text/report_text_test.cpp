// The reports as tolvo-stats prints them: the aligned table and the JSON document.

#include "report_text/report_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "../logscan/claude_reports_support.h"

namespace tolvo {
namespace {

using namespace testing_logs;

TEST(ReportText, CountsAndDollars) {
  struct Case {
    long long n;
    const char* text;
  } counts[] = {{0, "0"},
                {999, "999"},
                {1000, "1,000"},
                {-1234567, "-1,234,567"},
                {9223372036854775807LL, "9,223,372,036,854,775,807"}};
  for (const auto& c : counts) EXPECT_EQ(thousands(c.n), c.text) << c.n;
  struct Money {
    double usd;
    const char* text;
  } money[] = {{0.0, "$0.00"},
               {12.345, "$12.35"},
               {1234.5, "$1,234.50"},
               {0.004, "$0.00"},
               {-1234.5, "-$1,234.50"},
               // Past the 64-bit range of a whole number of dollars.
               {1e19, "$10,000,000,000,000,000,000.00"},
               {-2.5e20, "-$250,000,000,000,000,000,000.00"}};
  for (const auto& c : money) EXPECT_EQ(dollars(c.usd), c.text) << c.usd;
  const std::string most = dollars(std::numeric_limits<double>::max());
  EXPECT_EQ(most.substr(0, 13), "$179,769,313,");
  EXPECT_EQ(most.size(), 1 + 309 + 102 + 3u);  // 309 digits, grouped, and the cents
}

// A month of heavy use reads in 80 columns: a header, a rule, a row per day with its models
// on a line below, a rule and the totals row.
TEST_F(Reports, TheDailyTableFitsEightyColumns) {
  Zone zone("UTC");
  std::string text;
  for (int day = 1; day <= 28; ++day) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2026-02-%02dT10:00:00Z", day);
    text += line(ts, "claude-opus-4-5-20251101", 25000, 150000, 900000, 18000000);
    text += line(ts, "claude-sonnet-4-5-20250929", 2500, 15000, 90000, 1800000);
  }
  add("-home-me-p/a.jsonl", text);
  auto lines_of = [](const std::string& table) {
    std::istringstream in(table);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  const auto lines = lines_of(report_table(report(ReportKind::DAILY), false));
  ASSERT_EQ(lines.size(), 2 + 28 * 2 + 2u);
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex("Date +Input +Output +Cache write +Cache read +Total +Cost"));
  EXPECT_THAT(lines[2], ::testing::MatchesRegex("2026-02-01 +27,500 +165,000 +990,000 "
                                                "+19,800,000 +20,982,500 +\\$[0-9.]+"));
  EXPECT_EQ(lines[3], "  opus-4-5, sonnet-4-5");
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex("Total +770,000 +4,620,000 +27,720,000 "
                                                    "+554,400,000 +587,510,000 +\\$[0-9,.]+"));
  for (const auto& l : lines) {
    std::size_t width = 0;
    for (unsigned char c : l) width += (c & 0xC0) != 0x80;
    EXPECT_LE(width, 80u) << l;
  }
  // The numbers of a column end in one place.
  EXPECT_EQ(lines[2].size(), lines.back().size());

  const auto broken_down = lines_of(report_table(report(ReportKind::DAILY), true));
  ASSERT_EQ(broken_down.size(), 2 + 28 * 3 + 2u);
  EXPECT_THAT(broken_down[3], ::testing::MatchesRegex("  └ opus-4-5 +25,000 +150,000 .*"));
  EXPECT_THAT(broken_down[4], ::testing::MatchesRegex("  └ sonnet-4-5 +2,500 +15,000 .*"));
}

// Claude Code's placeholder model carries no tokens, and no list of models names it.
TEST_F(Reports, TheSyntheticPlaceholderIsInNoListOfModels) {
  Zone zone("UTC");
  add("-home-me-p/a.jsonl", line("2026-02-01T10:00:00Z", "<synthetic>", 0, 0, 0, 0) +
                                line("2026-02-01T11:00:00Z", "claude-sonnet-4-5", 5, 5, 0, 0));
  for (ReportKind kind : {ReportKind::DAILY, ReportKind::SESSION}) {
    const Report r = report(kind);
    for (bool breakdown : {false, true}) {
      const std::string table = report_table(r, breakdown);
      EXPECT_EQ(table.find("synthetic"), std::string::npos) << table;
      EXPECT_NE(table.find("sonnet-4-5"), std::string::npos) << table;
      const Json j = report_json(r, breakdown);
      EXPECT_EQ(j.dump().find("synthetic"), std::string::npos) << j.dump();
    }
  }
}

// A conversation's first and last time are local, with the zone's offset, and its figures are
// written as the hosts' format writes them (put_totals), so a cost reads as the raw one does.
TEST(ReportJson, AConversationHasItsLocalTimesModelsAndFigures) {
  Report r;
  r.kind = ReportKind::SESSION;
  ReportRow row;
  row.key = "c1";
  row.project = "later";
  row.first = 1777712400.0;  // 2026-05-02T09:00:00Z
  row.last = row.first + 9 * 3600.0;
  row.by_model["claude-opus-4-5"] = {1, 0, 0, 0, 1, 0.1};
  row.by_model["claude-haiku-4-5"] = {1, 0, 0, 0, 1, 0.2};
  row.totals = {2, 0, 0, 0, 2, 0.1 + 0.2};
  r.rows.push_back(row);
  r.totals = row.totals;
  struct Case {
    const char* tz;
    const char* first;
    const char* last;
  } cases[] = {{"UTC", "2026-05-02T09:00:00+00:00", "2026-05-02T18:00:00+00:00"},
               {"Asia/Kolkata", "2026-05-02T14:30:00+05:30", "2026-05-02T23:30:00+05:30"},
               {"America/New_York", "2026-05-02T05:00:00-04:00", "2026-05-02T14:00:00-04:00"},
               {"Pacific/Kiritimati", "2026-05-02T23:00:00+14:00", "2026-05-03T08:00:00+14:00"}};
  for (const auto& c : cases) {
    Zone zone(c.tz);
    const Json j = report_json(r, true);
    EXPECT_EQ(j["sessions"][0]["first"], c.first) << c.tz;
    EXPECT_EQ(j["sessions"][0]["last"], c.last) << c.tz;
  }
  Zone zone("UTC");
  const Json j = report_json(r, true);
  EXPECT_EQ(j["sessions"][0]["models"], Json::parse(R"(["claude-haiku-4-5","claude-opus-4-5"])"));
  EXPECT_EQ(j["sessions"][0]["by_model"].size(), 2u);
  Json figures = Json::object();
  put_totals(figures, row.totals);
  for (const auto& [name, value] : figures.items()) {
    EXPECT_EQ(j["sessions"][0][name].dump(), value.dump()) << name;
    EXPECT_EQ(j["totals"][name].dump(), value.dump()) << name;
  }
}

TEST(ReportJson, EveryMachineHasItsFiguresInEachRowAndInTheTotals) {
  const Report r = march_with_a_host_into_april();
  const Json j = report_json(r, false);
  EXPECT_EQ(j["monthly"][1]["by_host"]["box"]["input_tokens"], 4);
  EXPECT_EQ(j["monthly"][1]["by_host"]["local"]["input_tokens"], 0);
  EXPECT_EQ(j["totals"]["by_host"]["local"]["cost"], 1.0);
  EXPECT_EQ(j["totals"]["by_host"]["box"]["cost"], 6.0);
}

}  // namespace
}  // namespace tolvo
