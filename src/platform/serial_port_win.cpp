#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <QSerialPort>
#include <QSerialPortInfo>

#include "platform/serial_port_internal.h"

namespace tolvo::detail {

// Each line has a call of its own here.
std::optional<ModemLines::Result> clear_both_lines(QSerialPort&, std::string&) {
  return std::nullopt;
}

// Windows drivers of ports without modem lines answer ERROR_NOT_SUPPORTED.
bool last_call_unsupported() {
  return GetLastError() == ERROR_NOT_SUPPORTED;
}

// Nothing more to wait for here: the wait for QtSerialPort's writes is the whole drain.
void drain_output(QSerialPort&, const std::function<int()>&) {}

std::string device_name(const QSerialPortInfo& info) {
  return info.portName().toStdString();  // "COM3", as users name it
}

}  // namespace tolvo::detail
