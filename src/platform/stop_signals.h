#pragma once

// Stop requests from outside the program: Ctrl-C and SIGTERM on POSIX systems; Ctrl-C,
// Ctrl-Break and the console's close, logoff and shutdown events on Windows. They arrive as the
// end of an ordinary wait on a thread of the program's own, so that no work happens in a
// signal handler.

#include "core/events.h"

namespace tolvo {

// From now on a stop request no longer ends the process by itself: it waits for
// wait_for_stop_signal(). Call it before any thread starts (POSIX threads inherit the blocked
// signals, so only that wait receives them).
void block_stop_signals();

// A reader of standard output (or of any pipe the program writes to) that goes away must not end
// the program: the write fails with an error instead, which the writer handles. Programs
// started later still get the default action (a handler is reset by exec; an ignored signal
// would be passed on). Call it before any thread starts.
void ignore_broken_pipes();

// Windows: a program of the GUI subsystem gets the console's events only while it writes to a
// console; stops reach it as window messages instead. `taskkill` without /F closes a program's
// top-level windows, and the end of the session is announced to them. From now on a hidden
// window of the program's own, on a thread of its own, turns its close and the end of the
// session into a stop request. Nothing on other systems. Call it after block_stop_signals().
void stop_on_window_close();

// Waits for the next stop request, without a time-out (a stop is what ends it); true when one
// arrived, false when the wait could not be made.
bool wait_for_stop_signal();

// The program's stop as the platform's waits on outside peers see it: HTTP requests and child
// programs look at `stop` while they wait and end as soon as it is set, instead of running out
// their time-outs. The event must outlive every such wait; nullptr (the start) watches none.
void watch_stop_event(const Event* stop);

// Whether the watched stop event is set.
bool stop_requested();

}  // namespace tolvo
