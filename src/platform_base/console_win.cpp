#include "platform_base/console.h"

#include "platform_base/windows_text.h"
// windows.h first: shellapi.h uses its types.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace tolvo {

namespace {

// The buffer of a standard stream that leads to a console.
constexpr std::size_t CONSOLE_BUFFER_BYTES = 64 * 1024;

// Whether use_parent_console() attached the program to its parent's console.
std::atomic<bool> g_attached{false};

// The console's output code page before utf8_console_output changed it; 0 when unchanged.
std::atomic<UINT> g_saved_output_code_page{0};

// A standard stream leads nowhere when the C runtime holds no handle for it, or one that names
// nothing (a GUI program started from a console without redirection).
bool leads_nowhere(FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return true;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  return GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
}

bool is_console(FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return false;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

void restore_at_exit() {
  restore_console_code_page();
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
    LocalFree(wide);
    if (count == argc) return out;  // the same command line, only in full
  }
  return std::vector<std::string>(argv, argv + argc);
}

void binary_stdout() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

void use_parent_console() {
  const bool out_nowhere = leads_nowhere(stdout);
  const bool err_nowhere = leads_nowhere(stderr);
  // No parent console (Explorer, the Run key): the streams stay where they lead. A console the
  // streams lead to already (handed on by the parent) still gets its output as UTF-8 below.
  // A console of its own already (one it was started with) makes the attach fail with "access
  // denied": the streams then open on that one.
  if ((out_nowhere || err_nowhere) &&
      (AttachConsole(ATTACH_PARENT_PROCESS) || GetLastError() == ERROR_ACCESS_DENIED)) {
    g_attached = true;
    if (out_nowhere && std::freopen("CONOUT$", "w", stdout) != nullptr)
      SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
    if (err_nowhere && std::freopen("CONOUT$", "w", stderr) != nullptr)
      SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  }
  utf8_console_output();
}

void release_parent_console() {
  if (!g_attached.exchange(false)) return;
  restore_console_code_page();
  FreeConsole();
}

void utf8_console_output() {
  const bool out = is_console(stdout);
  const bool err = is_console(stderr);
  if (!out && !err) return;
  const UINT before = GetConsoleOutputCP();
  if (before == 0) return;
  if (before != CP_UTF8) {
    if (!SetConsoleOutputCP(CP_UTF8)) return;
    if (g_saved_output_code_page.exchange(before) == 0) std::atexit(restore_at_exit);
  }
  // The console decodes what one write hands it. The C runtime would hand it a byte at a time
  // (an unbuffered stream) or decode the bytes in its own locale first (text mode): a stream to
  // the console passes whole buffers of bytes instead, flushed where the program flushes.
  for (FILE* stream : {out ? stdout : nullptr, err ? stderr : nullptr}) {
    if (!stream) continue;
    std::fflush(stream);
    _setmode(_fileno(stream), _O_BINARY);
    std::setvbuf(stream, nullptr, _IOFBF, CONSOLE_BUFFER_BYTES);
  }
}

void restore_console_code_page() {
  if (const UINT before = g_saved_output_code_page.exchange(0)) {
    std::fflush(stdout);
    std::fflush(stderr);
    SetConsoleOutputCP(before);
  }
}

bool stderr_is_terminal() {
  return _isatty(_fileno(stderr)) != 0;
}

}  // namespace tolvo
