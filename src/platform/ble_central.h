#pragma once

// The Bluetooth LE central the link talks to: a timed scan, a scoped connection by address,
// the connected device's services, its connection state and writes with response. One
// implementation on QtBluetooth; tests put a fake in its place.
//
// Every call blocks the calling thread while it runs that thread's Qt event loop, so the
// library's callbacks (and any other Qt work on the thread) keep being served. The calling
// thread must be a Qt thread (the main thread or a QThread) of a process with a
// QCoreApplication.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/stopped.h"

namespace tolvo {

// One device seen by a scan.
struct BleDevice {
  std::optional<std::string> name;  // as advertised; absent when the scan entry carries none
  std::string address;              // as the library renders it
};

struct BleCharacteristic {
  std::string uuid;
  std::vector<std::string> properties;  // the library's property names, in its order
};

struct BleService {
  std::string uuid;
  std::vector<BleCharacteristic> characteristics;
};

// A failure reported by the Bluetooth LE library (or the device), with its own text.
class BleError : public std::runtime_error, public TransportFailure {
 public:
  using std::runtime_error::runtime_error;
};

// A scan, connection attempt or pause ended early because the run was told to stop.
class BleInterrupted : public std::runtime_error, public Stopped {
 public:
  BleInterrupted() : std::runtime_error("interrupted") {}
};

// A connection to one device; closed when destroyed, whichever way its scope is left.
class BleConnection {
 public:
  virtual ~BleConnection() = default;
  // The device's services with their characteristics, as discovered when connecting.
  virtual std::vector<BleService> services() const = 0;
  // Whether the link to the device is still up.
  virtual bool is_connected() const = 0;
  // Writes `bytes` to the characteristic `char_uuid` with response; returns once the device
  // has acknowledged the write. Throws BleError.
  virtual void write(const std::string& char_uuid, const std::string& bytes) = 0;
};

class BleCentral {
 public:
  virtual ~BleCentral() = default;
  // Scans for `seconds` and returns the devices seen, in the order first seen. Throws BleError
  // when no scan can run (no adapter, adapter switched off) and BleInterrupted when
  // `interrupt` (may be null) is set meanwhile.
  virtual std::vector<BleDevice> scan(double seconds, const Event* interrupt) = 0;
  // Connects to `address` and discovers its services within `timeout` seconds. Throws
  // BleError on any failure (time-out, refusal, device gone) and BleInterrupted when
  // `interrupt` (may be null) is set meanwhile.
  virtual std::unique_ptr<BleConnection> connect(const std::string& address, double timeout,
                                                 const Event* interrupt) = 0;
};

// What a central keeps of the devices its scans saw, by address, for a connection to one of them
// (the library needs more than the address: its type, a platform identifier). Only the latest
// scan's devices: a daemon whose desk device is away scans every few seconds for days, in
// places full of advertisers, and whatever left the air is of no use to a connection.
template <class Info>
class LatestScan {
 public:
  // Forgets what earlier scans saw; `seen` is one scan's devices.
  void replace(std::vector<std::pair<std::string, Info>> seen) {
    devices_.clear();
    for (auto& [address, info] : seen) devices_[address] = std::move(info);
  }
  std::optional<Info> find(const std::string& address) const {
    auto it = devices_.find(address);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const { return devices_.size(); }

 private:
  std::map<std::string, Info> devices_;
};

// The process-wide central (QtBluetooth unless a test put another in place).
// Whether this build has Bluetooth LE at all: Qt's Windows backend needs MSVC, so a MinGW build
// goes without. Tests may pretend either way.
bool ble_built_in();
// Whether the program offers Bluetooth LE: what the build has, unless a test pretends.
bool ble_available();
void set_ble_available_for_testing(std::optional<bool> available);  // nullopt: what the build has
// Why the Bluetooth choice is missing, for the log and the settings window.
inline constexpr const char* BLE_UNAVAILABLE = "Bluetooth LE is not available in this build";

BleCentral& ble_central();
void set_ble_central_for_testing(BleCentral* central);  // nullptr restores QtBluetooth

}  // namespace tolvo
