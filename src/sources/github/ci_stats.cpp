#include "sources/github/ci_stats.h"

#include <algorithm>
#include <cctype>

#include "core/json_input.h"
#include "sources/github/ci_stats_detail.h"
#include "sources/github/github_api.h"

namespace tolvo::ci_stats {
namespace {

// A text member, "" when it is missing, null or not text.
std::string text_of(const Json& obj, const std::string& key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool one_of(const std::string& s, std::initializer_list<const char*> values) {
  return std::any_of(values.begin(), values.end(), [&](const char* v) { return s == v; });
}

// The latest run of one repository, or nothing when it has none that can be read.
std::optional<Run> latest_run(const std::string& token, const Json& repository,
                              const std::string& full) {
  auto path = github_api::repo_path(full);
  if (!path) return std::nullopt;
  HttpResponse response;
  try {
    response = github_api::get(token, *path + "/actions/runs", {{"per_page", "1"}}, API_VERSION);
  } catch (const HttpError&) {
    return std::nullopt;  // one unreachable repository does not hide the others
  }
  if (response.status != 200) return std::nullopt;  // e.g. 404: Actions not enabled
  return detail::run_from_body(repository, full, response.body);
}

}  // namespace

std::optional<Run> detail::run_from_body(const Json& repository, const std::string& full,
                                         const std::string& body) {
  const Json answer = parse_json(body);
  const Json* list = member(answer, "workflow_runs");
  if (!list || !list->is_array() || list->empty()) return std::nullopt;

  const Json& run = list->front();
  Run r;
  r.repo = full;
  r.name = text_of(repository, "name");
  if (r.name.empty()) r.name = full.substr(full.rfind('/') + 1);
  if (const Json* id = member(run, "id"); id && id->is_number()) r.run_id = *id;
  r.branch = text_of(run, "head_branch");
  r.workflow = text_of(run, "name");
  r.updated_at = text_of(run, "updated_at");
  r.code = _classify(run);
  return r;
}

std::string detail::_classify(const Json& run) {
  const std::string s = lower(text_of(run, "status"));
  const std::string c = lower(text_of(run, "conclusion"));
  if (s == "waiting" || c == "action_required") return "wait";
  if (one_of(s, {"queued", "in_progress", "pending", "requested"})) return "run";
  if (one_of(c, {"failure", "timed_out", "startup_failure"})) return "fail";
  if (c == "success") return "ok";
  return "none";
}

Result fetch(const std::string& token, int max_repos) {
  if (token.empty()) throw CIError("no token");

  HttpResponse listing;
  try {
    listing = github_api::get(token, "/user/repos",
                              {{"sort", "pushed"},
                               {"per_page", std::to_string(max_repos)},
                               {"affiliation", "owner,collaborator,organization_member"}},
                              API_VERSION);
  } catch (const HttpError& e) {
    throw CIError(github_api::network_failure(e));
  }
  if (auto failure = github_api::status_failure(listing)) throw CIError(*failure);
  Json repositories = listing.json();

  std::vector<Run> runs;
  if (repositories.is_array()) {
    for (const Json& repository : repositories) {
      const std::string full = text_of(repository, "full_name");
      if (full.empty()) continue;
      if (auto run = latest_run(token, repository, full)) runs.push_back(std::move(*run));
    }
  }
  return detail::summarise(std::move(runs));
}

Result detail::summarise(std::vector<Run> runs) {
  Result result;
  result.runs = std::move(runs);
  if (result.runs.empty()) return result;

  for (const Run& r : result.runs) {
    if (r.code == "fail") ++result.failing;
    if (r.code == "wait") ++result.waiting;
  }

  // A run waiting for approval outranks a failure, which outranks everything else; among the
  // candidates the most recently updated wins, the earlier-listed one on a tie.
  const char* wanted = result.waiting ? "wait" : result.failing ? "fail" : nullptr;
  const Run* headline = nullptr;
  for (const Run& r : result.runs) {
    if (wanted && r.code != wanted) continue;
    if (!headline || r.updated_at > headline->updated_at) headline = &r;
  }
  result.status = headline->code;
  result.repo = headline->name;
  result.branch = headline->branch;
  result.workflow = headline->workflow;
  return result;
}

Json runs_json(const std::vector<Run>& runs) {
  Json list = Json::array();
  for (const Run& r : runs) {
    Json j = Json::object();
    j["repo"] = r.repo;
    j["name"] = r.name;
    j["run_id"] = r.run_id;
    j["branch"] = r.branch;
    j["workflow"] = r.workflow;
    j["updated_at"] = r.updated_at;
    j["code"] = r.code;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace tolvo::ci_stats
