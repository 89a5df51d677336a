#include "shell/notifier.h"

namespace tolvo {

// Windows shows a tray icon's message as a notification of its own.
std::shared_ptr<NoticeSender> make_notice_sender(std::shared_ptr<NoticeSender> fallback) {
  return fallback;
}

}  // namespace tolvo
