#pragma once

// The rate-limit probe: one minimal request to the usage service per poll, whose response
// headers carry the session (5-hour) and weekly (7-day) utilisation and reset instants.

#include <optional>
#include <string>

#include "core/record.h"
#include "platform/http.h"

namespace tolvo {

// The start of every OAuth access token the usage service issues; such a token goes in an
// Authorization Bearer header, anything else (an API key, or nothing) in x-api-key.
inline constexpr const char* OAUTH_ACCESS_TOKEN_PREFIX = "sk-ant-oat";

// The probe's request failed before any response arrived. An HttpError, so the links report it
// as an API error; its text is "HTTP request failed: {error}".
class ApiError : public HttpError {
 public:
  using HttpError::HttpError;
};

// What one probe tells: utilisation of the two windows in whole percent (cut toward zero, not
// clamped), whole minutes until each resets (0 without a reset time, never negative) and the
// session status: the service's own word ("unknown" when it sent none), or "active",
// "auth-error", "unavailable", "idle".
struct RateLimits {
  long long session_percent = 0;
  long long session_reset_minutes = 0;
  long long weekly_percent = 0;
  long long weekly_reset_minutes = 0;
  std::string status;
  bool operator==(const RateLimits&) const = default;
};

// The rate limits as the probe reads them now. Throws ApiError on a transport
// failure and std::invalid_argument when a rate-limit header does not convert to a number.
// `last_usage_cache` is the caller's copy of the last result that carried real figures (absent
// at first): refused (401/403) and failing (429, 5xx) answers without figures return a copy of
// it when there is one, and every result with figures replaces it. `figures`, when given, is
// told whether the result is such a copy, and after which answer.
RateLimits poll_usage(const std::string& token, std::optional<RateLimits>& last_usage_cache,
                      UsageFigures* figures = nullptr);

// The rate limits read from the probe's response headers at `now_s` (whole seconds since
// the epoch), or nothing when the response carries no rate-limit headers. Throws
// std::invalid_argument like poll_usage.
std::optional<RateLimits> _usage_from_headers(const HttpResponse& response, long long now_s);

}  // namespace tolvo
