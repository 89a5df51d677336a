#include "platform_base/log_file.h"
#include "platform_base/state_folder.h"

namespace tolvo {

// Logs are state in the XDG sense: kept between runs, of no use on another machine.
std::string log_folder() {
  return state_folder();
}

}  // namespace tolvo
