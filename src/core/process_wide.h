#pragma once

// The state that lives for the whole process, in one list. Everything else that a poll carries
// over to the next has an owner: the record assembler (record/assembler.h) owns the per-poll
// state of the live record (the usage probe's last figures, the last token seen, the source
// caches, the local log scan, the remote hosts' totals), the worker owns the record source and
// the links it runs, each link its connection. Tests construct those owners afresh and hand
// their seams in through constructors (the worker's LinkRunners, BleLink's BleOptions, the
// window's AutostartOps).
//
// What stays process-wide, and why:
//
// - The log queue, the status line and where standard output's lines are copied to, the log
//   file (core/log.h, set by daemon/daemon.cpp): the program has one output, written from
//   every thread and read by the window.
// - The latest record sent (core/sent_record.h, published by link/driver.cpp): one device,
//   one window that shows what it was sent. Whether desktop notices are muted for demo
//   records (shell/notifier.h, set by daemon/daemon.cpp): one run mode.
// - The stop the program watches (platform/stop_signals.h): signals and console events reach
//   the process, and every wait or request in flight is cut short by the one stop.
// - The settings file's locks, its writes counter and the reason it was last passed over
//   (settings/config.cpp): one settings file per user, shared by every thread.
// - The lock around a renewal of the Claude token, and a renewal the file has not taken yet
//   (sources/claude/credentials.cpp): one credentials file, one refresh token to spend.
// - The credential store's worker thread (platform/credential_store_qtkeychain.cpp) and Qt's
//   argument vectors (daemon/daemon.cpp, shell/tray.cpp): tied to the life of the process or of
//   its Qt application.
// - The line-scan routines picked once for the processor (logscan/claude_logs_bytes.cpp)
//   and the demo records' random generator (record/demo.cpp).
// - The platform seams below: each stands for a piece of the machine that code at any depth
//   reaches (the clock, the network, the serial ports, the radio, the keyring, the file
//   system), so the real one is a process-wide object and a test puts a fake in its place.
//
// The test seams, all named set_…_for_testing (reset_… where a reset needs more than null),
// each declared beside what it replaces:
//
//   set_clock_for_testing               platform_base/clock.h
//   set_http_client_for_testing         platform/http.h
//   set_serial_enumerator_for_testing   platform/serial_port.h
//   set_serial_port_factory_for_testing platform/serial_port.h
//   set_ble_central_for_testing         platform/ble_central.h
//   set_ble_available_for_testing       platform/ble_central.h
//   set_credential_store_for_testing    platform/credential_store.h
//   reset_credential_store_for_testing  platform/credential_store.h
//   set_before_replace_hook_for_testing platform_base/paths.h
//   use_byte_scans_for_testing          logscan/claude_logs_bytes.h
//
// LogScanner::before_open_for_testing (logscan/claude_logs.h) is a seam of one scanner
// object, not of the process.
//
// scripts/count-state.py lists every mutable variable of static storage and every test hook.
