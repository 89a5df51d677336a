/*
 * Builds the log folder's path from the home folder, creating nothing.
 */
#include "core/app.h"
#include "platform_base/log_file.h"
#include "platform_base/paths.h"

namespace tolvo {

std::string log_folder() {
  return path_to_utf8(path_from_utf8(home_dir()) / "Library" / "Logs" / APP_NAME);
}

}  // namespace tolvo
