#include "settings/token_crypt.h"

#include <exception>
#include <memory>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/credential_store.h"
#include "platform/user_data_protection.h"
#include "settings/token_crypt_detail.h"

namespace tolvo::token_crypt {
namespace {

// The entropy under which older Windows builds protected "dpapi:" tokens; 26 ASCII bytes,
// used without a terminating zero.
constexpr char DPAPI_ENTROPY[] = "Tolvo daemon GitHub token.";
static_assert(sizeof(DPAPI_ENTROPY) - 1 == 26);
static_assert([] {
  for (char c : DPAPI_ENTROPY)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}());

// The vault's messages go to the console (and its copy, the log file) only, never through the
// daemon's time-stamped log or into the window.
void say(const std::string& line) {
  console_line(line);
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

std::string after(const std::string& s, const char* prefix) {
  return s.substr(std::char_traits<char>::length(prefix));
}

bool backend_is_secure(const std::string& name) {
  for (const char* secure : {BACKEND_WINVAULT, BACKEND_MACOS_KEYCHAIN, BACKEND_SECRET_SERVICE,
                             BACKEND_KWALLET, BACKEND_LIBSECRET}) {
    if (name == secure) return true;
  }
  return false;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

namespace detail {

std::string _active_backend_name() {
  std::shared_ptr<CredentialStore> store = credential_store();
  return store ? store->backend_name() : "missing";
}

KeyringEntry _parse_keyring_marker(const std::string& rest) {
  const auto colon = rest.find(':');
  KeyringEntry entry;
  entry.service = rest.substr(0, colon);
  if (entry.service.empty()) entry.service = SERVICE;
  entry.user = colon == std::string::npos ? USER : rest.substr(colon + 1);
  return entry;
}

std::optional<std::string> _base64_decode(const std::string& text) {
  std::string out;
  unsigned acc = 0;
  int quad = 0;  // characters of the current group of four
  int pads = 0;
  for (char c : text) {
    if (c == '=') {
      // Padding that completes a group ends the data; stray padding is skipped.
      if (quad >= 2 && quad + ++pads >= 4) {
        if (quad == 2) {
          out.push_back(static_cast<char>(acc >> 4));
        } else {
          out.push_back(static_cast<char>(acc >> 10));
          out.push_back(static_cast<char>((acc >> 2) & 0xFF));
        }
        return out;
      }
      continue;
    }
    const int v = base64_value(c);
    if (v < 0) continue;
    pads = 0;
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++quad == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      quad = 0;
    }
  }
  if (quad != 0) return std::nullopt;  // a final group without its padding
  return out;
}

}  // namespace detail

namespace {

// The token of an older Windows build; "" on any failure (and always off Windows).
std::string _legacy_dpapi_unprotect(const std::string& blob) {
  if (!user_data_protection_available()) {
    say("[token_crypt] dpapi:… blob on non-Windows host — unreadable");
    return "";
  }
  std::optional<std::string> raw = detail::_base64_decode(blob);
  if (!raw) return "";
  UnprotectedData plain;
  try {
    plain = unprotect_user_data(*raw, std::string_view(DPAPI_ENTROPY, sizeof(DPAPI_ENTROPY) - 1));
  } catch (...) {
    return "";
  }
  if (!plain.bytes) {
    say("[token_crypt] legacy CryptUnprotectData failed (GetLastError=" +
        std::to_string(plain.error) + ") — token lost");
    return "";
  }
  try {
    return repair_utf8(*plain.bytes);
  } catch (...) {
    return "";
  }
}

}  // namespace

bool has_marker(const std::string& value) {
  return starts_with(value, PREFIX_KEYRING) || starts_with(value, PREFIX_DPAPI) ||
         starts_with(value, PREFIX_PLAIN);
}

bool is_secure() {
  std::shared_ptr<CredentialStore> store = credential_store();
  return store && backend_is_secure(store->backend_name());
}

namespace {

// Where the token goes: the store when a secure one takes it, else "plain:" with a line saying
// why. A store that gives no answer in time counts as a failed write, unless `keep_on_timeout`:
// then the answer is std::nullopt and the caller keeps the form it has.
std::optional<std::string> encode(const std::string& plaintext, std::chrono::milliseconds limit,
                                  bool keep_on_timeout) {
  std::shared_ptr<CredentialStore> store = credential_store();
  if (plaintext.empty()) {
    if (store) {
      try {
        store->remove(SERVICE, USER);  // no entry to delete is fine
      } catch (const std::exception& e) {
        say(std::string("[token_crypt] keyring delete: ") + e.what());
      }
    }
    return "";
  }
  if (!store) {
    say("[token_crypt] WARNING: no credential store is installed — token stored in plaintext");
  } else if (const std::string backend = store->backend_name(); !backend_is_secure(backend)) {
    say("[token_crypt] WARNING: no secure keyring backend (" + backend +
        ") — token stored in plaintext");
  } else {
    try {
      store->set_within(SERVICE, USER, plaintext, limit);
      return std::string(PREFIX_KEYRING) + SERVICE + ":" + USER;
    } catch (const std::exception& e) {
      // The write may still land; the clear token is not written meanwhile.
      if (keep_on_timeout && dynamic_cast<const CredentialStoreTimeout*>(&e)) {
        say(std::string("[token_crypt] keyring write failed (") + e.what() +
            ") — token kept as stored until the next save");
        return std::nullopt;
      }
      say(std::string("[token_crypt] keyring write failed (") + e.what() + ") — storing plain");
    }
  }
  return PREFIX_PLAIN + plaintext;
}

}  // namespace

std::string encrypt(const std::string& plaintext) {
  return *encode(plaintext, STORE_WRITE_LIMIT, false);
}

bool is_current_form(const std::string& stored) {
  return stored.empty() || starts_with(stored, PREFIX_KEYRING);
}

std::optional<std::string> form_to_save(const std::string& token, std::chrono::milliseconds limit) {
  if (starts_with(token, PREFIX_KEYRING)) return token;
  if (!has_marker(token)) return encode(token, limit, true);
  const std::string plain = decrypt(token);
  if (plain.empty()) return token;  // unreadable here ("dpapi:" off Windows): kept, never emptied
  return encode(plain, limit, true);
}

std::string decrypt(const std::string& stored) {
  if (stored.empty()) return "";
  if (starts_with(stored, PREFIX_KEYRING)) {
    std::shared_ptr<CredentialStore> store = credential_store();
    if (!store) {
      say("[token_crypt] \"keyring:\" marker found but no credential store is installed — token "
          "unreadable");
      return "";
    }
    const detail::KeyringEntry entry = detail::_parse_keyring_marker(after(stored, PREFIX_KEYRING));
    try {
      // The store runs one call at a time and gives up on a call that does not answer in time
      // (a locked keyring waiting for its prompt): the token is then unreadable for now.
      return store->get(entry.service, entry.user).value_or("");
    } catch (const std::exception& e) {
      say(std::string("[token_crypt] keyring read failed: ") + e.what());
      return "";
    }
  }
  if (starts_with(stored, PREFIX_DPAPI))
    return _legacy_dpapi_unprotect(after(stored, PREFIX_DPAPI));
  if (starts_with(stored, PREFIX_PLAIN)) return after(stored, PREFIX_PLAIN);
  return stored;  // a bare token from before the vault existed
}

}  // namespace tolvo::token_crypt
