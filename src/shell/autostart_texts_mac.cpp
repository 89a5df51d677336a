/*
 * Supplies the autostart wording that names a LaunchAgent; the struct is built on the first call
 * and later calls return the same one.
 */
#include "shell/autostart.h"

namespace tolvo {

const AutostartTexts& autostart_texts() {
  static const AutostartTexts texts{"Start at login",
                                    "Adds a LaunchAgent in ~/Library/LaunchAgents, so Tolvo starts "
                                    "hidden to the tray when you log in.",
                                    "[ui] failed to update the LaunchAgent (autostart unchanged)"};
  return texts;
}

}  // namespace tolvo
