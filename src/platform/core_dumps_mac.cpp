#include "platform/core_dumps.h"

#include <sys/resource.h>

namespace tolvo {

// Both limits, so that nothing the process does later can raise the soft one again.
bool keep_memory_out_of_core_dumps() {
  struct rlimit none {};
  return ::setrlimit(RLIMIT_CORE, &none) == 0;
}

}  // namespace tolvo
