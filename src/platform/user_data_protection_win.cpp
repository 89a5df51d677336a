/*
 * Opens sealed data through CryptUnprotectData, copies the plain bytes into the result and frees
 * the buffer the system allocated for them.
 */
#include "platform/user_data_protection.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: the crypto headers build on its types.
#include <windows.h>

#include <wincrypt.h>

#include <dpapi.h>  // CryptUnprotectData (older SDKs declare it in wincrypt.h)

namespace tolvo {

bool user_data_protection_available() {
  return true;
}

UnprotectedData unprotect_user_data(std::string_view sealed, std::string_view entropy) {
  // DATA_BLOB wants non-const pointers, so the views are copied into strings that must live until
  // the call returns.
  std::string in_bytes(sealed);
  std::string entropy_bytes(entropy);
  DATA_BLOB in;
  in.cbData = static_cast<DWORD>(in_bytes.size());
  in.pbData = reinterpret_cast<BYTE*>(in_bytes.data());
  DATA_BLOB extra;
  extra.cbData = static_cast<DWORD>(entropy_bytes.size());
  extra.pbData = reinterpret_cast<BYTE*>(entropy_bytes.data());
  DATA_BLOB out;
  out.cbData = 0;
  out.pbData = nullptr;
  UnprotectedData result;
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, 0, &out)) {
    // Read at once, before another system call can replace the thread's last error.
    result.error = GetLastError();
    return result;
  }
  // The copy can throw when memory runs out; the system's buffer must be freed on that path too.
  try {
    result.bytes.emplace(reinterpret_cast<const char*>(out.pbData),
                         static_cast<std::size_t>(out.cbData));
  } catch (...) {
    LocalFree(out.pbData);
    throw;
  }
  LocalFree(out.pbData);
  return result;
}

}  // namespace tolvo
