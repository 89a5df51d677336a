#include "sources/claude/credentials.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/excerpt.h"
#include "core/json_input.h"
#include "core/log.h"
#include "platform/file_lock.h"
#include "platform/http.h"
#include "platform_base/small_file.h"
#include "platform_base/clock.h"
#include "platform_base/file_read.h"
#include "platform_base/paths.h"
#include "sources/claude/credentials_detail.h"

namespace fs = std::filesystem;

namespace tolvo {
namespace {

// Every renewal in the process goes through it, since they all share the one credentials file
// and the one refresh token in it.
std::mutex g_refresh_lock;

// A renewal the credentials file does not hold yet: the exchange spent the refresh token that
// is still on disk, so that token is never sent again, and the renewed tokens are used and
// merged into the file at each later poll until the write lands. Changed only under
// g_refresh_lock; g_renewal_lock alone lets a poll with a fresh token on disk look at it
// without waiting for an exchange in flight.
struct PendingRenewal {
  // The refresh tokens spent since the file last took a renewal: the file's own, and those of
  // renewals in hand that were themselves renewed before any write landed.
  std::vector<std::string> spent;
  Json tokens;  // accessToken, refreshToken and expiresAt of the latest answer
};
// Renewals in a row that never reach the file, one per token lifetime, remembered at most.
constexpr std::size_t MAX_SPENT_REMEMBERED = 16;
std::mutex g_renewal_lock;
std::optional<PendingRenewal> g_pending;

// nlohmann's parse errors end with "; last read: '…'", a quote of the text around the fault,
// which in a credentials file or a token answer is likely a token. That part never leaves here.
std::string json_error_text(const std::exception& e) {
  std::string text = e.what();
  if (auto cut = text.find("; last read: "); cut != std::string::npos) text.erase(cut);
  return text;
}

// Claude Code's credentials are a few kilobytes of tokens; a file far larger is no credentials
// file, and it is read on every poll.
constexpr std::size_t MAX_CREDENTIALS_FILE_BYTES = 1 << 20;

// Claude Code rewrites the file without this lock; the lock keeps this program's writers (two
// daemons) from interleaving their read-merge-writes. A holder keeps it for one read and one
// write; one that stops for longer is written past rather than waited on without end.
constexpr const char* LOCK_SUFFIX = ".tolvo-lock";
constexpr const char* TMP_SUFFIX = ".tolvo-tmp";
constexpr std::chrono::milliseconds LOCK_WAIT{5000};
// Merges of a renewed token into a file that another program kept changing under each of them.
// Claude Code writes it once per login or refresh, so a second try normally finds it settled.
constexpr int MAX_WRITE_TRIES = 5;

// The whole credentials document, and with `version` the version of the file it came from.
Json read_document(FileIdentity* version = nullptr) {
  const std::string path = detail::_credentials_path();
  const std::string shown = excerpt(path, PATH_EXCERPT_CHARS);  // the home folder is outside text
  // Opened without waiting and read only when it is a regular file of credentials size: a pipe
  // or a device at the path would otherwise stop the poll, or start-up, for good.
  const SmallFileRead file = read_small_file(path, MAX_CREDENTIALS_FILE_BYTES);
  switch (file.status) {
    case SmallFileRead::Status::OK:
      break;
    case SmallFileRead::Status::MISSING:
      throw CredentialsError("Credentials not found at " + shown);
    case SmallFileRead::Status::NOT_REGULAR:
      throw CredentialsError("Cannot read " + shown + ": not a regular file");
    case SmallFileRead::Status::TOO_LARGE:
      throw CredentialsError("Credentials file " + shown + " is larger than " +
                             std::to_string(MAX_CREDENTIALS_FILE_BYTES) + " bytes");
    case SmallFileRead::Status::UNREADABLE:
      throw CredentialsError("Cannot read " + shown + ": " + std::strerror(file.error));
  }
  if (version) *version = file.identity;
  try {
    return parse_json(file.data);
  } catch (const std::exception& e) {
    throw CredentialsError("Credentials file " + shown +
                           " is not valid JSON: " + json_error_text(e));
  }
}

std::string text_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return (v && v->is_string()) ? v->get<std::string>() : std::string();
}

// Whole seconds from now until an instant given in milliseconds, cut toward zero.
long long seconds_left(const Json& expires_at_ms) {
  double left = expires_at_ms.get<double>() / 1000.0 - now();
  left = std::clamp(left, -9.0e18, 9.0e18);  // an absurd expiry stays a number, not a fault
  return static_cast<long long>(std::trunc(left));
}

bool is_fresh(const Json& oauth) {
  const Json* exp = member(oauth, "expiresAt");
  return exp && exp->is_number() && seconds_left(*exp) > REFRESH_MARGIN_SEC;
}

long long floor_div(long long a, long long b) {
  long long q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Whether `refresh_token` is one that a renewal not yet written has spent.
bool is_spent(const std::string& refresh_token) {
  std::lock_guard<std::mutex> lock(g_renewal_lock);
  return g_pending && !refresh_token.empty() &&
         std::find(g_pending->spent.begin(), g_pending->spent.end(), refresh_token) !=
             g_pending->spent.end();
}

// The tokens a renewal that has just spent `refresh_token` makes spent.
std::vector<std::string> spent_with(const std::string& refresh_token) {
  std::lock_guard<std::mutex> lock(g_renewal_lock);
  std::vector<std::string> spent = g_pending ? g_pending->spent : std::vector<std::string>{};
  spent.push_back(refresh_token);
  if (spent.size() > MAX_SPENT_REMEMBERED) spent.erase(spent.begin());
  return spent;
}

void set_pending(std::optional<PendingRenewal> pending) {
  std::lock_guard<std::mutex> lock(g_renewal_lock);
  g_pending = std::move(pending);
}

// `oauth` carrying the pending renewal's tokens in place of its own.
Json with_pending_tokens(Json oauth) {
  std::lock_guard<std::mutex> lock(g_renewal_lock);
  for (const auto& [key, value] : g_pending->tokens.items()) oauth[key] = value;
  return oauth;
}

// How one merge-write ended; `why` is the log line of a write that did not land.
struct MergeOutcome {
  bool written = false;
  bool file_gone = false;  // the file was no longer there to merge into
  std::string why;
};

struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  long long expires_in = 0;
};

TokenAnswer parse_token_answer(const std::string& body) {
  Json data;
  try {
    data = parse_json(body);
  } catch (const std::exception& e) {
    throw std::runtime_error(json_error_text(e));
  }
  if (!data.is_object()) throw std::runtime_error("answer is not a JSON object");
  TokenAnswer answer;
  const Json* at = member(data, "access_token");
  if (!at) throw std::runtime_error("missing access_token");
  if (!at->is_string() || at->get_ref<const std::string&>().empty())
    throw std::runtime_error("access_token is not a non-empty text");
  // The token travels in a header on every poll: one with a line break, a control character, a
  // space or a byte outside ASCII would fail each of them until it expires. Stored, it would
  // also replace the working token Claude Code shares with us.
  for (unsigned char c : at->get_ref<const std::string&>()) {
    if (c < 0x21 || c > 0x7e)
      throw std::runtime_error("access_token holds a character a header cannot carry");
  }
  answer.access_token = at->get<std::string>();
  const Json* ei = member(data, "expires_in");
  if (!ei) throw std::runtime_error("missing expires_in");
  if (!ei->is_number()) throw std::runtime_error("expires_in is not a number");
  const double seconds = ei->get<double>();
  // Ten years is far beyond any token's life; beyond that the millisecond sum could overflow.
  if (!(std::fabs(seconds) < 315360000.0)) throw std::runtime_error("expires_in out of range");
  answer.expires_in = static_cast<long long>(std::trunc(seconds));
  if (const Json* rt = member(data, "refresh_token"); rt && rt->is_string() && !rt->empty())
    answer.refresh_token = rt->get<std::string>();
  return answer;
}

}  // namespace

