/*
 * Builds the state path below the home folder, without creating the folder.
 */
#include "core/app.h"
#include "platform_base/paths.h"
#include "platform_base/state_folder.h"

namespace tolvo {

std::string state_folder() {
  return path_to_utf8(path_from_utf8(home_dir()) / "Library" / "Application Support" / APP_NAME);
}

}  // namespace tolvo
