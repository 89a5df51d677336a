#pragma once

// The operating system's credential store: one secret per (service, user) pair.

#include <chrono>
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

// The store gave no answer within the caller's time limit. The call may still complete later.
class CredentialStoreTimeout : public CredentialStoreError {
 public:
  using CredentialStoreError::CredentialStoreError;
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

  // `set`, giving up after `limit` where the store has time limits (CredentialStoreTimeout);
  // a store without them just sets.
  virtual void set_within(const std::string& service, const std::string& user,
                          const std::string& secret, std::chrono::milliseconds limit) {
    (void)limit;
    set(service, user, secret);
  }
};

// How long a caller waits for the store. The poll reads the token and must go on when a locked
// keyring is waiting for its unlock prompt; writes and deletions from the user's own Save wait
// for the user to answer such a prompt. A write made on the poll's behalf (a token moved into
// the store by a rename commit) waits no longer than a read.
inline constexpr std::chrono::milliseconds STORE_READ_LIMIT{5000};
inline constexpr std::chrono::milliseconds STORE_WRITE_LIMIT{120000};

// `inner` behind a time limit: its calls run one at a time, in order, on a thread of their own,
// and a caller that gets no answer within the limit (reads: `read_limit`, writes and deletions:
// `write_limit`, or the shorter limit given to `set_within`) gets a CredentialStoreTimeout instead.
// The call itself runs on and its answer is dropped; calls queued behind it whose callers have
// given up are skipped.
std::shared_ptr<CredentialStore> make_bounded_store(
    std::shared_ptr<CredentialStore> inner, std::chrono::milliseconds read_limit = STORE_READ_LIMIT,
    std::chrono::milliseconds write_limit = STORE_WRITE_LIMIT);

// The store of this process (behind the time limits above), or nullptr when none is available.
// Linux talks to the Secret Service (GNOME Keyring, KWallet, KeePassXC…) through libsecret, Windows
// to the Credential Manager directly, macOS through QtKeychain.
std::shared_ptr<CredentialStore> credential_store();

// The QtKeychain-backed store. Every job runs on one keychain thread of its own, so it may be
// called from any thread, with or without an event loop there; it needs a QCoreApplication to
// exist, and without one every operation fails with a CredentialStoreError.
std::shared_ptr<CredentialStore> make_qtkeychain_store();

// Tests: replace the process's store (nullptr: no store available) or go back to the real one.
// The replacement is bounded like the real one, with limits of the test's choosing.
void set_credential_store_for_testing(std::shared_ptr<CredentialStore> store,
                                      std::chrono::milliseconds read_limit = STORE_READ_LIMIT,
                                      std::chrono::milliseconds write_limit = STORE_WRITE_LIMIT);
void reset_credential_store_for_testing();

}  // namespace tolvo
