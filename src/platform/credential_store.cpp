#include "platform/credential_store.h"

#include <mutex>

namespace tolvo {
namespace {

std::mutex g_store_mutex;
bool g_overridden = false;
std::shared_ptr<CredentialStore> g_override;

std::shared_ptr<CredentialStore> native_store() {
#if defined(_WIN32) || defined(__APPLE__)
  static const std::shared_ptr<CredentialStore> store = make_qtkeychain_store();
#else
  static const std::shared_ptr<CredentialStore> store = make_libsecret_store();
#endif
  return store;
}

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    if (g_overridden) return g_override;
  }
  return native_store();
}

void _set_credential_store_for_testing(std::shared_ptr<CredentialStore> store) {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  g_overridden = true;
  g_override = std::move(store);
}

void _reset_credential_store_for_testing() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  g_overridden = false;
  g_override.reset();
}

}  // namespace tolvo
