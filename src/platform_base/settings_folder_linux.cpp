/*
 * Leaves the choice of base to xdg_base_folder and adds the program's folder name.
 */
#include <filesystem>

#include "platform_base/paths.h"
#include "platform_base/settings_folder.h"

namespace tolvo {

std::string settings_folder() {
  return path_to_utf8(xdg_base_folder("XDG_CONFIG_HOME", ".config") / "tolvo");
}

}  // namespace tolvo
