#include <filesystem>

#include "platform_base/paths.h"
#include "platform_base/state_folder.h"

namespace tolvo {

std::string state_folder() {
  const std::string xdg = env_utf8("XDG_STATE_HOME").value_or("");
  std::filesystem::path base = (!xdg.empty() && path_from_utf8(xdg).is_absolute())
                                   ? path_from_utf8(xdg)
                                   : path_from_utf8(home_dir()) / ".local" / "state";
  return path_to_utf8(base / "tolvo");
}

}  // namespace tolvo
