// What Claude Code hands a hook on standard input, as arbitrary bytes. Checks: whatever comes
// back is an event of a kind the desk uses, with a session, and texts that are valid UTF-8, free
// of control characters and within their bounds; the time and the identity are the caller's.
// The hook's command check takes any text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/hook_event.h"
#include "core/utf8.h"
#include "fuzz_support.h"
#include "hooks/claude_hook_settings.h"
#include "hooks/hook_spool.h"

namespace {

using tolvo::fuzz::check;

void check_text(const std::string& text, std::size_t bound, const char* what) {
  check(text.size() <= bound, std::string(what) + " longer than its bound");
  check(tolvo::is_valid_utf8(text), std::string(what) + " is not valid UTF-8");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    check(c >= 0x20 && c != 0x7F, std::string(what) + " holds a control byte");
    // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char n = static_cast<unsigned char>(text[i + 1]);
      check(n < 0x80 || n > 0x9F, std::string(what) + " holds a C1 control");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto event = tolvo::hook_event_from_payload(payload, 1767225600.0, "fuzz-id");
  (void)tolvo::is_tolvo_hook_command(payload);
  if (!event) return 0;
  check(event->at == 1767225600.0 && event->id == "fuzz-id", "time or identity not the caller's");
  check(!event->session.empty(), "an event without a session");
  check_text(event->session, tolvo::HOOK_SESSION_MAX, "session");
  check_text(event->project, tolvo::HOOK_PROJECT_MAX, "project");
  check_text(event->message, tolvo::HOOK_MESSAGE_MAX, "message");
  return 0;
}
