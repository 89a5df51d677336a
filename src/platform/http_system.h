#pragma once

// What the operating system adds to the requests libcurl makes (one file per system).

#include <optional>
#include <string>
#include <string_view>

namespace tolvo {

struct SystemHttpOptions {
  // CURLOPT_SSL_OPTIONS bits, for the server and for an HTTPS proxy; 0 leaves libcurl's own.
  long ssl_options = 0;
  // The proxy to use (CURLOPT_PROXY); nothing leaves it to libcurl, which follows the usual
  // environment variables (https_proxy, HTTPS_PROXY, http_proxy, ALL_PROXY, NO_PROXY).
  std::optional<std::string> proxy;
};

SystemHttpOptions system_http_options(std::string_view url);

}  // namespace tolvo
