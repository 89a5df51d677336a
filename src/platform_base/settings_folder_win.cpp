/*
 * Builds the roaming settings path as UTF-8 text; the folder itself is not created here.
 */
#include <filesystem>

#include "core/app.h"
#include "platform_base/paths.h"
#include "platform_base/settings_folder.h"

namespace tolvo {

std::string settings_folder() {
  // An empty APPDATA counts as unset, so the home folder is used.
  const std::string appdata = env_utf8("APPDATA").value_or("");
  std::filesystem::path base = !appdata.empty()
                                   ? path_from_utf8(appdata)
                                   : path_from_utf8(home_dir()) / "AppData" / "Roaming";
  return path_to_utf8(base / APP_NAME);
}

}  // namespace tolvo
