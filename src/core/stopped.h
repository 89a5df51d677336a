#pragma once

#include <exception>
#include <system_error>

namespace tolvo {

// What every exception that a stop of the program raises to cut a wait, a write or a request
// short has in common, whichever layer raised it. A tag rather than an exception of its own:
// such an exception also keeps the kind its callers already sort by (an HTTP request cut short
// is still an HttpError to a source), and one std::exception base stays unambiguous.
struct Stopped {
  virtual ~Stopped() = default;
};

// The same for the failures of a device transport (a serial port, a Bluetooth LE radio): what
// ends a connection, as against a failure of building the record.
struct TransportFailure {
  virtual ~TransportFailure() = default;
};

// A failure of a transport or of the operating system beneath it (a file, a socket, a port).
inline bool is_transport_failure(const std::exception& e) {
  return dynamic_cast<const TransportFailure*>(&e) || dynamic_cast<const std::system_error*>(&e);
}

}  // namespace tolvo
