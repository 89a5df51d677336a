#pragma once
// What the Qt serial port (serial_port_qt.cpp) does its own way on each system:
// serial_port_posix.cpp, serial_port_win.cpp. Included by those files only.

#include <functional>
#include <optional>
#include <string>

#include "platform/serial_port.h"

class QSerialPort;
class QSerialPortInfo;

namespace tolvo::detail {

// De-asserts DTR and RTS of the open `port` in one call, where the system has one; nothing
// where it has not. FAILED sets `error`.
std::optional<ModemLines::Result> clear_both_lines(QSerialPort& port, std::string& error);

// Whether the port call that just failed was refused by a driver that does not support it
// (which QtSerialPort passes on as an unknown error). Read before any other call.
bool last_call_unsupported();

// After QtSerialPort has handed everything to the driver: waits until the driver has sent it
// as well, calling `wait_slice` for how many milliseconds to wait at most before it looks
// again (it throws to end the wait). Throws SerialError when the drain fails.
void drain_output(QSerialPort& port, const std::function<int()>& wait_slice);

// The name of the port as users name it and as it is opened.
std::string device_name(const QSerialPortInfo& info);

}  // namespace tolvo::detail
