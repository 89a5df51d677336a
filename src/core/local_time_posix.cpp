// The C library's local time where it is POSIX's (Linux, macOS).

#include <ctime>

#include "core/time.h"

namespace tolvo {

bool local_calendar(std::time_t t, std::tm& out) {
  return localtime_r(&t, &out) != nullptr;
}

void reload_time_zone() {
  tzset();
}

}  // namespace tolvo
