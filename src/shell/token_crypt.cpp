#include "shell/token_crypt.h"

namespace tolvo::token_crypt {

// Pass-through until the credential store is wired in.
std::string encrypt(const std::string& plain) {
  return plain;
}
std::string decrypt(const std::string& stored) {
  return stored;
}

bool has_marker(const std::string& value) {
  for (const char* m : {"keyring:", "dpapi:", "plain:"}) {
    if (value.rfind(m, 0) == 0) return true;
  }
  return false;
}

}  // namespace tolvo::token_crypt
