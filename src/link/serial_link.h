#pragma once

#include <memory>
#include <optional>
#include <string>

#include "link/link.h"
#include "platform/serial_port.h"

namespace tolvo {

inline constexpr std::size_t SERIAL_CHUNK = 48;           // bytes per write
inline constexpr double SERIAL_INTER_CHUNK_DELAY = 0.02;  // seconds after each chunk

// The device path of the desk device's port: first a port with Espressif's USB identifiers,
// else one whose description or manufacturer names it; absent when none is attached.
std::optional<std::string> find_serial_port();

// The USB serial link: a fixed port path, or "auto" to look for the board before each
// connection. Port errors end a connection; the owner's loop reconnects. A failed send step
// ends the connection only when the port or the operating system failed.
class SerialLink : public Link {
 public:
  SerialLink(std::string port_or_auto, int baud, LinkEvents events);
  ~SerialLink() override;

  bool find() override;
  void open() override;
  bool connected() const override;
  void send(const std::string& record) override;
  bool wait_tick() override;
  bool still_up() override;
  void close() override;
  void pause() override;
  void reconnecting() override;

 private:
  // A pause that a stop or reload cuts short, so the link never holds up shutting down.
  void wait_unless_stopped(double seconds);

  const std::string port_or_auto_;
  const int baud_;
  const LinkEvents events_;
  std::string port_path_;  // of the device found last
  std::unique_ptr<SerialPort> port_;
};

}  // namespace tolvo
