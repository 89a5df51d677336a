#pragma once

#include <QThreadPool>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/link.h"
#include "platform/ble_central.h"

namespace tolvo {

// GATT service of the desk device (the link neither scans nor filters by it).
inline constexpr const char* SERVICE_UUID = "4c41555a-4465-7669-6365-000000000001";
// The characteristic the records are written to.
inline constexpr const char* RX_CHAR_UUID = "4c41555a-4465-7669-6365-000000000002";
// Failed cycles in a row under the configured name before one cycle probes the factory name.
inline constexpr int BLE_FALLBACK_AFTER = 3;
inline constexpr double BLE_SCAN_TIME = 10.0;
inline constexpr double BLE_CONNECT_TIMEOUT = 15.0;

// Scans for BLE_SCAN_TIME seconds and returns the first device seen whose advertised name is
// exactly `name` (case counts; nameless entries never match), or nothing. Scan failures (no
// adapter) reach the caller.
// `time_scale` multiplies the scan time (tests run the real waits faster).
std::optional<BleDevice> find_device(const std::string& name, const Event* interrupt = nullptr,
                                     double time_scale = 1.0);

// The device name as its owner keeps it; the link itself reads no settings.
struct BleNames {
  // The name to scan for, asked at the start of every cycle.
  std::function<std::string()> configured;
  // The device answered to DEVICE_NAME after the configured name failed: keep that name.
  std::function<void(const std::string& name)> adopt;
};

// How a Bluetooth LE link runs.
struct BleOptions {
  // Every real-time wait of the link (scan, connect time-out, ticks, pauses) is multiplied by
  // this; ticks still count as TICK seconds each. Tests run the link faster with it.
  double time_scale = 1.0;
};

// The Bluetooth LE link. Its waits run the calling thread's event loop (a Qt thread of a
// process with a QCoreApplication), which the library needs. After BLE_FALLBACK_AFTER failed
// cycles under the configured name, one cycle scans for DEVICE_NAME instead.
class BleLink : public Link {
 public:
  // Throws when the process has no Qt application object.
  BleLink(BleNames names, LinkEvents events, BleOptions options = {});
  ~BleLink() override;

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
  // Runs `step` of the connected period; any failure but a stop is reported as a BLE error and
  // ends the connection.
  template <typename Step>
  auto reported(Step step);
  void connect();
  bool wait_for_wake();
  double scaled(double seconds) const { return seconds * options_.time_scale; }

  const BleNames names_;
  const LinkEvents events_;
  const BleOptions options_;
  int fail_count_ = 0;
  bool probe_default_ = false;  // this cycle scans for DEVICE_NAME in place of the configured one
  std::optional<BleDevice> device_;
  std::unique_ptr<BleConnection> client_;
  // The wake wait blocks a thread of its own, never the event loop the library needs.
  QThreadPool pool_;
};

}  // namespace tolvo
