// Reading log lines: parsing the candidate lines (those the byte scans of claude_logs_bytes.cpp
// let through) with simdjson On-Demand.
//
// Every value of a candidate line is visited: On-Demand does not validate what it skips, and a
// line counts only when the whole line is valid JSON (as for the script's json.loads). The
// escapes of all strings are checked in one pass over the line, and the few strings the scan
// reads are unescaped here rather than by simdjson, because the json module accepts escaped lone
// surrogates and simdjson does not.
//
// Nesting is capped at MAX_JSON_DEPTH, as for every other JSON read from outside: the walk
// recurses once per level, and a line nested deeper is one that does not parse. On-Demand itself
// sets no limit.
//
// simdjson's first stage picks the best kernel of the processor at run time.

#include <simdjson.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/json_input.h"
#include "logscan/claude_logs_bytes.h"
#include "logscan/claude_logs_internal.h"
#include "logscan/claude_logs_lines.h"

namespace tolvo::claude_logs_internal {

namespace od = simdjson::builtin::ondemand;
using simdjson::SUCCESS;

namespace {

std::string_view trim_token(std::string_view t) {
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  return t;
}

// The body of a string whose raw text starts right after its opening quote, in a line that
// ends before `end`. The parser has already matched the quotes, so the closing one is there: the
// first quote after an even number of backslashes. Found with memchr, as a byte-by-byte walk
// waits on each byte's load before the next (a sixth of a report's time went there).
std::string_view string_body(const char* p, const char* end) {
  for (const char* q = p;;) {
    const char* quote =
        static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
    if (!quote) return std::string_view(p, static_cast<std::size_t>(end - p));
    std::size_t slashes = 0;
    while (quote - slashes > p && quote[-1 - static_cast<std::ptrdiff_t>(slashes)] == '\\')
      ++slashes;
    if (slashes % 2 == 0) return std::string_view(p, static_cast<std::size_t>(quote - p));
    q = quote + 1;
  }
}

bool is_integer_token(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

double token_to_double(std::string_view t) {
  std::string s(t);
  return std::strtod(s.c_str(), nullptr);
}

class Parser {
 public:
  bool parse(const char* data, std::size_t len, std::size_t capacity, LineFacts& f,
             bool& error_utf8) {
    error_utf8 = false;
    f.reset();
    end_ = data + len;
    od::document doc;
    auto err = parser_.iterate(data, len, capacity).get(doc);
    if (err) {
      error_utf8 = err == simdjson::UTF8_ERROR;
      return false;
    }
    bool saw_u = false;
    if (!valid_line_escapes(data, len, saw_u)) return false;
    // Without a \u escape no key can spell a wanted name in escaped form: compare raw bytes.
    escaped_keys_ = saw_u;
    od::object obj;
    if (doc.get_object().get(obj)) return false;
    for (auto field_result : obj) {
      od::field field;
      if (std::move(field_result).get(field)) return false;
      if (!top_member(key_of(field, TOP_KEYS), field.value(), f)) return false;
    }
    const char* at = nullptr;
    return doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
  }

  std::size_t capacity() const { return parser_.capacity(); }
  // The parser keeps several times the longest line it has read; ordinary lines are far below
  // this.
  void release_memory() noexcept {
    if (parser_.capacity() > RETAINED_CAPACITY) parser_ = od::parser{};
  }

 private:
  static constexpr std::size_t RETAINED_CAPACITY = std::size_t{1} << 20;

  // The nesting of the objects the scan reads members from: the line, `message`, `usage` and
  // `usage`.`cache_creation`.
  static constexpr std::size_t LINE_LEVEL = 1;
  static constexpr std::size_t MESSAGE_LEVEL = 2;
  static constexpr std::size_t USAGE_LEVEL = 3;
  static constexpr std::size_t CACHE_SPLIT_LEVEL = 4;

  od::parser parser_;
  bool escaped_keys_ = false;
  const char* end_ = nullptr;  // the end of the line being parsed

  enum Key {
    OTHER,
    TYPE,
    TIMESTAMP,
    MESSAGE,
    MODEL,
    COST_USD,
    SESSION_ID,
    CWD,
    REQUEST_ID,  // line
    USAGE,
    ID,  // message
    INPUT,
    OUTPUT,
    CACHE_CREATION,
    CACHE_READ,
    CACHE_SPLIT,  // usage
    ONE_HOUR,     // usage.cache_creation
  };
  struct KeyName {
    Key key;
    std::string_view name;
  };
  static constexpr KeyName TOP_KEYS[] = {
      {TYPE, "type"},   {TIMESTAMP, "timestamp"},  {MESSAGE, "message"},
      {MODEL, "model"}, {COST_USD, "costUSD"},     {SESSION_ID, "sessionId"},
      {CWD, "cwd"},     {REQUEST_ID, "requestId"}, {OTHER, ""}};
  static constexpr KeyName MESSAGE_KEYS[] = {
      {USAGE, "usage"}, {MODEL, "model"}, {ID, "id"}, {OTHER, ""}};
  static constexpr KeyName USAGE_KEYS[] = {{INPUT, "input_tokens"},
                                           {OUTPUT, "output_tokens"},
                                           {CACHE_CREATION, "cache_creation_input_tokens"},
                                           {CACHE_READ, "cache_read_input_tokens"},
                                           {CACHE_SPLIT, "cache_creation"},
                                           {OTHER, ""}};
  static constexpr KeyName CACHE_SPLIT_KEYS[] = {{ONE_HOUR, "ephemeral_1h_input_tokens"},
                                                 {OTHER, ""}};

  template <std::size_t N>
  Key key_of(od::field& field, const KeyName (&names)[N]) {
    const char* raw = field.key().raw();
    if (!escaped_keys_) {
      for (const KeyName& k : names) {
        if (k.key == OTHER) break;
        if (raw[0] == k.name[0] && std::memcmp(raw, k.name.data(), k.name.size()) == 0 &&
            raw[k.name.size()] == '"')
          return k.key;
      }
      return OTHER;
    }
    const std::string key = unescape_json_string(string_body(raw, end_));
    for (const KeyName& k : names)
      if (k.key != OTHER && key == k.name) return k.key;
    return OTHER;
  }

  // Visits a value completely; reports whether Python would take it as true. Every value is
  // consumed, strings included: simdjson skips a value left unread by a lenient scan that takes
  // a string followed by ':' for a key, so {"a":"b":1}} would pass as JSON. `level` is the
  // nesting of the container that holds the value (1 for a member of the line's object); a
  // container past MAX_JSON_DEPTH fails the line.
  bool walk(od::value v, bool* truthy, std::size_t level) {
    od::json_type type;
    if (v.type().get(type)) return false;
    switch (type) {
      case od::json_type::object: {
        if (level >= MAX_JSON_DEPTH) return false;
        od::object o;
        if (v.get_object().get(o)) return false;
        bool any = false;
        for (auto field_result : o) {
          od::field field;
          if (std::move(field_result).get(field)) return false;
          any = true;
          if (!walk(field.value(), nullptr, level + 1)) return false;
        }
        if (truthy) *truthy = any;
        return true;
      }
      case od::json_type::array: {
        if (level >= MAX_JSON_DEPTH) return false;
        od::array a;
        if (v.get_array().get(a)) return false;
        bool any = false;
        for (auto item_result : a) {
          od::value item;
          if (std::move(item_result).get(item)) return false;
          any = true;
          if (!walk(item, nullptr, level + 1)) return false;
        }
        if (truthy) *truthy = any;
        return true;
      }
      case od::json_type::string: {
        // Consumed without looking for its end: tool results run to tens of kilobytes, and
        // an empty string is told by the quote that follows the opening one.
        od::raw_json_string raw;
        if (v.get_raw_json_string().get(raw)) return false;
        if (truthy) *truthy = raw.raw()[0] != '"';
        return true;
      }
      case od::json_type::number: {
        std::string_view t = trim_token(v.raw_json_token());
        if (!is_json_number(t)) return false;
        if (truthy) {
          if (is_integer_token(t))
            *truthy = t.find_first_not_of("-0") != std::string_view::npos;
          else
            *truthy = token_to_double(t) != 0.0;
        }
        return true;
      }
      case od::json_type::boolean: {
        std::string_view t = trim_token(v.raw_json_token());
        if (t != "true" && t != "false") return false;
        if (truthy) *truthy = t == "true";
        return true;
      }
      case od::json_type::null: {
        if (trim_token(v.raw_json_token()) != "null") return false;
        if (truthy) *truthy = false;
        return true;
      }
    }
    return false;
  }

  // Reads (consumes) a string value: its body between the quotes, escapes left as they are.
  bool string_value(od::value& v, std::string_view& body) {
    od::raw_json_string raw;
    if (v.get_raw_json_string().get(raw)) return false;
    body = string_body(raw.raw(), end_);
    return true;
  }

  // A member read as text: a non-empty string gives TEXT, a false-like value FALSY, anything
  // else BAD.
  bool text_member(od::value v, Kind& kind, std::string& text, std::size_t level) {
    od::json_type type;
    if (v.type().get(type)) return false;
    text.clear();
    if (type == od::json_type::string) {
      std::string_view body;
      if (!string_value(v, body)) return false;
      if (body.find('\\') == std::string_view::npos)
        text.assign(body);
      else
        text = unescape_json_string(body);
      kind = text.empty() ? Kind::FALSY : Kind::TEXT;
      return true;
    }
    bool truthy = false;
    if (!walk(v, &truthy, level)) return false;
    kind = truthy ? Kind::BAD : Kind::FALSY;
    return true;
  }

  bool count_member(od::value v, Count& c, std::size_t level) {
    od::json_type type;
    if (v.type().get(type)) return false;
    if (type == od::json_type::number) {
      std::string_view t = trim_token(v.raw_json_token());
      if (!is_json_number(t)) return false;
      if (is_integer_token(t)) {
        long long x = 0;
        auto res = std::from_chars(t.data(), t.data() + t.size(), x);
        if (res.ec != std::errc()) {
          c = Count{Count::BAD, 0};  // beyond 64 bits
        } else {
          c = x == 0 ? Count{Count::ZERO, 0} : Count{Count::VALUE, x};
        }
      } else {
        c = token_to_double(t) == 0.0 ? Count{Count::ZERO, 0} : Count{Count::BAD, 0};
      }
      return true;
    }
    bool truthy = false;
    if (!walk(v, &truthy, level)) return false;
    c = truthy ? Count{Count::BAD, 0} : Count{Count::ZERO, 0};
    return true;
  }

  // usage.cache_creation: the cache writes by lifetime. Only the one-hour count is read; a
  // value that is not an object, or a count that is not an integer, leaves it unknown.
  bool cache_split_member(od::value v, LineFacts& f) {
    f.one_hour = Count{};
    od::json_type type;
    if (v.type().get(type)) return false;
    if (type != od::json_type::object) return walk(v, nullptr, USAGE_LEVEL);
    od::object o;
    if (v.get_object().get(o)) return false;
    for (auto field_result : o) {
      od::field field;
      if (std::move(field_result).get(field)) return false;
      const bool ok = key_of(field, CACHE_SPLIT_KEYS) == ONE_HOUR
                          ? count_member(field.value(), f.one_hour, CACHE_SPLIT_LEVEL)
                          : walk(field.value(), nullptr, CACHE_SPLIT_LEVEL);
      if (!ok) return false;
    }
    return true;
  }

  bool usage_member(od::value v, LineFacts& f) {
    f.reset_usage();
    od::json_type type;
    if (v.type().get(type)) return false;
    if (type != od::json_type::object) {
      bool truthy = false;
      if (!walk(v, &truthy, MESSAGE_LEVEL)) return false;
      f.usage = truthy ? Kind::BAD : Kind::FALSY;
      return true;
    }
    f.usage = Kind::OBJECT;
    od::object o;
    if (v.get_object().get(o)) return false;
    for (auto field_result : o) {
      od::field field;
      if (std::move(field_result).get(field)) return false;
      const Key key = key_of(field, USAGE_KEYS);
      bool ok = true;
      switch (key) {
        case INPUT:
          ok = count_member(field.value(), f.counts[0], USAGE_LEVEL);
          break;
        case OUTPUT:
          ok = count_member(field.value(), f.counts[1], USAGE_LEVEL);
          break;
        case CACHE_CREATION:
          ok = count_member(field.value(), f.counts[2], USAGE_LEVEL);
          break;
        case CACHE_READ:
          ok = count_member(field.value(), f.counts[3], USAGE_LEVEL);
          break;
        case CACHE_SPLIT:
          ok = cache_split_member(field.value(), f);
          break;
        default:
          ok = walk(field.value(), nullptr, USAGE_LEVEL);
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool message_member(od::value v, LineFacts& f) {
    f.reset_message();
    od::json_type type;
    if (v.type().get(type)) return false;
    if (type != od::json_type::object) {
      bool truthy = false;
      if (!walk(v, &truthy, LINE_LEVEL)) return false;
      f.message = truthy ? Kind::BAD : Kind::FALSY;
      return true;
    }
    f.message = Kind::OBJECT;
    od::object o;
    if (v.get_object().get(o)) return false;
    for (auto field_result : o) {
      od::field field;
      if (std::move(field_result).get(field)) return false;
      const Key key = key_of(field, MESSAGE_KEYS);
      bool ok = true;
      if (key == USAGE) {
        ok = usage_member(field.value(), f);
      } else if (key == MODEL) {
        ok = text_member(field.value(), f.msg_model, f.msg_model_text, MESSAGE_LEVEL);
      } else if (key == ID) {
        Kind k;
        ok = text_member(field.value(), k, f.msg_id, MESSAGE_LEVEL);
        if (k != Kind::TEXT) f.msg_id.clear();
      } else {
        ok = walk(field.value(), nullptr, MESSAGE_LEVEL);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool cost_member(od::value v, LineFacts& f) {
    od::json_type type;
    if (v.type().get(type)) return false;
    f.cost_kind = LineFacts::NO_COST;
    if (type != od::json_type::number) return walk(v, nullptr, LINE_LEVEL);
    std::string_view t = trim_token(v.raw_json_token());
    if (!is_json_number(t)) return false;
    if (is_integer_token(t)) {
      long long x = 0;
      auto res = std::from_chars(t.data(), t.data() + t.size(), x);
      if (res.ec == std::errc()) {
        f.cost_kind = LineFacts::COST;
        f.cost = static_cast<double>(x);
        return true;
      }
      // An integer this large becomes a float only while it stays finite.
      double d = token_to_double(t);
      f.cost_kind = std::isinf(d) ? LineFacts::COST_OVERFLOW : LineFacts::COST;
      f.cost = d;
      return true;
    }
    f.cost_kind = LineFacts::COST;
    f.cost = token_to_double(t);
    return true;
  }

  bool top_member(Key key, od::value v, LineFacts& f) {
    switch (key) {
      case TYPE: {
        Kind k;
        if (!text_member(v, k, type_text_, LINE_LEVEL)) return false;
        f.assistant = k == Kind::TEXT && type_text_ == "assistant";
        return true;
      }
      case TIMESTAMP:
        return text_member(v, f.ts, f.ts_text, LINE_LEVEL);
      case MESSAGE:
        return message_member(v, f);
      case MODEL:
        return text_member(v, f.model, f.model_text, LINE_LEVEL);
      case COST_USD:
        return cost_member(v, f);
      case SESSION_ID:
        return text_member(v, f.session, f.session_text, LINE_LEVEL);
      case CWD:
        return text_member(v, f.cwd, f.cwd_text, LINE_LEVEL);
      case REQUEST_ID: {
        Kind k;
        if (!text_member(v, k, f.request_id, LINE_LEVEL)) return false;
        if (k != Kind::TEXT) f.request_id.clear();
        return true;
      }
      default:
        return walk(v, nullptr, LINE_LEVEL);
    }
  }

  std::string type_text_;
};

class Backend final : public LineBackend {
 public:
  explicit Backend(const char* name) : name_(name) {}
  bool parse(const char* data, std::size_t len, std::size_t capacity, LineFacts& facts,
             bool& error_utf8) override {
    return parser_.parse(data, len, capacity, facts, error_utf8);
  }
  const char* name() const override { return name_; }
  std::size_t capacity() const override { return parser_.capacity(); }
  void release_memory() noexcept override { parser_.release_memory(); }

 private:
  Parser parser_;
  const char* name_;
};

}  // namespace

std::unique_ptr<LineBackend> make_line_backend() {
  // The kernel simdjson chose for this processor when the program started (the one compiled in
  // for the build's minimum target is only the fallback of that choice).
  return std::make_unique<Backend>(simdjson::get_active_implementation()->name().c_str());
}

}  // namespace tolvo::claude_logs_internal
