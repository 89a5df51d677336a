/*
 * Picks the proxy for one URL by text work alone, with no state and no system calls. The URL is
 * split into lower-cased parts, the proxy list is scanned once, and the bypass list is consulted
 * only when a proxy was found. An entry for the URL's own scheme beats one without a scheme, which
 * beats a socks entry. A URL that can't be split gives the same empty result as a direct
 * connection.
 */
#include "platform/system_proxy.h"

#include <cctype>
#include <vector>

namespace tolvo {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The views point into the text behind `list`, which must outlive them. Runs of separators yield
// no empty entries.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t end = list.find_first_of("; \t\r\n", i);
    const std::string_view e = list.substr(i, end == std::string_view::npos ? end : end - i);
    if (!e.empty()) out.push_back(e);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return out;
}

// '*' stands for any run of characters, everything else for itself (case already folded).
bool glob_match(std::string_view pattern, std::string_view text) {
  // On a mismatch the last '*' takes one more character and matching restarts after it: "*.b"
  // against "a.b.b" first matches ".b" at 1, finds text left over, and succeeds from 3.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct UrlParts {
  std::string scheme, host, host_port;
};

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts u;
  u.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // Cut before looking for '@', so that one in the path or query isn't taken for the end of the
  // user name.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
    rest = rest.substr(at + 1);
  u.host_port = lower(rest);
  if (!rest.empty() && rest.front() == '[') {  // [v6 address]:port
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = lower(rest.substr(1, close - 1));
  } else {
    u.host = lower(rest.substr(0, rest.find(':')));
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

bool bypassed(const UrlParts& u, std::string_view bypass) {
  for (std::string_view e : entries(bypass)) {
    const std::string pattern = lower(e);
    if (pattern == "<local>") {
      // The colon test keeps IPv6 addresses, which may have no dot, from counting as local names.
      if (u.host.find('.') == std::string::npos && u.host.find(':') == std::string::npos)
        return true;
      continue;
    }
    std::string_view p = pattern;
    if (const std::size_t s = p.find("://"); s != std::string_view::npos) {
      if (p.substr(0, s) != u.scheme) continue;
      p = p.substr(s + 3);
    }
    // A pattern with a port is held against host:port, one without against the host.
    const bool with_port = p.find(':') != std::string_view::npos && p.front() != '[';
    if (glob_match(p, with_port ? u.host_port : u.host)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> proxy_for_url(std::string_view url, std::string_view proxies,
                                         std::string_view bypass) {
  const auto u = split_url(url);
  if (!u) return std::nullopt;
  std::optional<std::string> for_scheme, for_all, socks;
  for (std::string_view e : entries(proxies)) {
    const std::size_t eq = e.find('=');
    if (eq == std::string_view::npos) {
      if (!for_all) for_all = std::string(e);
      continue;
    }
    const std::string scheme = lower(e.substr(0, eq));
    const std::string_view where = e.substr(eq + 1);
    // An empty value counts as no entry: with "http=;p:80" an http URL still gets p:80.
    if (where.empty()) continue;
    if (scheme == u->scheme && !for_scheme) for_scheme = std::string(where);
    if (scheme == "socks" && !socks) socks = std::string(where);
  }
  std::optional<std::string> chosen;
  if (for_scheme) {
    chosen = for_scheme;
  } else if (for_all) {
    chosen = for_all;
  } else if (socks) {
    // The scheme must be added here, or the default below would turn a bare socks entry into an
    // http proxy.
    chosen = socks->find("://") == std::string::npos ? "socks4://" + *socks : *socks;
  }
  if (!chosen || bypassed(*u, bypass)) return std::nullopt;
  if (chosen->find("://") == std::string::npos) chosen = "http://" + *chosen;
  return chosen;
}

}  // namespace tolvo
