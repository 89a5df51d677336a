// The token vault's readers on arbitrary text: the "keyring:" marker parser, the stored-form
// reader, base64 and the UTF-8 repair it uses. Checks: the marker names exactly the entry the
// reader then asks the store for; a stored form written by the vault reads back to the token;
// "plain:" gives the rest unchanged; base64 of any bytes decodes back to them; both repair
// rules give well-formed UTF-8, leave well-formed text alone, change nothing on a second pass
// and differ only in the number of U+FFFD they write.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/utf8.h"
#include "fuzz_support.h"
#include "platform/credential_store.h"
#include "settings/token_crypt.h"
#include "settings/token_crypt_detail.h"

namespace {

namespace tc = tolvo::token_crypt;
using tolvo::fuzz::check;

std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += rest == 2 ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvo::fuzz::quiet_stdout();
  tolvo::fuzz::use_memory_credential_store();
  const std::string text = tolvo::fuzz::text_of(data, size);

  // The marker: service up to the first ':' (empty means the vault's own), user after it.
  const tc::detail::KeyringEntry entry = tc::detail::_parse_keyring_marker(text);
  const auto colon = text.find(':');
  const std::string service = text.substr(0, colon);
  check(entry.service == (service.empty() ? tc::SERVICE : service), "marker service");
  check(entry.user == (colon == std::string::npos ? tc::USER : text.substr(colon + 1)),
        "marker user");

  // The reader asks the store for exactly that entry.
  auto store = tolvo::credential_store();
  store->set(entry.service, entry.user, "token-of-" + entry.service + "/" + entry.user);
  check(tc::decrypt(tc::PREFIX_KEYRING + text) == "token-of-" + entry.service + "/" + entry.user,
        "keyring marker reads its entry");
  store->remove(entry.service, entry.user);

  // Stored forms.
  check(tc::decrypt(tc::PREFIX_PLAIN + text) == text, "plain marker");
  if (!text.empty()) {
    const std::string stored = tc::encrypt(text);
    check(tc::has_marker(stored), "the vault's stored form is marked");
    check(tc::decrypt(stored) == text, "stored token reads back");
  }
  if (!tc::has_marker(text)) check(tc::decrypt(text) == text, "a bare token is the token");

  // base64 and UTF-8 repair.
  check(tc::detail::_base64_decode(base64(text)) == text, "base64 round trip");
  tc::detail::_base64_decode(text);
  auto without_replacements = [](std::string s) {
    for (std::size_t at; (at = s.find("\xEF\xBF\xBD")) != std::string::npos;) s.erase(at, 3);
    return s;
  };
  const std::string per_sequence = tolvo::repair_utf8(text);
  const std::string per_byte = tolvo::repair_utf8(text, tolvo::Utf8Errors::ONE_PER_BYTE);
  for (const std::string* repaired : {&per_sequence, &per_byte}) {
    check(tolvo::is_valid_utf8(*repaired), "repair gives well-formed UTF-8");
    if (tolvo::is_valid_utf8(text)) check(*repaired == text, "well-formed text stays");
    check(tolvo::repair_utf8(*repaired) == *repaired, "a second repair changes nothing");
  }
  check(per_byte.size() >= per_sequence.size(), "per byte writes at least as many U+FFFD");
  check(without_replacements(per_sequence) == without_replacements(per_byte),
        "the rules differ only in U+FFFD");
  return 0;
}
