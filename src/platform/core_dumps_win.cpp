#include "platform/core_dumps.h"

namespace tolvo {

// Windows writes no core files of its own; crash dumps are made by tools the user runs.
bool keep_memory_out_of_core_dumps() {
  return true;
}

}  // namespace tolvo
