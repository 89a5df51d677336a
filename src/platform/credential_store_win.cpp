// The Windows Credential Manager, through its own calls: one generic credential per secret,
// named "<service>:<user>", the secret's UTF-8 bytes as its blob, kept for this user on this
// machine (not roamed). The calls are synchronous and need no event loop.
#include "platform_base/windows_text.h"
// windows.h first: wincred.h uses its types.
#include <wincred.h>

#include <system_error>

#include "platform/credential_store.h"
#include "platform/credential_store_internal.h"

namespace tolvo {
namespace {

// The caller passes the error code in, because a later API call could overwrite the thread's last
// error. Being [[noreturn]], this can end get and remove without a return after it.
[[noreturn]] void fail(const std::string& what, DWORD error) {
  throw CredentialStoreError(what + ": " + std::system_category().message(static_cast<int>(error)));
}

// set, get and remove must all build the same name, or a stored secret is not found again:
// "tolvo-daemon" and "github_token" give "tolvo-daemon:github_token".
std::wstring target_name(const std::string& service, const std::string& user) {
  return widen(service + ":" + user);
}

class WinCredStore : public CredentialStore {
 public:
  std::string backend_name() const override { return BACKEND_WINVAULT; }

  void set(const std::string& service, const std::string& user,
           const std::string& secret) override {
    // The limit counts bytes, not characters. Checking it first also keeps the later narrowing of
    // the size to DWORD lossless.
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE)
      throw CredentialStoreError("the secret is larger than the Credential Manager keeps");
    std::wstring target = target_name(service, user);
    std::wstring wuser = widen(user);
    // The credential only points at target, wuser and blob, so all three must outlive CredWriteW.
    // Its blob pointer is not const, hence a copy, which can also be wiped.
    std::string blob = secret;
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = wuser.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // Writing under an existing name and type replaces that credential.
    const bool ok = CredWriteW(&cred, 0);
    // Taken before any other call can change it; it means something only when ok is false.
    const DWORD error = GetLastError();
    // A plain memset on a buffer about to be destroyed could be optimised away.
    SecureZeroMemory(blob.data(), blob.size());
    if (!ok) fail("cannot store the credential", error);
  }

  std::optional<std::string> get(const std::string& service, const std::string& user) override {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target_name(service, user).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      const DWORD error = GetLastError();
      if (error == ERROR_NOT_FOUND) return std::nullopt;
      fail("cannot read the credential", error);
    }
    // The blob has no terminator, so its size sets the length, and it must be copied before
    // CredFree releases it. An entry without a blob yields an empty string, distinct from
    // std::nullopt.
    std::string secret;
    if (cred->CredentialBlob && cred->CredentialBlobSize <= CRED_MAX_CREDENTIAL_BLOB_SIZE)
      secret.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    CredFree(cred);
    return secret;
  }

  bool remove(const std::string& service, const std::string& user) override {
    if (CredDeleteW(target_name(service, user).c_str(), CRED_TYPE_GENERIC, 0)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_FOUND) return false;
    fail("cannot delete the credential", error);
  }
};

}  // namespace

namespace detail {

std::shared_ptr<CredentialStore> make_system_store() {
  return std::make_shared<WinCredStore>();
}

const char* qtkeychain_backend_name() {
  return BACKEND_WINVAULT;
}

}  // namespace detail

}  // namespace tolvo
