#include "sources/claude/usage.h"

#include <stdexcept>

namespace tolvo {

// Placeholder until the rate-limit probe is built.
Record poll_usage(const std::string&) { throw std::runtime_error("usage probe is not built yet"); }

}  // namespace tolvo
