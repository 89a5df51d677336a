#pragma once

namespace tolvo {

// The processors the calling thread may run on: Linux its affinity (which `taskset` sets for
// the whole program, and which threads inherit), Windows the process's affinity mask, macOS
// every processor (it has no such mask). 0 when the system does not say.
unsigned usable_processors();

}  // namespace tolvo
