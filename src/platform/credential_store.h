#pragma once

// The operating system's credential store: one secret per (service, user) pair.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvo {

// Identities of the backends that keep secrets encrypted at rest.
inline constexpr const char* BACKEND_WINVAULT = "WinVault";
inline constexpr const char* BACKEND_MACOS_KEYCHAIN = "macOS Keychain";
inline constexpr const char* BACKEND_SECRET_SERVICE = "SecretService";
inline constexpr const char* BACKEND_KWALLET = "KWallet";
inline constexpr const char* BACKEND_LIBSECRET = "libsecret";

// Any failure of the store other than a missing entry; what() is the store's own text.
class CredentialStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Which backend serves the secrets (one of the BACKEND_ names, or another text).
  virtual std::string backend_name() const = 0;

  // All three throw CredentialStoreError on a store failure.
  virtual void set(const std::string& service, const std::string& user,
                   const std::string& secret) = 0;
  // std::nullopt when there is no entry.
  virtual std::optional<std::string> get(const std::string& service, const std::string& user) = 0;
  // False when there was no entry to delete (QtKeychain on the Secret Service reports true).
  virtual bool remove(const std::string& service, const std::string& user) = 0;
};

// The store of this process, or nullptr when none is available. Linux talks to the Secret
// Service (GNOME Keyring, KWallet, KeePassXC…) through libsecret; Windows and macOS go through
// QtKeychain.
std::shared_ptr<CredentialStore> credential_store();

// The QtKeychain-backed store. Every job runs on one keychain thread of its own, so it may be
// called from any thread, with or without an event loop there; it needs a QCoreApplication to
// exist, and without one every operation fails with a CredentialStoreError.
std::shared_ptr<CredentialStore> make_qtkeychain_store();

#if !defined(_WIN32) && !defined(__APPLE__)
// The libsecret-backed store: synchronous D-Bus calls, no event loop and no Qt needed.
std::shared_ptr<CredentialStore> make_libsecret_store();
#endif

// Tests: replace the process's store (nullptr: no store available) or go back to the real one.
void _set_credential_store_for_testing(std::shared_ptr<CredentialStore> store);
void _reset_credential_store_for_testing();

}  // namespace tolvo
