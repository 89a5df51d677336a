#pragma once

// Stop requests from outside the program: Ctrl-C and SIGTERM on POSIX systems; Ctrl-C,
// Ctrl-Break and the console's close, logoff and shutdown events on Windows. They arrive as the
// end of an ordinary wait on a thread of the program's own, so that no work happens in a
// signal handler.

namespace tolvo {

// From now on a stop request no longer ends the process by itself: it waits for
// wait_for_stop_signal(). Call it before any thread starts (POSIX threads inherit the blocked
// signals, so only that wait receives them).
void block_stop_signals();

// Waits for the next stop request, without a time-out (a stop is what ends it); true when one
// arrived, false when the wait could not be made.
bool wait_for_stop_signal();

}  // namespace tolvo