std::string oauth_client_id() {
  const std::string v = env_utf8("TOLVO_OAUTH_CLIENT_ID").value_or("");
  return !v.empty() ? v : OAUTH_CLIENT_ID;
}

std::string oauth_token_url() {
  return console_base_url() + "/v1/oauth/token";
}

std::string credentials_path() {
  return detail::_credentials_path();
}

std::string detail::_credentials_path() {
  return path_to_utf8(path_from_utf8(home_dir()) / ".claude" / ".credentials.json");
}

Json read_credentials() {
  const Json doc = read_document();
  if (const Json* nested = member(doc, "claudeAiOauth"); nested && nested->is_object()) {
    if (!text_member(*nested, "accessToken").empty()) return *nested;
  }
  if (std::string flat = text_member(doc, "accessToken"); !flat.empty()) {
    Json oauth = Json::object();
    oauth["accessToken"] = flat;
    return oauth;
  }
  throw CredentialsError("No accessToken in credentials file");
}

std::string read_token() {
  return read_credentials()["accessToken"].get<std::string>();
}

namespace {

MergeOutcome merge_into_file(const Json& new_oauth) {
  const std::string path = detail::_credentials_path();
  FileLock file_lock = FileLock::acquire(path + LOCK_SUFFIX, LOCK_WAIT);
  if (file_lock.stopped()) {
    // The program is ending, so the wait ends now. The renewed token is still written: the
    // exchange may have spent the old refresh token, and dropping the answer would log Claude
    // Code out. Without the lock the write below still replaces only the version it read.
    log("Credentials file lock held elsewhere and the program is stopping — writing without it");
  } else if (file_lock.held()) {
    // A writer killed in the middle of a write leaves its temporary file; with the lock held no
    // live writer of ours has one.
    remove_leftover_temporaries(path, TMP_SUFFIX);
  } else {
    log("Credentials file lock unavailable — writing without it");
  }
  for (int attempt = 1;; ++attempt) {
    Json doc;
    FileIdentity version;
    try {
      doc = read_document(&version);
      if (!doc.is_object()) throw CredentialsError("credentials file holds no JSON object");
    } catch (const std::exception& e) {
      MergeOutcome out;
      std::error_code ec;
      out.file_gone = !fs::exists(path_from_utf8(path), ec) && !ec;
      out.why = std::string("Credentials write skipped (re-read failed: ") + e.what() + ")";
      return out;
    }

    if (Json* nested = doc.contains("claudeAiOauth") ? &doc["claudeAiOauth"] : nullptr;
        nested && nested->is_object()) {
      // Existing members keep their place; missing ones join at the end of the object.
      for (const char* key : {"accessToken", "refreshToken", "expiresAt"}) {
        if (const Json* v = member(new_oauth, key)) (*nested)[key] = *v;
      }
    } else if (const Json* v = member(new_oauth, "accessToken")) {
      doc["accessToken"] = *v;
    }

    try {
      // Owner-only while it is being written, then the old file's own bits; renamed in one
      // step, so Claude Code never reads half a file. A link is written through to its target.
      // The temporary file is gone after a failure, and when Claude Code rewrote the file since
      // the read: its version is merged into anew rather than replaced.
      if (replace_file_if_unchanged(path, doc.dump(2, ' ', true), 0600, TMP_SUFFIX, true, version))
        return {true, false, ""};
    } catch (const std::exception& e) {
      return {false, false, std::string("Credentials write failed: ") + e.what()};
    }
    if (attempt == MAX_WRITE_TRIES) {
      return {false, false,
              "Credentials write skipped (the file changed under each of " +
                  std::to_string(MAX_WRITE_TRIES) + " tries)"};
    }
  }
}

// The renewal in hand on `oauth`, merged into the file once more when the file still holds
// the spent token. A write that does not land says nothing: the first one has said why.
Json use_pending_renewal(const Json& oauth, bool file_holds_spent_token) {
  Json renewed = with_pending_tokens(oauth);
  if (file_holds_spent_token && merge_into_file(renewed).written) {
    set_pending(std::nullopt);
    log("Renewed OAuth token written to the credentials file");
  }
  return renewed;
}

}  // namespace

