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

// For a program without a console of its own (Windows' GUI subsystem: started from Explorer, the
// Start menu or the Run key, no console window opens). Started from cmd or PowerShell, its
// standard output and error lead nowhere unless redirected: each stream that leads nowhere is
// reopened on the console of the program that started it, if there is one, and text written
// there shows as UTF-8 (utf8_console_output). A stream redirected to a file or pipe stays as it
// is. Does nothing on other systems.
void use_parent_console();

// Gives back the console use_parent_console() took from the program's parent, if it took one:
// a windowed program started from cmd must outlive that console's window, as programs started
// from there do. Standard output and error then lead nowhere again.
void release_parent_console();

// Text written to a console shows as UTF-8 (a Windows console otherwise reads the bytes in its
// own code page). The console's code page comes back when the program ends through exit() or a
// return from main, and at restore_console_code_page() for an ending that skips them. Does
// nothing when neither standard stream is a console, and on other systems.
void utf8_console_output();
void restore_console_code_page();

}  // namespace tolvo
