/*
 * Turns minutes into at most two units by integer division, dropping any remainder: 1500 gives "1d
 * 1h", 1439 "23h 59m".
 */
#include "core/countdown.h"

namespace tolvo {

std::string _format_reset(std::optional<long long> mins) {
  if (!mins || *mins < 0) return "";
  long long m = *mins;
  if (m < 60) return std::to_string(m) + "m";
  if (m < 1440) return std::to_string(m / 60) + "h " + std::to_string(m % 60) + "m";
  return std::to_string(m / 1440) + "d " + std::to_string((m % 1440) / 60) + "h";
}

}  // namespace tolvo