bool detail::_write_credentials(const Json& new_oauth) {
  MergeOutcome out = merge_into_file(new_oauth);
  if (!out.written) log(out.why);
  return out.written;
}

Json detail::_maybe_refresh_token(const Json& oauth) {
  std::string rt = text_member(oauth, "refreshToken");
  const Json* exp = member(oauth, "expiresAt");
  if (rt.empty() || !exp || !exp->is_number()) return oauth;
  if (seconds_left(*exp) > REFRESH_MARGIN_SEC && !is_spent(rt)) return oauth;

  // Held through the exchange and the write: a caller that waited here while another refreshed
  // finds the renewed file below instead of spending the refresh token a second time.
  std::lock_guard<std::mutex> lock(g_refresh_lock);
  Json in_hand = oauth;
  try {
    Json disk = read_credentials();
    const std::string on_disk = text_member(disk, "refreshToken");
    // Another refresh token on disk is a newer login's (or, when it is the renewed one, the
    // renewal itself, written by a second daemon): the renewal in hand has had its day.
    if (!on_disk.empty() && !is_spent(on_disk)) set_pending(std::nullopt);
    if (is_spent(on_disk)) {
      in_hand = use_pending_renewal(disk, true);
      if (is_fresh(in_hand)) return in_hand;
      rt = text_member(in_hand, "refreshToken");
    } else {
      if (is_fresh(disk)) return disk;
      if (!on_disk.empty()) rt = on_disk;
    }
  } catch (const std::exception&) {
    // The refresh token in hand is still worth a try.
  }
  if (is_spent(rt)) {
    // The file cannot be read just now; the renewal in hand stands in for what it would hold.
    in_hand = use_pending_renewal(in_hand, false);
    if (is_fresh(in_hand)) return in_hand;
    rt = text_member(in_hand, "refreshToken");
  }

  log("OAuth token near expiry — refreshing via refresh_token");
  Json body = Json::object();
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = rt;
  body["client_id"] = oauth_client_id();
  HttpRequest request;
  request.method = "POST";
  request.url = oauth_token_url();
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "anthropic"}};
  request.body = body.dump();
  request.timeout = 30.0;

  HttpResponse response;
  try {
    response = http_client().send(request);
  } catch (const HttpError& e) {
    log(std::string("Token refresh request failed: ") + e.what() + " — keeping current token");
    return in_hand;
  }
  if (response.status != 200) {
    log("Token refresh rejected (HTTP " + std::to_string(response.status) +
        ") — keeping current token");
    return in_hand;
  }

  TokenAnswer answer;
  try {
    answer = parse_token_answer(response.body);
  } catch (const std::exception& e) {
    log(std::string("Token refresh parse failed: ") + e.what() + " — keeping current token");
    return in_hand;
  }
  // Stored, a token that is dead on arrival would be refreshed again on every poll, spending a
  // refresh token each time, while the one in hand may still work.
  if (answer.expires_in <= 0) {
    log("Token refresh answered an expired token (expires_in " + std::to_string(answer.expires_in) +
        ") — keeping current token");
    return in_hand;
  }

  Json fresh = in_hand;
  fresh["accessToken"] = answer.access_token;
  fresh["refreshToken"] = answer.refresh_token.value_or(rt);
  fresh["expiresAt"] =
      static_cast<long long>(std::trunc(now() * 1000.0)) + answer.expires_in * 1000;
  // From here on `rt` is spent: with refresh-token rotation, sending it again would be refused
  // and could end the login that Claude Code shares with us.
  Json tokens = Json::object();
  for (const char* key : {"accessToken", "refreshToken", "expiresAt"}) tokens[key] = fresh[key];
  set_pending(PendingRenewal{spent_with(rt), tokens});
  const MergeOutcome written = merge_into_file(fresh);
  if (written.file_gone) {
    // Claude Code logged out meanwhile: the renewal belongs to a login that is gone.
    set_pending(std::nullopt);
    log(written.why);
    return in_hand;
  }
  if (!written.written) {
    log(written.why + " — using the renewed OAuth token; writing it again at the next poll");
    return fresh;
  }
  set_pending(std::nullopt);
  log("OAuth token refreshed — valid for ~" + std::to_string(floor_div(answer.expires_in, 3600)) +
      "h");
  return fresh;
}

