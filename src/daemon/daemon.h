#pragma once

namespace tolvo {

// The whole program: command line, start-up, worker, window, shut-down. Returns the exit status.
int daemon_main(int argc, char** argv);

}  // namespace tolvo
