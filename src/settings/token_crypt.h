#pragma once

#include <chrono>
#include <optional>
#include <string>

// The token vault: keeps the GitHub token in the operating system's credential store and only
// a marker that points at the entry in the settings file; where no secure store exists, the
// token is kept in the (owner-only) settings file behind an explicit "plain:" marker.
namespace tolvo::token_crypt {

// The credential-store entry the vault keeps the token in, and the markers of the stored forms.
inline constexpr const char* SERVICE = "tolvo-daemon";
inline constexpr const char* USER = "github_token";
inline constexpr const char* PREFIX_KEYRING = "keyring:";
inline constexpr const char* PREFIX_DPAPI = "dpapi:";
inline constexpr const char* PREFIX_PLAIN = "plain:";

// The stored form of a plain token: "" for an empty token (which also deletes the store
// entry), "keyring:tolvo-daemon:github_token" when a secure store took it, else "plain:…".
std::string encrypt(const std::string& plaintext);

// The form a save writes for `token`, which is a clear token unless it carries a marker, in
// which case it is a stored form. A clear token is stored as by `encrypt`. A stored form other
// than "keyring:" is read and stored again in the current form, so that no save leaves a token
// in the clear where a store would take it; one that cannot be read here stays as it is, never
// emptied. A "keyring:" marker stays. std::nullopt (with a message saying why) when the store
// gave no answer within `limit`: the caller keeps the stored form it has, and its next save
// tries again.
std::optional<std::string> form_to_save(const std::string& token, std::chrono::milliseconds limit);

// True for the stored forms a save writes where a store takes the token: "" and a "keyring:"
// marker. Any other stored form is rewritten by the next save.
bool is_current_form(const std::string& stored);

// The plain token of a stored form; "" when there is none or it cannot be read back. Never
// throws.
std::string decrypt(const std::string& stored);

// True when `value` already carries one of the vault's markers.
bool has_marker(const std::string& value);

// Whether the active credential-store backend keeps secrets encrypted at rest.
bool is_secure();

}  // namespace tolvo::token_crypt
