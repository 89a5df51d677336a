#include "platform/http_system.h"

#include <curl/curl.h>

#include <cstdlib>

#include "platform/system_proxy.h"
#include "platform_base/windows_text.h"
// windows.h first (windows_text.h): winhttp.h needs its types.
#include <winhttp.h>

namespace tolvo {
namespace {

// The proxy variables libcurl reads itself; when one is set, it decides, as everywhere else.
bool proxy_in_environment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// The user's proxy settings (Settings → Network → Proxy, the Internet Options): the manual
// proxy and its bypass list. A proxy script or automatic detection is not followed: that
// would mean fetching and running a script before each poll.
std::optional<std::string> user_proxy(std::string_view url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  std::string proxies, bypass;
  if (config.lpszProxy) proxies = narrow(config.lpszProxy);
  if (config.lpszProxyBypass) bypass = narrow(config.lpszProxyBypass);
  for (LPWSTR text : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl})
    if (text) GlobalFree(text);
  return proxy_for_url(url, proxies, bypass);
}

}  // namespace

// Windows: Schannel checks certificates against the system's store (as a browser does), and
// revocation only where the certificate's revocation servers answer: TLS-inspecting proxies
// and closed networks often block them, and a strict check fails every request there.
SystemHttpOptions system_http_options(std::string_view url) {
  SystemHttpOptions o;
  o.ssl_options = CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT;
  if (!proxy_in_environment()) o.proxy = user_proxy(url);
  return o;
}

}  // namespace tolvo
