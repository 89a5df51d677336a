/*
 * Builds the state path; an empty or relative XDG_STATE_HOME falls back to the home folder.
 */
#include <filesystem>

#include "platform_base/paths.h"
#include "platform_base/state_folder.h"

namespace tolvo {

std::string state_folder() {
  return path_to_utf8(xdg_base_folder("XDG_STATE_HOME", std::filesystem::path(".local") / "state") /
                      "tolvo");
}

}  // namespace tolvo
