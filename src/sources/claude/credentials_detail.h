#pragma once

// The steps of the per-poll token read, for credentials.cpp, its tests and the fuzz targets only.

#include <string>

#include "core/json.h"

namespace tolvo::detail {

// ~/.claude/.credentials.json under the user's home folder.
std::string _credentials_path();

// The refreshed record, a fresher record re-read from disk, or `oauth` unchanged.
Json _maybe_refresh_token(const Json& oauth);

// Merges accessToken, refreshToken and expiresAt of `new_oauth` into the file; true when the
// file was replaced.
bool _write_credentials(const Json& new_oauth);

}  // namespace tolvo::detail
