#pragma once

// The vault's pieces that its tests check one by one. Included by src/settings/ and its tests
// only.

#include <optional>
#include <string>

namespace tolvo::token_crypt::detail {

// The active backend's identity, or "missing" when no credential store is available.
std::string _active_backend_name();

struct KeyringEntry {
  std::string service;
  std::string user;
};
// The entry named by the text after "keyring:".
KeyringEntry _parse_keyring_marker(const std::string& rest);

// Standard base64, skipping characters outside the alphabet; std::nullopt when what is left
// does not decode (a final group without its padding).
std::optional<std::string> _base64_decode(const std::string& text);

}  // namespace tolvo::token_crypt::detail