std::string TokenReader::current(const std::optional<std::string>& fallback) {
  auto last_resort = [&]() -> std::string {
    if (fallback && !fallback->empty()) return *fallback;
    if (last_seen_ && !last_seen_->empty()) return *last_seen_;
    return "";
  };

  Json oauth;
  try {
    oauth = read_credentials();
  } catch (const std::exception& e) {
    log(std::string("Token re-read failed (") + e.what() + ") — reusing last known token");
    return last_resort();
  }
  oauth = detail::_maybe_refresh_token(oauth);

  const std::string tok = text_member(oauth, "accessToken");
  if (const Json* exp = member(oauth, "expiresAt"); exp && exp->is_number()) {
    const long long secs = seconds_left(*exp);
    if (secs < 0) {
      log("On-disk OAuth token expired " + std::to_string(floor_div(-secs, 60)) +
          "m ago — run Claude Code to refresh it");
    } else if (secs < 600) {
      log("OAuth token expires in " + std::to_string(secs / 60) + "m " + std::to_string(secs % 60) +
          "s");
    }
  }

  if (!tok.empty() && tok != last_seen_) {
    if (last_seen_) log("Picked up refreshed OAuth token from disk");
    last_seen_ = tok;
  }
  return tok.empty() ? last_resort() : tok;
}

}  // namespace tolvo
