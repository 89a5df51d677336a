/*
 * Hides the Windows differences in arguments, output mode and terminal detection behind three
 * independent functions.
 */
#include "platform/console.h"

#ifdef _WIN32
#include "platform/windows_text.h"
// windows.h first: shellapi.h uses its types.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#else
#include <unistd.h>
#endif

namespace tolvo {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
  int count = 0;
  // A null result falls through to the plain `argv` copy below.
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
    LocalFree(wide);
    // With differing counts, say 4 wide arguments against an `argc` of 3, `argv` wins.
    if (count == argc) return out;  // the same command line, only in full
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

void binary_stdout() {
#ifdef _WIN32
  // Flushed first, so text already buffered still leaves under the old mode.
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
}

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}

}  // namespace tolvo
