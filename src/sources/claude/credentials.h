#pragma once

// The Claude Code credentials file (~/.claude/.credentials.json): the OAuth access token the
// usage probe presents, re-read on every poll and renewed here when it is close to expiry.

#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace tolvo {

// A token with this many whole seconds or fewer left is renewed.
inline constexpr long long REFRESH_MARGIN_SEC = 300;

// The public OAuth client id of the Claude Code command-line tool, which this daemon presents
// when it renews the token it shares with that tool. TOLVO_OAUTH_CLIENT_ID overrides it.
#ifndef TOLVO_OAUTH_CLIENT_ID_DEFAULT
#define TOLVO_OAUTH_CLIENT_ID_DEFAULT "9d1c250a-e61b-44d9-88ed-5944d1962f5e"
#endif
inline constexpr const char* OAUTH_CLIENT_ID = TOLVO_OAUTH_CLIENT_ID_DEFAULT;

// The client id in use: TOLVO_OAUTH_CLIENT_ID when set and non-empty, else OAUTH_CLIENT_ID.
std::string oauth_client_id();
// The OAuth token endpoint: "/v1/oauth/token" on the console host (console_base_url()).
std::string oauth_token_url();

// A credentials file that is missing, unreadable, not JSON or without a usable token. The
// text never quotes the file's content, so no token can reach a log line through it.
class CredentialsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The OAuth record: the whole "claudeAiOauth" object (members in file order), or, in the flat
// layout, an object holding only "accessToken". Throws CredentialsError.
Json read_credentials();

// The credentials file's full path, for messages that tell the user where to look.
std::string credentials_path();

// The Claude Code access token (start-up); throws CredentialsError with the read failure's text.
std::string read_token();

// The per-poll token read, with what it carries from one poll to the next: the last token
// seen, which stands in when a re-read fails. Owned by its poller, used by one thread at a time.
class TokenReader {
 public:
  // The per-poll token: re-read, renewed when near expiry; `fallback` is the start-up token.
  // Never throws for a credentials problem: it logs and falls back.
  std::string current(const std::optional<std::string>& fallback);

 private:
  std::optional<std::string> last_seen_;
};

}  // namespace tolvo
