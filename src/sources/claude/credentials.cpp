#include "sources/claude/credentials.h"

#include <stdexcept>

namespace tolvo {

// Placeholders until the credentials reader is built.
std::string read_token() { throw std::runtime_error("credentials reader is not built yet"); }
std::string current_token(const std::optional<std::string>& fallback) {
  return fallback.value_or("");
}

}  // namespace tolvo
