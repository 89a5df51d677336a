#pragma once

// Helpers for the tests of the reports: assistant lines of a given day and figures, and a
// folder of logs that a test fills and reports on.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "claude_logs_support.h"
#include "logscan/claude_reports.h"

namespace tolvo::testing_logs {

// One assistant line. `ids` "m1/r1" gives message id m1 and request id r1 (empty: none).
inline std::string line(const std::string& ts, const std::string& model, long long in,
                        long long out, long long write, long long read, const std::string& ids = "",
                        const std::string& session = "s1", const std::string& extra = "") {
  std::string msg_id, req_id;
  if (!ids.empty()) {
    msg_id = ids.substr(0, ids.find('/'));
    req_id = ids.substr(ids.find('/') + 1);
  }
  std::ostringstream s;
  s << R"({"type":"assistant","timestamp":")" << ts << R"(","sessionId":")" << session << '"';
  if (!req_id.empty()) s << R"(,"requestId":")" << req_id << '"';
  s << extra << R"(,"message":{)";
  if (!msg_id.empty()) s << R"("id":")" << msg_id << R"(",)";
  s << R"("model":")" << model << R"(","usage":{"input_tokens":)" << in << R"(,"output_tokens":)"
    << out << R"(,"cache_creation_input_tokens":)" << write << R"(,"cache_read_input_tokens":)"
    << read << "}}}\n";
  return s.str();
}

// A monthly report of one local row in March, with a host "box" added whose days fall on the
// last of March and the first of April.
inline Report march_with_a_host_into_april() {
  Report r;
  r.kind = ReportKind::MONTHLY;
  r.rows.push_back(ReportRow{"2026-03", "", 0, 0, {1, 0, 0, 0, 1, 1.0}, {}, {}});
  r.totals = {1, 0, 0, 0, 1, 1.0};
  HostDays h;
  h["2026-03-31"].totals = {2, 0, 0, 0, 2, 2.0};
  h["2026-04-01"].totals = {4, 0, 0, 0, 4, 4.0};
  add_hosts(r, {{"box", h}});
  return r;
}

inline std::vector<std::string> keys(const Report& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.key);
  return out;
}

class Reports : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root() const { return dir.path().string(); }
  void add(const std::string& rel, const std::string& text) {
    write_file(dir.path() / rel, text, std::ios::app);
  }
  Report report(ReportKind kind, std::optional<std::string> since = std::nullopt,
                std::optional<std::string> until = std::nullopt) {
    return build_report(root(), kind, ReportRange{since, until});
  }
};

}  // namespace tolvo::testing_logs
