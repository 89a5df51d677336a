#pragma once
// The program's own command line and standard streams, the same on every system.

#include <string>
#include <vector>

namespace tolvo {

// The program's arguments as UTF-8. On Windows `argv` is in the ANSI code page, where letters
// outside it are lost: the arguments are read again from the wide command line.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Standard output writes the bytes it is given: no "\r\n" for "\n" on Windows.
void binary_stdout();

// Whether standard error is a terminal a person watches (progress lines go there only then).
bool stderr_is_terminal();

}  // namespace tolvo
