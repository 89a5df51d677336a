// The record encoder's JSON writer on records built from arbitrary values. Checks: the wire text is
// printable ASCII only (no raw control characters, nothing that could be invalid UTF-8), every
// \u escape is lower-case hex, and it parses back (nlohmann) to the same record: same keys in
// the same order, integers equal, doubles bit for bit and still doubles, texts equal (ill-formed
// UTF-8 comes back repaired with one U+FFFD per unreadable byte), lists equal. A value that is no
// finite number is refused with std::invalid_argument.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/record.h"
#include "core/utf8.h"
#include "fuzz_support.h"

namespace {

using tolvo::is_valid_utf8;
using tolvo::Json;
using tolvo::fuzz::check;

void check_wire(const std::string& wire) {
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(wire[i]);
    check(c >= 0x20 && c <= 0x7E, "printable ASCII only, found byte " + std::to_string(c));
    if (c == '\\' && i + 1 < wire.size() && wire[i + 1] == 'u') {
      check(i + 5 < wire.size(), "a whole \\u escape");
      for (std::size_t k = i + 2; k < i + 6; ++k)
        check(std::strchr("0123456789abcdef", wire[k]) != nullptr, "lower-case \\u escape");
    }
    if (c == '\\') ++i;  // the escaped character is not the start of another escape
  }
}

void check_same(const Json& sent, const Json& got, const std::string& where) {
  switch (sent.type()) {
    case Json::value_t::number_float: {
      check(got.is_number_float(), where + ": a double stays a double");
      const double a = sent.get<double>(), b = got.get<double>();
      check(std::memcmp(&a, &b, sizeof a) == 0, where + ": double bit for bit");
      break;
    }
    case Json::value_t::string: {
      const auto& text = sent.get_ref<const std::string&>();
      check(got.is_string(), where + ": a text");
      const auto& back = got.get_ref<const std::string&>();
      if (is_valid_utf8(text))
        check(back == text, where + ": same text");
      else
        check(back == tolvo::repair_utf8(text, tolvo::Utf8Errors::ONE_PER_BYTE),
              where + ": text repaired byte by byte");
      break;
    }
    case Json::value_t::array:
      check(got.is_array() && got.size() == sent.size(), where + ": same list length");
      for (std::size_t i = 0; i < sent.size(); ++i)
        check_same(sent[i], got[i], where + "[" + std::to_string(i) + "]");
      break;
    default:
      check(sent == got, where + ": same value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Json record = Json::object();
  while (in.remaining_bytes() > 0 && record.size() < 40) {
    std::string key = in.ConsumeRandomLengthString(8);
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
        record[key] = in.ConsumeIntegral<long long>();
        break;
      case 1: {
        const double d = in.ConsumeFloatingPoint<double>();
        record[key] = d;
        break;
      }
      case 2: {
        // Raw bit patterns reach subnormals, negative zero and the exponent extremes.
        const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        record[key] = d;
        break;
      }
      case 3:
        record[key] = in.ConsumeBool();
        break;
      case 4:
        record[key] = in.ConsumeRandomLengthString(64);
        break;
      default: {
        Json list = Json::array();
        for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
          list.push_back(in.ConsumeRandomLengthString(16));
        record[key] = list;
      }
    }
  }

  bool finite = true;  // after all the writes: a later value may replace a key's earlier one
  for (const Json& v : record)
    if (v.is_number_float()) finite = finite && std::isfinite(v.get<double>());

  std::string wire;
  try {
    wire = tolvo::encode_json(record);
  } catch (const std::invalid_argument&) {
    check(!finite, "only a non-finite number is refused");
    return 0;
  }
  check(finite, "a non-finite number is refused");
  check_wire(wire);
  const Json back = Json::parse(wire, nullptr, false);
  check(!back.is_discarded(), "the wire text is JSON: " + wire);
  check(back.is_object(), "an object");
  // Keys that were ill-formed UTF-8 may repair to the same text and merge: compare by order
  // only when every key was well-formed.
  bool keys_valid = true;
  for (auto it = record.begin(); it != record.end(); ++it)
    keys_valid = keys_valid && is_valid_utf8(it.key());
  if (!keys_valid) return 0;
  check(back.size() == record.size(), "same number of keys");
  auto got = back.begin();
  for (auto it = record.begin(); it != record.end(); ++it, ++got) {
    check(got.key() == it.key(), "same key order");
    check_same(it.value(), got.value(), it.key());
  }
  return 0;
}
