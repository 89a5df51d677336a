#pragma once
// The store each system keeps secrets in (credential_store_linux.cpp, _mac.cpp, _win.cpp), for
// credential_store.cpp and the QtKeychain store; included by those files only.

#include <memory>

#include "platform/credential_store.h"

namespace tolvo::detail {

// This system's own store, before the time limits: the Secret Service through libsecret
// (synchronous D-Bus calls, no event loop and no Qt needed) on Linux, the Credential Manager
// through its own calls (CredWriteW and friends) on Windows, QtKeychain on macOS.
std::shared_ptr<CredentialStore> make_system_store();

// The backend QtKeychain talks to on this system (one of the BACKEND_ names).
const char* qtkeychain_backend_name();

}  // namespace tolvo::detail
