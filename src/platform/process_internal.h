#pragma once
// What the process runner (process_qt.cpp) does its own way on each system: process_posix.cpp,
// process_win.cpp. Included by those files only.

class QProcess;

namespace tolvo::detail {

// Makes `proc`, not yet started, start apart from this program: POSIX systems give it a
// session (and process group) of its own without a terminal, Windows no console window.
void start_on_its_own(QProcess& proc);

// Kills the programs `proc`'s program started, before `proc` itself is killed: its process
// group on POSIX systems; nothing on Windows.
void kill_its_helpers(const QProcess& proc);

}  // namespace tolvo::detail
