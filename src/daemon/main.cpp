/*
 * Hands the command line to daemon_main and returns its status.
 */
#include "daemon/daemon.h"

int main(int argc, char** argv) {
  return tolvo::daemon_main(argc, argv);
}
