// The Secret Service through libsecret (GNOME Keyring, KWallet, KeePassXC…). The synchronous
// calls run their own private main context, so they work on any thread without an event loop.
#include <libsecret/secret.h>

#include "platform/credential_store.h"
#include "platform/credential_store_internal.h"

namespace tolvo {
namespace {

// Items carry the attributes "service" and "username"; the schema name is not matched, so an
// entry made by hand (secret-tool store --label=… service tolvo-daemon username github_token)
// is found as well.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "io.tolvo.Credential";
    out.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

[[noreturn]] void fail(GError* error) {
  std::string text = error && error->message ? error->message : "unknown libsecret error";
  if (error) g_error_free(error);
  throw CredentialStoreError(text);
}

class LibsecretStore : public CredentialStore {
 public:
  std::string backend_name() const override { return BACKEND_LIBSECRET; }

  void set(const std::string& service, const std::string& user,
           const std::string& secret) override {
    const std::string label = service + ": " + user;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &error, "service",
                                             service.c_str(), "username", user.c_str(), nullptr);
    if (!ok || error) fail(error);
  }

  std::optional<std::string> get(const std::string& service, const std::string& user) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                service.c_str(), "username", user.c_str(), nullptr);
    if (error) fail(error);
    if (!secret) return std::nullopt;
    std::string out = secret;
    secret_password_free(secret);
    return out;
  }

  bool remove(const std::string& service, const std::string& user) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(
        schema(), nullptr, &error, "service", service.c_str(), "username", user.c_str(), nullptr);
    if (error) fail(error);
    return removed;
  }
};

}  // namespace

namespace detail {

std::shared_ptr<CredentialStore> make_system_store() {
  return std::make_shared<LibsecretStore>();
}

// QtKeychain picks the Secret Service, or KWallet in a KDE session; both keep secrets encrypted
// at rest.
const char* qtkeychain_backend_name() {
  return BACKEND_SECRET_SERVICE;
}

}  // namespace detail

}  // namespace tolvo
