#include "platform_base/processors.h"

#include <sched.h>

#include <cstddef>
#include <thread>

namespace tolvo {

unsigned usable_processors() {
  // A set large enough for the machine: the fixed one holds 1024 processors, larger machines
  // need a larger one (the call fails with EINVAL while the set is too small).
  for (int size = 1024; size <= (1 << 16); size *= 4) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const bool read = sched_getaffinity(0, bytes, set) == 0;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (read) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace tolvo
