// What a program shows in a console, for the windows stage of scripts/test.sh: a console program
// of its own (a fresh console, its output code page the Western OEM one a console starts with)
// starts PROGRAM the way cmd does, without redirection: a console program writes to the
// console, a GUI program gets no standard streams and must find the console itself. Once
// PROGRAM has ended, the console's text is read back as characters and written to OUT as UTF-8,
// after a first line "status S, code page C" (PROGRAM's exit status, the console's output code
// page after it ended). With --until, PROGRAM (one that runs until stopped) gets a Ctrl-C once
// the console shows TEXT.
//
//   tolvo-console-check OUT [--until TEXT] PROGRAM [ARGUMENTS...]
//
// Exits 0 when PROGRAM ran and OUT was written, 1 otherwise, 2 on a usage error.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform_base/console.h"
#include "platform_base/windows_text.h"

namespace {

constexpr UINT OEM_WESTERN = 437;
constexpr DWORD WAIT_MS = 60000;
constexpr DWORD POLL_MS = 100;
constexpr SHORT MAX_ROWS = 200;

int fail(const char* what) {
  std::fprintf(stderr, "console-check: %s (error %lu)\n", what, GetLastError());
  return 1;
}

// One argument as the C runtime of the started program splits it again.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// The console's text up to the cursor's row, as UTF-8 lines without their trailing spaces.
bool screen_text(std::string& text) {
  HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return false;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  bool ok = GetConsoleScreenBufferInfo(screen, &info);
  const SHORT rows = std::min<SHORT>(static_cast<SHORT>(info.dwCursorPosition.Y + 1), MAX_ROWS);
  std::vector<wchar_t> row(static_cast<std::size_t>(std::max<SHORT>(info.dwSize.X, 1)));
  text.clear();
  for (SHORT y = 0; ok && y < rows; ++y) {
    DWORD read = 0;
    ok = ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), {0, y},
                                     &read);
    std::wstring line(row.data(), read);
    line.erase(line.find_last_not_of(L' ') + 1);
    text += tolvo::narrow(line) + "\n";
  }
  CloseHandle(screen);
  return ok;
}

// The console's own Ctrl-C reaches every program on it: this one carries on.
BOOL WINAPI carry_on(DWORD) {
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = tolvo::utf8_arguments(argc, argv);
  std::size_t first = 2;
  std::string until;
  if (args.size() > first + 1 && args[first] == "--until") {
    until = args[first + 1];
    first += 2;
  }
  if (args.size() <= first) {
    std::fputs("usage: tolvo-console-check OUT [--until TEXT] PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  FreeConsole();
  if (!AllocConsole()) return fail("no console");
  SetConsoleOutputCP(OEM_WESTERN);

  std::wstring command;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (i > first) command += L' ';
    command += quoted(tolvo::widen(args[i]));
  }
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start,
                      &child))
    return fail("cannot start the program");
  CloseHandle(child.hThread);
  std::string screen;
  if (!until.empty()) {
    SetConsoleCtrlHandler(carry_on, TRUE);
    bool shown = false;
    for (DWORD waited = 0; !shown && waited < WAIT_MS; waited += POLL_MS) {
      if (WaitForSingleObject(child.hProcess, POLL_MS) == WAIT_OBJECT_0) break;
      shown = screen_text(screen) && screen.find(until) != std::string::npos;
    }
    if (shown) GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  }
  const bool ended = WaitForSingleObject(child.hProcess, WAIT_MS) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(child.hProcess, 99);
  DWORD status = 0;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hProcess);
  if (!ended) return fail("the program did not end");
  if (!screen_text(screen)) return fail("cannot read the console");
  const std::string text = "status " + std::to_string(status) + ", code page " +
                           std::to_string(GetConsoleOutputCP()) + "\n" + screen;
  FILE* out = _wfopen(tolvo::widen(args[1]).c_str(), L"wb");
  if (!out) return fail("cannot write OUT");
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && written ? 0 : fail("cannot write OUT");
}
