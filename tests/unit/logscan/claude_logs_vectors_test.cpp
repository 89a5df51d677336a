// The shared vectors of tests/data/claude_logs, which the aggregation script's tests run too:
// whole scans of small trees, byte for byte, and the tables of the single functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "claude_logs_support.h"
#include "logscan/claude_logs.h"
#include "logscan/claude_logs_bytes.h"
#include "logscan/claude_logs_internal.h"
#include "logscan/claude_logs_lines.h"
#include "record/today.h"

namespace tolvo {
namespace {

using namespace testing_logs;
using claude_logs_internal::_line_cost;
using claude_logs_internal::_parse_timestamp;
using claude_logs_internal::_project_basename;

// Once with the byte scans of each instruction-set level this processor has.
class ClaudeLogsCases : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!claude_logs_internal::use_byte_scans_for_testing(GetParam()))
      GTEST_SKIP() << "not on this processor";
  }
  void TearDown() override { claude_logs_internal::use_byte_scans_for_testing(-1); }
};

INSTANTIATE_TEST_SUITE_P(ByteScans, ClaudeLogsCases, ::testing::Values(0, 1), [](const auto& info) {
  return std::string(info.param == 0 ? "Portable" : "Avx2");
});

// The cases whose zone the Windows C runtime cannot take: it reads TZ as a POSIX string only and
// applies the United States' change dates to it, so a local time in the weeks where those differ
// from the zone's own reads differently there.
#ifdef _WIN32
const std::vector<std::string> CRT_ZONE_CASES = {"dst_spring"};
#else
const std::vector<std::string> CRT_ZONE_CASES;
#endif

TEST_P(ClaudeLogsCases, EveryCasePrintsTheExpectedBytes) {
  for (const std::string& name : case_names()) {
    SCOPED_TRACE(name);
    if (std::find(CRT_ZONE_CASES.begin(), CRT_ZONE_CASES.end(), name) != CRT_ZONE_CASES.end())
      continue;
    TempDir tmp;
    const fs::path root = tmp.path() / "projects";
    const Json meta = prepare_case(name, root);
    Zone zone(meta["tz"].get<std::string>());
    const double now = meta["now"].get<double>();
    if (meta.value("error", false)) {
      EXPECT_THROW(aggregate(root.string(), now), LogScanError);
      continue;
    }
    const Aggregates agg = aggregate(root.string(), now);
    const fs::path dir = VECTORS / "cases" / name;
    const std::string raw = read_file(dir / "raw.json");
    EXPECT_EQ(dump_script_json(aggregate_to_dict(agg)), raw);
    EXPECT_EQ(dump_script_json(record_json(today_fields(to_payload_fields(agg)))),
              read_file(dir / "fields.json"));
    EXPECT_EQ(aggregate_from_dict(Json::parse(raw)), agg) << "raw layout round trip";
  }
  if (!CRT_ZONE_CASES.empty())
    GTEST_SKIP() << "case dst_spring: a local time in Berlin's spring-change gap; the Windows C "
                    "runtime applies the United States' change dates to the POSIX zone string";
}

TEST(ClaudeLogsVectors, ModelClassification) {
  for (const Json& row : Json::parse(read_file(VECTORS / "classify.json"))) {
    const std::string model = row["model"];
    SCOPED_TRACE(model);
    const auto [family, price] = classify_model(model);
    EXPECT_EQ(family, row["family"].get<std::string>());
    EXPECT_EQ(price.name, row["row"].get<std::string>());
  }
}

TEST(ClaudeLogsVectors, TodayKeysFromRawTotals) {
  for (const Json& row : Json::parse(read_file(VECTORS / "payload.json"))) {
    SCOPED_TRACE(row["note"].get<std::string>());
    const Record fields = today_fields(to_payload_fields(aggregate_from_dict(row["raw"])));
    EXPECT_EQ(dump_script_json(record_json(fields)), dump_script_json(row["fields"]));
  }
}

// A host's raw layout may hold totals the script prints but the device record cannot carry:
// they fail the Today keys (and with them only the Today part of the record), never the
// encoding of the whole record. Found by fuzzing the raw reader.
TEST(ClaudeLogsVectors, TodayKeysRefuseTotalsTheRecordCannotCarry) {
  const char* layouts[] = {
      R"({"cost_today": "nan"})",
      R"({"cost_week": " -Infinity "})",
      R"({"by_model_today": {"opus": -9000000000000000000, "sonnet": 9000000000000000000,
                             "haiku": 1}})",
      R"({"input_today": -9000000000000000000, "cache_read_today": 9000000000000000000,
          "cache_creation_today": 1})",
  };
  for (const char* layout : layouts) {
    SCOPED_TRACE(layout);
    const Aggregates agg = aggregate_from_dict(Json::parse(layout));
    EXPECT_THROW(to_payload_fields(agg), std::overflow_error);
  }
}

TEST(ClaudeLogsVectors, RawReader) {
  for (const Json& row : Json::parse(read_file(VECTORS / "raw_reader.json"))) {
    SCOPED_TRACE(row["note"].get<std::string>());
    if (row.value("error", false)) {
      EXPECT_ANY_THROW(aggregate_from_dict(row["raw"]));
      continue;
    }
    EXPECT_EQ(dump_script_json(aggregate_to_dict(aggregate_from_dict(row["raw"]))),
              dump_script_json(row["read"]));
  }
}

