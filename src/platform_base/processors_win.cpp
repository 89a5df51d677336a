#include "platform_base/processors.h"

#include "platform_base/windows_text.h"  // windows.h, without its min and max

#include <bitset>
#include <thread>

namespace tolvo {

unsigned usable_processors() {
  // The mask of the process's processor group (a process keeps to one group unless it asks).
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  return std::thread::hardware_concurrency();
}

}  // namespace tolvo
