#pragma once

#include <optional>
#include <string>

#include "daemon/json.h"

namespace tolvo {

// The Claude Code access token (start-up); throws with the read failure's text.
std::string read_token();

// The per-poll token: re-read, refreshed when near expiry; `fallback` is the start-up token.
std::string current_token(const std::optional<std::string>& fallback);

}  // namespace tolvo
