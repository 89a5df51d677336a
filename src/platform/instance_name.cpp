/*
 * Hashes the settings folder's path, byte by byte, into a fixed-width hex tag.
 */
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/instance_name.h"
#include "platform_base/settings_folder.h"

namespace tolvo {

std::string detail::settings_folder_tag() {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : settings_folder()) {
    hash ^= c;
    hash *= 16777619u;
  }
  // Eight digits and the terminator; a hash of 0x2a gives "0000002a".
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hash));
  return text;
}

}  // namespace tolvo
