// The macOS Keychain, through QtKeychain.
#include "platform/credential_store.h"
#include "platform/credential_store_internal.h"

namespace tolvo::detail {

std::shared_ptr<CredentialStore> make_system_store() {
  return make_qtkeychain_store();
}

const char* qtkeychain_backend_name() {
  return BACKEND_MACOS_KEYCHAIN;
}

}  // namespace tolvo::detail
