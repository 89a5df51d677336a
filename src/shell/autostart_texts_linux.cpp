/*
 * Supplies the autostart wording for Linux; the static struct lives until exit, so the returned
 * reference stays valid.
 */
#include "shell/autostart.h"

namespace tolvo {

const AutostartTexts& autostart_texts() {
  static const AutostartTexts texts{
      "Start at login",
      "Adds ~/.config/autostart/tolvo.desktop, so Tolvo starts hidden to the tray when you log in.",
      "[ui] failed to update ~/.config/autostart/tolvo.desktop (autostart unchanged)"};
  return texts;
}

}  // namespace tolvo
