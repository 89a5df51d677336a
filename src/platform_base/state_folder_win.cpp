#include <filesystem>

#include "core/app.h"
#include "platform_base/paths.h"
#include "platform_base/state_folder.h"

namespace tolvo {

// The local (not roaming) profile: what was shown belongs to the machine it was shown on.
std::string state_folder() {
  const std::string local = env_utf8("LOCALAPPDATA").value_or("");
  std::filesystem::path base =
      !local.empty() ? path_from_utf8(local) : path_from_utf8(home_dir()) / "AppData" / "Local";
  return path_to_utf8(base / APP_NAME);
}

}  // namespace tolvo
