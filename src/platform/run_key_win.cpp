// The per-user Run key on the Windows registry, for login autostart.

#include <memory>
#include <string>
#include <vector>

#include "platform/run_key.h"
#include "platform_base/windows_text.h"

namespace tolvo {
namespace {

constexpr const char* RUN_KEY_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Windows gives the same "file not found" status for a missing key and a missing value, so read
// reports not_found for either.
RunKey::Result result_of(LONG status) {
  if (status == ERROR_SUCCESS) return RunKey::Result::ok;
  if (status == ERROR_FILE_NOT_FOUND) return RunKey::Result::not_found;
  return RunKey::Result::error;
}

// Opens the key afresh for each operation, with only the access that operation needs.
class RegistryRunKey : public RunKey {
 public:
  Result read(const std::string& name, std::string& value) override {
    HKEY key = nullptr;
    LONG status =
        RegOpenKeyExW(HKEY_CURRENT_USER, widen(RUN_KEY_PATH).c_str(), 0, KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS) return result_of(status);
    const std::wstring wname = widen(name);
    DWORD type = 0;
    DWORD bytes = 0;
    // Without a buffer this call tells only the type and the size in bytes.
    status = RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &bytes);
    // Other types hold no single text and end as an error. REG_EXPAND_SZ is accepted, but
    // variables such as %NAME% are left unexpanded.
    if (status == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) {
      status = ERROR_INVALID_DATA;
    }
    // Registry text may be stored without its closing null, so there is one element to spare: 10
    // bytes give 5 + 1 = 6. The last element is set to null again after the read, which keeps the
    // conversion inside the buffer.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    if (status == ERROR_SUCCESS && bytes > 0) {
      status = RegQueryValueExW(key, wname.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    }
    // Closed before the status is looked at, so a failed query does not leak the handle.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return result_of(status);
    buffer.back() = L'\0';
    value = narrow(std::wstring(buffer.data()));
    return Result::ok;
  }

  Result write(const std::string& name, const std::string& value) override {
    HKEY key = nullptr;
    LONG status =
        RegOpenKeyExW(HKEY_CURRENT_USER, widen(RUN_KEY_PATH).c_str(), 0, KEY_SET_VALUE, &key);
    // Opening does not create the key, so a missing key is an error here.
    if (status != ERROR_SUCCESS) return Result::error;
    const std::wstring data = widen(value);
    // The size counts bytes and includes the closing null: a text of 3 characters is stored as (3
    // + 1) * 2 = 8 bytes.
    status = RegSetValueExW(key, widen(name).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? Result::ok : Result::error;
  }

  Result remove(const std::string& name) override {
    HKEY key = nullptr;
    LONG status =
        RegOpenKeyExW(HKEY_CURRENT_USER, widen(RUN_KEY_PATH).c_str(), 0, KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) return Result::error;
    status = RegDeleteValueW(key, widen(name).c_str());
    RegCloseKey(key);
    // A value that was already gone comes back as not_found, not as an error.
    return result_of(status);
  }
};

}  // namespace

bool user_run_key_available() {
  return true;
}

std::unique_ptr<RunKey> open_user_run_key() {
  return std::make_unique<RegistryRunKey>();
}

std::string login_command_for(const std::string& executable_path) {
  // Quoted: a path with spaces ("C:\Program Files\...") would otherwise start the wrong program.
  return "\"" + executable_path + "\" --minimized";
}

std::string running_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    // A cut path fills the buffer and returns its full size, so only a smaller count proves the
    // path complete. The buffer grows from 260 to 520 characters and doubles on from there.
    if (n < buffer.size()) return narrow(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);  // the path was cut: try a larger buffer
  }
}

}  // namespace tolvo
