#pragma once

// The proxy that the system's per-user settings name for one URL, from the two texts Windows
// keeps them in (WinHTTP's and the Internet Options' form):
//   proxies   "host:port" for every scheme, or "scheme=host:port" entries
//   ("http=p:80;https=q:8080",
//             "socks=s:1080"), separated by ';' or white space
//   bypass    host patterns that go direct: "*" wildcards ("*.corp.example", "10.*"), and
//             "<local>" for every host name without a dot
// Kept apart from the Windows calls so that the rules can be tested on every system.

#include <optional>
#include <string>
#include <string_view>

namespace tolvo {

// The proxy for `url` as libcurl takes it ("http://p:80", "socks4://s:1080"), or nothing when
// the URL goes direct: no proxy for its scheme, its host on the bypass list, or a URL without
// a host.
std::optional<std::string> proxy_for_url(std::string_view url, std::string_view proxies,
                                         std::string_view bypass);

}  // namespace tolvo
