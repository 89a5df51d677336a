/*
 * Supplies the autostart wording for Windows, naming the Run key, from one shared constant struct.
 */
#include "shell/autostart.h"

namespace tolvo {

const AutostartTexts& autostart_texts() {
  static const AutostartTexts texts{
      "Start with Windows", "Register the daemon under HKCU\\…\\Run so it launches at login.",
      "[ui] failed to update HKCU Run key (autostart unchanged)"};
  return texts;
}

}  // namespace tolvo
