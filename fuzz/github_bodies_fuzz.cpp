// The GitHub, Actions and Copilot answer readers on one arbitrary body. Checks: a body that is
// not JSON fails with nlohmann's parse error (out_of_range for a number beyond a double) and a
// member of the wrong kind with std::invalid_argument, nothing else; the failure text of an error
// answer is one line of at most 120 characters of body, control characters escaped; the run, seat
// and credit values stay within their documented sets; the headline run follows the wait > fail >
// latest rule.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/utf8.h"
#include "fuzz_support.h"
#include "sources/github/ci_stats.h"
#include "sources/github/ci_stats_detail.h"
#include "sources/github/copilot_stats.h"
#include "sources/github/copilot_stats_detail.h"
#include "sources/github/github_api.h"
#include "sources/github/github_stats.h"
#include "sources/github/github_stats_detail.h"

namespace {

using tolvo::Json;
using tolvo::fuzz::check;
namespace ci = tolvo::ci_stats;
namespace cp = tolvo::copilot_stats;

constexpr double kNow = 1797336000.0;

bool one_of(const std::string& s, std::initializer_list<const char*> values) {
  for (const char* v : values)
    if (s == v) return true;
  return false;
}

// Runs one reader; nlohmann's errors (a parse error, or out_of_range for a number like 1e999
// that JSON allows and a double cannot hold) and invalid_argument are its documented failures.
template <typename F>
void reader(F&& f) {
  try {
    f();
  } catch (const Json::parse_error&) {
  } catch (const Json::out_of_range&) {
  } catch (const std::invalid_argument&) {
  }
}

void check_run(const ci::Run& r) {
  check(one_of(r.code, {"ok", "fail", "run", "wait", "none"}), "run code: " + r.code);
  check(r.run_id.is_null() || r.run_id.is_number(), "run id null or a number");
  check(!r.name.empty(), "a run names its repository");
}

void check_summary(const ci::Result& res) {
  long long failing = 0, waiting = 0;
  for (const auto& r : res.runs) {
    failing += r.code == "fail";
    waiting += r.code == "wait";
  }
  check(res.failing == failing && res.waiting == waiting, "failing and waiting counts");
  if (res.runs.empty()) {
    check(res.status == "none" && res.repo.empty(), "no runs, no headline");
    return;
  }
  const char* wanted = waiting ? "wait" : failing ? "fail" : nullptr;
  const ci::Run* expected = nullptr;  // the latest candidate, the earlier-listed on a tie
  for (const auto& r : res.runs)
    if ((!wanted || r.code == wanted) && (!expected || r.updated_at > expected->updated_at))
      expected = &r;
  check(res.status == expected->code && res.repo == expected->name &&
            res.branch == expected->branch && res.workflow == expected->workflow,
        "headline run");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvo::fuzz::quiet_stdout();
  const std::string body = tolvo::fuzz::text_of(data, size);

  reader([&] { tolvo::github_stats::detail::count_from_body(body); });

  // Error answers: the logged text is one short line, whatever the body holds.
  for (long status : {401L, 403L, 404L, 500L}) {
    tolvo::HttpResponse response;
    response.status = status;
    response.body = body;
    reader([&] {
      auto failure = tolvo::github_api::status_failure(response);
      check(failure.has_value(), "an error status gives a failure text");
      if (status != 403) {
        const std::string prefix =
            status == 401 ? "token rejected (401)" : "http " + std::to_string(status) + ": ";
        check(failure->rfind(prefix, 0) == 0, "failure text starts with its status");
        // At most 120 characters of body, each control character written as 4 (\xNN), and "…"
        // when bytes that are no UTF-8 made more characters than the cut counted.
        if (status != 401)
          check(tolvo::cut_chars(failure->substr(prefix.size()), 481).size() ==
                    failure->size() - prefix.size(),
                "at most 120 characters of body");
      }
      for (unsigned char c : *failure) check(c >= 0x20 && c != 0x7f, "no control character");
    });
  }

  // Actions: the body as the run listing of two repositories, then the summary of both.
  reader([&] {
    Json repo = Json::object();
    repo["name"] = "tool";
    std::vector<ci::Run> runs;
    for (const char* full : {"me/tool", "org/other"}) {
      if (auto run =
              ci::detail::run_from_body(full[0] == 'm' ? repo : Json::object(), full, body)) {
        check(run->repo == full, "run keeps its repository");
        check_run(*run);
        runs.push_back(*run);
      }
    }
    if (!runs.empty()) {
      runs.back().code = "fail";
      runs.back().updated_at += "1";
      const ci::Result res = ci::detail::summarise(runs);
      check_summary(res);
      check(ci::runs_json(res.runs).size() == res.runs.size(), "one record per run");
    }
  });

  // Copilot: seat, usage summary and premium-request report.
  reader([&] {
    const cp::Seat seat = cp::detail::seat_from_body(body, kNow);
    check(one_of(seat.status, {"active", "idle", "inactive"}), "seat status: " + seat.status);
    check(!seat.when.empty(), "seat time text");
    if (seat.when == "—") check(seat.status == "idle" && seat.editor.empty(), "no time, idle");
  });
  reader([&] {
    for (const char* scope : {"org", "enterprise"}) {
      const cp::Credits c = cp::detail::credits_from_summary(body, "acme", std::nullopt, scope);
      if (!c.available) continue;
      check(c.scope == scope, "credit scope");
      check(c.allowance == tolvo::DEFAULT_INCLUDED_AI_CREDITS, "default pool");
      check(!std::isnan(c.used) && !std::isnan(c.pct), "credit figures are numbers");
      check(!c.account.empty(), "credit account");
    }
  });
  reader([&] {
    const cp::TopModels top = cp::detail::top_models_from_body(body);
    for (std::size_t i = 1; i < top.models.size(); ++i)
      check(!(top.models[i].second > top.models[i - 1].second), "models by amount, largest first");
    if (!top.models.empty())
      check(top.name == top.models.front().first && top.amount == top.models.front().second,
            "top model is the first");
    else
      check(top.name.empty(), "no models, no top model");
  });
  return 0;
}
