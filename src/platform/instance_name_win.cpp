/*
 * Builds this user's pipe name from the account name and settings folder tag, and lets another
 * process take the foreground.
 */
#include <string>
#include <vector>

#include "platform/instance_name.h"
#include "platform_base/windows_text.h"

namespace tolvo {

std::string instance_socket_name() {
  // Pipe names are machine-wide: the account keeps users apart.
  std::vector<wchar_t> user(257, L'\0');
  DWORD size = static_cast<DWORD>(user.size());
  // If the lookup fails, the name stays empty and only the tag distinguishes the pipe.
  std::string name = GetUserNameW(user.data(), &size) ? narrow(std::wstring(user.data())) : "";
  std::string safe;
  for (unsigned char c : name) safe += (c == '\\' || c < 0x20) ? '_' : static_cast<char>(c);
  return "tolvo-daemon-" + safe + "-" + detail::settings_folder_tag();
}

void allow_foreground_handover() {
  AllowSetForegroundWindow(ASFW_ANY);
}

}  // namespace tolvo
