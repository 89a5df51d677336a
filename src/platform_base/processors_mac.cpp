/*
 * Gives the hardware's processor count, 0 when it is unknown.
 */
#include "platform_base/processors.h"

#include <thread>

namespace tolvo {

unsigned usable_processors() {
  return std::thread::hardware_concurrency();
}

}  // namespace tolvo
