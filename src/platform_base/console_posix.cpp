#include <unistd.h>

#include "platform_base/console.h"

namespace tolvo {

// argv is the bytes of the command line already, and a console takes the bytes it is given.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void binary_stdout() {}

void use_parent_console() {}

void release_parent_console() {}

void utf8_console_output() {}

void restore_console_code_page() {}

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace tolvo
