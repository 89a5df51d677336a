// The C library's local time on Windows, whose runtime names the same calls differently.

#include <ctime>

#include "core/time.h"

namespace tolvo {

bool local_calendar(std::time_t t, std::tm& out) {
  return localtime_s(&out, &t) == 0;
}

void reload_time_zone() {
  _tzset();
}

}  // namespace tolvo
