#include "platform/http_system.h"

namespace tolvo {

// Linux and macOS: the certificates of the TLS library's own store, and the proxy of the
// environment (desktop proxy settings reach programs through it).
SystemHttpOptions system_http_options(std::string_view) {
  return {};
}

}  // namespace tolvo
