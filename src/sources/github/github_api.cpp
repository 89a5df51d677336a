#include "sources/github/github_api.h"

#include <cstdio>
#include <functional>

#include "core/excerpt.h"
#include "core/json_input.h"
#include "core/utf8.h"

namespace tolvo::github_api {
namespace {

// Every occurrence of `token` in `text` as "***".
bool replace_token(std::string& text, const std::string& token) {
  bool found = false;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 3)) {
    text.replace(at, token.size(), "***");
    found = true;
  }
  return found;
}

// The same for a JSON body whose texts spell the token with escapes (\u0067hp_…): each text
// that holds an escape is read as the readers of the body will read it, and rewritten without
// the token when it holds one. Texts that do not read as JSON texts stay as they are (nothing
// decodes them).
void replace_escaped_token(std::string& body, const std::string& token) {
  std::size_t i = 0;
  while ((i = body.find('"', i)) != std::string::npos) {
    std::size_t end = i + 1;
    bool escaped = false;
    while (end < body.size() && body[end] != '"') {
      if (body[end] == '\\') {
        escaped = true;
        ++end;
      }
      ++end;
    }
    if (end >= body.size()) return;
    if (escaped) {
      try {
        std::string text = parse_json(std::string_view(body).substr(i, end + 1 - i));
        if (replace_token(text, token)) {
          const std::string quoted = Json(text).dump();
          body.replace(i, end + 1 - i, quoted);
          end = i + quoted.size() - 1;
        }
      } catch (const Json::exception&) {
      }
    }
    i = end + 1;
  }
}

// Authorization, Accept and X-GitHub-Api-Version, in that order, and nothing else.
HeaderList _headers(const std::string& token, const std::string& api_version) {
  return {{"Authorization", "Bearer " + token},
          {"Accept", "application/vnd.github+json"},
          {"X-GitHub-Api-Version", api_version}};
}

}  // namespace

HttpResponse get(const std::string& token, const std::string& path, const HeaderList& query,
                 const std::string& api_version) {
  HttpRequest request;
  request.method = "GET";
  request.url = github_api_url() + path;
  request.headers = _headers(token, api_version);
  request.query = query;
  request.timeout = TIMEOUT;
  HttpResponse response = http_client().send(request);
  // Some front ends quote the credential back in an error page. Failure texts quote bodies
  // (cut short, possibly in the middle of the token), so the token goes before anyone reads it.
  // Real tokens are dozens of characters long; a few letters would also match ordinary words.
  if (token.size() >= 8) {
    replace_token(response.body, token);
    replace_escaped_token(response.body, token);
  }
  return response;
}

std::optional<std::string> status_failure(const HttpResponse& response) {
  if (response.status == 401) return std::string("token rejected (401)");
  if (response.status == 403) {
    Json body = response.json();
    std::string message;
    if (const Json* m = member(body, "message"); m && !m->is_null()) {
      message = m->is_string() ? excerpt(m->get_ref<const std::string&>(), 120) : json_excerpt(*m);
    }
    return "forbidden (403): " + message;
  }
  if (response.status >= 400) {
    return "http " + std::to_string(response.status) + ": " +
           excerpt(cut_chars(response.body, 120), 120);
  }
  return std::nullopt;
}

std::string network_failure(const HttpError& error) {
  return std::string("network: ") + error.what();
}

std::string token_hash(const std::string& token) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(token));
  return hex;
}

namespace {

bool plain_part(std::string_view part) {
  return !part.empty() && part != "." && part != "..";
}

}  // namespace

std::string path_segment(std::string_view part) {
  // A bare "." or ".." would be resolved away by the client, taking the path up a level.
  if (part == ".") return "%2E";
  if (part == "..") return "%2E%2E";
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : part) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> repo_path(const std::string& full_name) {
  auto slash = full_name.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string_view owner(full_name.data(), slash);
  std::string_view name(full_name.data() + slash + 1, full_name.size() - slash - 1);
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  if (!plain_part(owner) || !plain_part(name)) return std::nullopt;
  return "/repos/" + path_segment(owner) + "/" + path_segment(name);
}

}  // namespace tolvo::github_api
