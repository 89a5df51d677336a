#include "platform/core_dumps.h"

#include <sys/prctl.h>

namespace tolvo {

// Not dumpable also closes /proc/<pid>/mem and ptrace to processes of the same user.
bool keep_memory_out_of_core_dumps() {
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace tolvo
