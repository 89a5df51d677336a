#pragma once

// Reading one log line: what the scan needs from it, and whether it is a JSON object at all.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolvo::claude_logs_internal {

// How a member was found: missing or false-like (null, false, 0, "", [], {}), a non-empty text
// (or, for `message`/`usage`, an object), or a true-like value of the wrong type.
enum class Kind : std::uint8_t { FALSY, TEXT, OBJECT, BAD };

struct Count {
  enum : std::uint8_t { ZERO, VALUE, BAD } kind = ZERO;
  long long value = 0;
};

// The members of one line that the scan reads (the last occurrence of a duplicated member wins,
// as with any JSON reader that builds a map).
struct LineFacts {
  bool assistant = false;  // `type` is the text "assistant"
  Kind ts = Kind::FALSY;
  std::string ts_text;
  Kind message = Kind::FALSY;
  Kind msg_model = Kind::FALSY;
  std::string msg_model_text;
  std::string msg_id;  // non-empty text, else empty
  Kind usage = Kind::FALSY;
  Count counts[4];  // input, output, cache creation, cache read
  Count one_hour;   // usage.cache_creation.ephemeral_1h_input_tokens (BAD: not an integer)
  Kind model = Kind::FALSY;
  std::string model_text;
  enum : std::uint8_t { NO_COST, COST, COST_OVERFLOW } cost_kind = NO_COST;
  double cost = 0.0;
  Kind session = Kind::FALSY;
  std::string session_text;
  Kind cwd = Kind::FALSY;
  std::string cwd_text;
  std::string request_id;  // non-empty text, else empty

  void reset_message() {
    msg_model = Kind::FALSY;
    msg_model_text.clear();
    msg_id.clear();
    reset_usage();
  }
  void reset_usage() {
    usage = Kind::FALSY;
    for (auto& c : counts) c = Count{};
    one_hour = Count{};
  }
  void reset() {
    assistant = false;
    ts = Kind::FALSY;
    ts_text.clear();
    message = Kind::FALSY;
    reset_message();
    model = Kind::FALSY;
    model_text.clear();
    cost_kind = NO_COST;
    cost = 0.0;
    session = Kind::FALSY;
    session_text.clear();
    cwd = Kind::FALSY;
    cwd_text.clear();
    request_id.clear();
  }
};

class LineBackend {
 public:
  virtual ~LineBackend() = default;
  // Parses the well-formed UTF-8 JSON text [data, data+len); the bytes up to data+capacity
  // (capacity >= len + 64) may be read but are ignored. Returns false when the text is not
  // exactly one valid JSON object; `error_utf8` tells an encoding fault apart.
  virtual bool parse(const char* data, std::size_t len, std::size_t capacity, LineFacts& facts,
                     bool& error_utf8) = 0;
  virtual const char* name() const = 0;
  // The longest text the parser is set up for, and a way to give back what a long line made
  // it take.
  virtual std::size_t capacity() const = 0;
  virtual void release_memory() noexcept = 0;
};

std::unique_ptr<LineBackend> make_line_backend();

}  // namespace tolvo::claude_logs_internal
