// The Claude Code credentials reader on an arbitrary credentials file. Checks: the only failure
// is CredentialsError, whose text never quotes the file (no "last read" excerpt, no token
// text); a record read always holds a non-empty accessToken text; a renewed token written into
// the file (when the file is a JSON object) is what the next read returns.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "sources/claude/credentials.h"
#include "sources/claude/credentials_detail.h"

namespace {

using tolvo::Json;
using tolvo::fuzz::check;

// Parts of the file the error text must never show. The seeds carry this marker in their
// tokens, so mutated files keep it in many places.
constexpr const char* kSecret = "SECRET";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvo::fuzz::scratch_dir();
  tolvo::fuzz::quiet_stdout();
  const std::string path = tolvo::detail::_credentials_path();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string text = tolvo::fuzz::text_of(data, size);
  tolvo::fuzz::write_bytes(path, text);

  Json oauth;
  try {
    oauth = tolvo::read_credentials();
  } catch (const tolvo::CredentialsError& e) {
    const std::string what = e.what();
    check(what.find("last read") == std::string::npos, "no parser excerpt: " + what);
    check(what.find(kSecret) == std::string::npos, "no file content in: " + what);
    return 0;
  }
  const Json* token = tolvo::member(oauth, "accessToken");
  check(token && token->is_string() && !token->get<std::string>().empty(),
        "a non-empty accessToken text");
  check(tolvo::read_token() == token->get<std::string>(), "read_token agrees");

  Json renewed = Json::object();
  renewed["accessToken"] = "sk-ant-oat01-renewed";
  renewed["refreshToken"] = "sk-ant-ort01-renewed";
  renewed["expiresAt"] = 1797339600000LL;
  if (Json::parse(text, nullptr, false).is_object()) {
    check(tolvo::detail::_write_credentials(renewed), "a JSON object file takes the renewed token");
    check(tolvo::read_token() == "sk-ant-oat01-renewed", "the renewed token reads back");
  }
  return 0;
}
