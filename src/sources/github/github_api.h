#pragma once

// How every GitHub source talks to the GitHub REST API: the same three headers, a 15-second
// time-out, no redirects, one base URL (TOLVO_GITHUB_API_URL for loopback tests). Each source
// names its own paths, API version and failure wording on top of this.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace tolvo::github_api {

inline constexpr double TIMEOUT = 15.0;  // seconds

// One GET of `path` (starting with "/") on the API base. Throws HttpError when no response
// arrives; any status is returned as it is. Wherever the body quotes the token, it reads "***",
// also where a JSON text spells it with escapes.
HttpResponse get(const std::string& token, const std::string& path, const HeaderList& query,
                 const std::string& api_version);

// The failure text for an answer of 400 or more, worded as every GitHub source reports it:
// "token rejected (401)", "forbidden (403): {message}", "http {status}: {body}" (body cut to
// 120 characters). Message and body are quoted as excerpt() shows outside text: control
// characters escaped, a message cut to 120 characters with "…". Nothing for a status below 400.
// A 403 body that is not JSON throws the parser's error.
std::optional<std::string> status_failure(const HttpResponse& response);

// "network: {error}" for a request that got no response.
std::string network_failure(const HttpError& error);

// A stand-in for the token in cache keys, so the caches never hold the token itself.
std::string token_hash(const std::string& token);

// One path segment percent-encoded (everything but A-Z a-z 0-9 - . _ ~, and the dots of a bare
// "." or ".."), so a name taken from settings or from the service cannot add or remove
// segments or start a query or a fragment.
std::string path_segment(std::string_view text);

// "/repos/{owner}/{name}" for a repository's full name, each part percent-encoded; nothing when
// the name is not exactly two plain parts (it comes from the service and must not be able to
// steer the request elsewhere on the host).
std::optional<std::string> repo_path(const std::string& full_name);

}  // namespace tolvo::github_api
