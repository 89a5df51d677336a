#include "sources/claude/usage.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/time.h"
#include "platform_base/clock.h"

namespace tolvo {
namespace {

constexpr const char* H_UNIFIED_5H_UTIL = "anthropic-ratelimit-unified-5h-utilization";
constexpr const char* H_UNIFIED_5H_RESET = "anthropic-ratelimit-unified-5h-reset";
constexpr const char* H_UNIFIED_5H_STATUS = "anthropic-ratelimit-unified-5h-status";
constexpr const char* H_UNIFIED_7D_UTIL = "anthropic-ratelimit-unified-7d-utilization";
constexpr const char* H_UNIFIED_7D_RESET = "anthropic-ratelimit-unified-7d-reset";
constexpr const char* H_TOKENS_LIMIT = "anthropic-ratelimit-tokens-limit";
constexpr const char* H_TOKENS_REMAINING = "anthropic-ratelimit-tokens-remaining";
constexpr const char* H_TOKENS_RESET = "anthropic-ratelimit-tokens-reset";
constexpr const char* H_REQUESTS_LIMIT = "anthropic-ratelimit-requests-limit";
constexpr const char* H_REQUESTS_REMAINING = "anthropic-ratelimit-requests-remaining";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

[[noreturn]] void not_a_number(const char* name, const std::string& value) {
  throw std::invalid_argument(std::string("cannot convert header ") + name + " to a number: '" +
                              value + "'");
}

double header_double(const char* name, const std::string& value) {
  std::string_view s = trimmed(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double out = 0.0;
  if (s.empty() || s.front() == '+') not_a_number(name, value);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) not_a_number(name, value);
  return out;
}

long long header_int(const char* name, const std::string& value) {
  std::string_view s = trimmed(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long out = 0;
  if (s.empty() || s.front() == '+') not_a_number(name, value);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) not_a_number(name, value);
  return out;
}

double double_header_or(const HttpResponse& r, const char* name, double fallback) {
  auto v = r.header(name);
  return v ? header_double(name, *v) : fallback;
}

long long int_header_or(const HttpResponse& r, const char* name, long long fallback) {
  auto v = r.header(name);
  return v ? header_int(name, *v) : fallback;
}

// A percentage cut toward zero; NaN, infinity and values beyond long long are not percentages.
long long whole_percent(double value) {
  if (!fits_int64(value))
    throw std::invalid_argument("cannot convert utilisation to a whole percent");
  return static_cast<long long>(std::trunc(value));
}

// Whole minutes from `now_s` until `instant` (seconds), cut toward zero, never negative.
long long minutes_until(long long instant, long long now_s) {
  if (instant <= now_s) return 0;
  // The difference lies below 2^64, so the unsigned one is exact.
  const std::uint64_t diff =
      static_cast<std::uint64_t>(instant) - static_cast<std::uint64_t>(now_s);
  return static_cast<long long>(diff / 60);
}

RateLimits rate_limits(long long s, long long sr, long long w, long long wr, std::string st) {
  return {s, sr, w, wr, std::move(st)};
}

}  // namespace

std::optional<RateLimits> _usage_from_headers(const HttpResponse& response, long long now_s) {
  if (auto u5_text = response.header(H_UNIFIED_5H_UTIL)) {
    const double u5 = header_double(H_UNIFIED_5H_UTIL, *u5_text);
    const long long r5 = int_header_or(response, H_UNIFIED_5H_RESET, 0);
    const double u7 = double_header_or(response, H_UNIFIED_7D_UTIL, 0.0);
    const long long r7 = int_header_or(response, H_UNIFIED_7D_RESET, 0);
    const std::string st = response.header(H_UNIFIED_5H_STATUS).value_or("unknown");
    return rate_limits(whole_percent(u5 * 100), minutes_until(r5, now_s), whole_percent(u7 * 100),
                       minutes_until(r7, now_s), st);
  }
  auto lt_text = response.header(H_TOKENS_LIMIT);
  if (!lt_text) return std::nullopt;
  const long long lt = header_int(H_TOKENS_LIMIT, *lt_text);
  const long long rt = int_header_or(response, H_TOKENS_REMAINING, 0);
  const long long lr = int_header_or(response, H_REQUESTS_LIMIT, 1);
  const long long rr = int_header_or(response, H_REQUESTS_REMAINING, 0);
  const std::string reset = response.header(H_TOKENS_RESET).value_or("");
  auto percent_used = [](long long limit, long long remaining) {
    const double used = WideSum().add(limit).subtract(remaining).to_double();
    return whole_percent(used / static_cast<double>(std::max(limit, 1LL)) * 100);
  };
  const long long pt = percent_used(lt, rt);
  const long long pr = percent_used(lr, rr);
  long long sr = 0;
  if (!reset.empty()) {
    if (auto instant = parse_iso8601(reset, RATE_LIMIT_RESET_GRAMMAR)) {
      const double mins = std::trunc((*instant - static_cast<double>(now_s)) / 60.0);
      sr = std::max(0LL, static_cast<long long>(std::clamp(mins, -9.0e18, 9.0e18)));
    }
  }
  const long long s = std::max(pt, pr);
  log("Tokens: " + std::to_string(rt) + "/" + std::to_string(lt) +
      ", Requests: " + std::to_string(rr) + "/" + std::to_string(lr));
  return rate_limits(s, sr, s, 0, "active");
}

RateLimits poll_usage(const std::string& token, std::optional<RateLimits>& last_usage_cache,
                      UsageFigures* figures) {
  if (figures) *figures = UsageFigures::LIVE;
  HttpRequest request;
  request.method = "POST";
  request.url = api_base_url() + "/v1/messages";
  if (token.rfind(OAUTH_ACCESS_TOKEN_PREFIX, 0) == 0) {
    request.headers.emplace_back("Authorization", "Bearer " + token);
  } else {
    request.headers.emplace_back("x-api-key", token);
  }
  request.headers.emplace_back("anthropic-version", "2023-06-01");
  request.headers.emplace_back("Content-Type", "application/json");
  Json body = Json::object();
  body["model"] = "claude-haiku-4-5-20251001";
  body["max_tokens"] = 1;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = "h";
  body["messages"] = Json::array({message});
  request.body = body.dump();
  request.timeout = 30.0;

  HttpResponse response;
  try {
    response = http_client().send(request);
  } catch (const HttpError& e) {
    throw ApiError(std::string("HTTP request failed: ") + e.what());
  }

  const long long now_s = static_cast<long long>(std::trunc(now()));
  const long status = response.status;
  if (status != 200) log("API status " + std::to_string(status) + " (headers still useful)");

  RateLimits result;
  if (auto fields = _usage_from_headers(response, now_s)) {
    result = std::move(*fields);
  } else if (status == 401 || status == 403) {
    log("Auth failed (HTTP " + std::to_string(status) +
        ") — Claude Code OAuth token likely expired. Run `claude /login` to refresh it.");
    if (last_usage_cache) {
      if (figures) *figures = UsageFigures::COPY_AFTER_REFUSAL;
      return *last_usage_cache;
    }
    result = rate_limits(0, 0, 0, 0, "auth-error");
  } else if (status == 429 || status >= 500) {
    log("API status " + std::to_string(status) +
        " with no rate-limit headers — reusing last good values");
    if (last_usage_cache) {
      if (figures) *figures = UsageFigures::COPY_AFTER_TROUBLE;
      return *last_usage_cache;
    }
    result = rate_limits(0, 0, 0, 0, "unavailable");
  } else {
    result = rate_limits(0, 0, 0, 0, "idle");
    log("No rate-limit headers in response — reporting 0% (no active session)");
  }

  const std::string& st = result.status;
  // Stored and handed out as copies.
  if (st != "auth-error" && st != "unavailable" && st != "idle") last_usage_cache = result;
  return result;
}

}  // namespace tolvo
