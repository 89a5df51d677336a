#include "shell/notifier.h"

namespace tolvo {

// macOS shows a tray icon's message in its notification centre.
std::shared_ptr<NoticeSender> make_notice_sender(std::shared_ptr<NoticeSender> fallback) {
  return fallback;
}

}  // namespace tolvo
