#pragma once

#include <optional>
#include <string>

// The token vault: keeps the GitHub token in the operating system's credential store and only
// a marker that points at the entry in the settings file; where no secure store exists, the
// token is kept in the (owner-only) settings file behind an explicit "plain:" marker.
namespace tolvo::token_crypt {

inline constexpr const char* _SERVICE = "tolvo-daemon";
inline constexpr const char* _USER = "github_token";
inline constexpr const char* _PREFIX_KEYRING = "keyring:";
inline constexpr const char* _PREFIX_DPAPI = "dpapi:";
inline constexpr const char* _PREFIX_PLAIN = "plain:";

// The entropy under which older Windows builds protected "dpapi:" tokens; 26 ASCII bytes,
// used without a terminating zero.
inline constexpr char _DPAPI_ENTROPY[] = "Tolvo daemon GitHub token.";
static_assert(sizeof(_DPAPI_ENTROPY) - 1 == 26);
static_assert([] {
  for (char c : _DPAPI_ENTROPY)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}());

// The stored form of a plain token: "" for an empty token (which also deletes the store
// entry), "keyring:tolvo-daemon:github_token" when a secure store took it, else "plain:…".
std::string encrypt(const std::string& plaintext);

// The plain token of a stored form; "" when there is none or it cannot be read back. Never
// throws.
std::string decrypt(const std::string& stored);

// True when `value` already carries one of the vault's markers.
bool has_marker(const std::string& value);

// Whether the active credential-store backend keeps secrets encrypted at rest.
bool is_secure();

// The active backend's identity, or "missing" when no credential store is available.
std::string _active_backend_name();

struct KeyringEntry {
  std::string service;
  std::string user;
};
// The entry named by the text after "keyring:".
KeyringEntry _parse_keyring_marker(const std::string& rest);

// The token of an older Windows build; "" on any failure (and always off Windows).
std::string _legacy_dpapi_unprotect(const std::string& blob);

// Standard base64, skipping characters outside the alphabet; std::nullopt when what is left
// does not decode (a final group without its padding).
std::optional<std::string> _base64_decode(const std::string& text);

// `bytes` as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string _utf8_replace_invalid(const std::string& bytes);

}  // namespace tolvo::token_crypt
