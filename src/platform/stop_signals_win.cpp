#include "platform/stop_signals.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

namespace tolvo {

namespace {

// Set by the console's handler, never reset: one request stops the program.
HANDLE g_stop_requested = nullptr;

// The system ends the process as soon as the handler returns from a close, logoff or shutdown
// event (and after a time-out of its own, 5 s by default, if it does not). Holding the handler
// lets the stop path close the port and end the process itself, as it does after a Ctrl-C.
constexpr DWORD HOLD_ON_CLOSE_MS = 20000;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(g_stop_requested);
      return TRUE;
    // A program that loads user32.dll (as Qt does) is sent logoff and shutdown as window
    // messages rather than here; these two reach only console-only programs.
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(g_stop_requested);
      Sleep(HOLD_ON_CLOSE_MS);
      return TRUE;
    default:
      return FALSE;
  }
}

constexpr wchar_t STOP_WINDOW_CLASS[] = L"TolvoStopWindow";

LRESULT CALLBACK on_stop_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      SetEvent(g_stop_requested);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // As with a console's close: the session ends the process once this returns.
      if (wparam) {
        SetEvent(g_stop_requested);
        Sleep(HOLD_ON_CLOSE_MS);
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

DWORD WINAPI run_stop_window(void*) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = on_stop_window_message;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = STOP_WINDOW_CLASS;
  if (!RegisterClassW(&window_class)) return 1;
  // Top-level (not a message-only window): only those are closed by taskkill and told of the
  // session's end. Never shown.
  if (!CreateWindowExW(0, STOP_WINDOW_CLASS, L"Tolvo", 0, 0, 0, 0, 0, nullptr, nullptr,
                       window_class.hInstance, nullptr))
    return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

}  // namespace

void stop_on_window_close() {
  static std::atomic<bool> started{false};
  if (!g_stop_requested || started.exchange(true)) return;
  if (HANDLE thread = CreateThread(nullptr, 0, run_stop_window, nullptr, 0, nullptr))
    CloseHandle(thread);
}

void block_stop_signals() {
  if (g_stop_requested) return;
  g_stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_requested) SetConsoleCtrlHandler(on_console_event, TRUE);
}

// A write to a closed pipe fails with an error of its own here; there is no signal.
void ignore_broken_pipes() {}

bool wait_for_stop_signal() {
  if (!g_stop_requested) return false;
  return WaitForSingleObject(g_stop_requested, INFINITE) == WAIT_OBJECT_0;
}

}  // namespace tolvo