TEST(ClaudeLogsVectors, Timestamps) {
  const Json table = Json::parse(read_file(VECTORS / "timestamps.json"));
  Zone zone(table["tz"].get<std::string>());
  for (const Json& row : table["cases"]) {
    SCOPED_TRACE(row["note"].get<std::string>());
    const std::optional<double> got = _parse_timestamp(row["ts"].get<std::string>());
    if (row["seconds"].is_null()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, row["seconds"].get<double>());
    }
  }
}

TEST(ClaudeLogs, LineCostAndProjectNames) {
  TokenCounts million_in;
  million_in.input = 1000000;
  EXPECT_EQ(_line_cost(million_in, classify_model("claude-opus-4-6").second), 5.0);
  TokenCounts million_read;
  million_read.cache_read = 1000000;
  EXPECT_EQ(_line_cost(million_read, classify_model("claude-3-5-haiku").second), 0.08);
  // The older models at their list prices: a million tokens of each kind, and a million
  // written for an hour (twice the input rate, as for every row).
  const struct {
    const char* model;
    double in, out, write, read, write_1h;
  } list_prices[] = {{"claude-opus-4-20250514", 15.0, 75.0, 18.75, 1.5, 30.0},
                     {"claude-opus-4-1-20250805", 15.0, 75.0, 18.75, 1.5, 30.0},
                     {"claude-3-haiku-20240307", 0.25, 1.25, 0.3, 0.03, 0.5}};
  for (const auto& p : list_prices) {
    SCOPED_TRACE(p.model);
    const PriceRow row = classify_model(p.model).second;
    const auto cost = [&row](long long in, long long out, long long write, long long read,
                             long long write_1h) {
      TokenCounts c;
      c.input = in;
      c.output = out;
      c.cache_creation = write;
      c.cache_read = read;
      c.cache_creation_1h = write_1h;
      return _line_cost(c, row);
    };
    EXPECT_EQ(cost(1000000, 0, 0, 0, 0), p.in);
    EXPECT_EQ(cost(0, 1000000, 0, 0, 0), p.out);
    EXPECT_EQ(cost(0, 0, 1000000, 0, 0), p.write);
    EXPECT_EQ(cost(0, 0, 0, 1000000, 0), p.read);
    EXPECT_EQ(cost(0, 0, 1000000, 0, 1000000), p.write_1h);
  }
  // One-hour cache writes at twice the input rate, never more of them than were written.
  const struct {
    long long written, one_hour;
    double cost;
  } one_hour_rows[] = {{1000000, 1000000, 10.0},
                       {1000000, 250000, 7.1875},
                       {1000000, std::numeric_limits<long long>::max(), 10.0},
                       {0, 1000000, 0.0},
                       {1000000, -5, 6.25}};
  for (const auto& row : one_hour_rows) {
    SCOPED_TRACE(row.one_hour);
    TokenCounts counts;
    counts.cache_creation = row.written;
    counts.cache_creation_1h = row.one_hour;
    EXPECT_EQ(_line_cost(counts, classify_model("claude-opus-4-6").second), row.cost);
  }

  EXPECT_EQ(_project_basename("/x/-home-me-my-repo/a.jsonl"), "repo");
  EXPECT_EQ(_project_basename("/x/----/a.jsonl"), "----");
  EXPECT_EQ(_project_basename("/x/-srv-abcdefghijklmnopqrstuvwxyz0123/a.jsonl"),
            "abcdefghijklmnopqrstuvwx");
  // 24 characters, not bytes.
  EXPECT_EQ(_project_basename("/x/-srv-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                              "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                              "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                              "\xc3\xa9\xc3\xa9/a.jsonl")
                .size(),
            48u);
}

TEST(ClaudeLogs, MergeAddsAndKeepsTheFirstProjectOnATie) {
  Aggregates a = aggregate_from_dict(Json::parse(R"({
    "cost_today": 1.5, "tokens_today": 10, "by_model_today": {"opus": 10},
    "sessions_today": ["x", "y"], "latest_project": "first", "latest_project_ts": 100.0})"));
  Aggregates b = aggregate_from_dict(Json::parse(R"({
    "cost_today": 2.0, "tokens_today": 5, "by_model_today": {"opus": 1, "custom": 4},
    "sessions_today": ["y", "z"], "latest_project": "second", "latest_project_ts": 100.0})"));
  const Aggregates m = merge(a, b);
  EXPECT_EQ(m.cost_today, 3.5);
  EXPECT_EQ(m.tokens_today, 15);
  EXPECT_EQ(
      m.by_model_today,
      (FamilyTokens{
          {"opus", 11}, {"sonnet", 0}, {"haiku", 0}, {"fable", 0}, {"other", 0}, {"custom", 4}}));
  EXPECT_EQ(m.sessions_today, (std::set<std::string>{"x", "y", "z"}));
  EXPECT_EQ(m.latest_project, "first");
  EXPECT_EQ(merge(a, Aggregates{}).latest_project, "first");
  b.latest_project_ts = 100.5;
  EXPECT_EQ(merge(a, b).latest_project, "second");
  EXPECT_EQ(a.tokens_today, 10);

  Aggregates huge;
  huge.tokens_today = std::numeric_limits<long long>::max();
  EXPECT_THROW(merge(huge, a), std::overflow_error);
}

}  // namespace
}  // namespace tolvo
