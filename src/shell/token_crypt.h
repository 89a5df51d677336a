#pragma once

#include <string>

// The token vault: how the GitHub token is kept in the settings file.
namespace tolvo::token_crypt {

// The stored form of a plain token ("" for an empty token).
std::string encrypt(const std::string& plain);

// The plain token of a stored form; "" when it cannot be read back.
std::string decrypt(const std::string& stored);

// True when `value` already carries one of the vault's markers.
bool has_marker(const std::string& value);

}  // namespace tolvo::token_crypt
