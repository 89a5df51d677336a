#include "daemon/daemon.h"

#include <cstdio>

#include "daemon/config.h"

namespace tolvo {

// Placeholder until start-up is built.
int daemon_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("Tolvo daemon %s\n", VERSION);
  return 0;
}

}  // namespace tolvo
