/*
 * Runs the Bluetooth LE side of the poll loop: scan by name, connect, write records in slices,
 * wait in ticks, notice a drop. The loop calls find, then open, and the device found and the
 * connection pass between them as members. A failure count and a probe flag, shared by the scan
 * and the error handling, decide which name the next cycle scans for. Failures while opening or
 * waiting become ConnectionLost, while those of a write go to the loop as they are.
 */
#include "link/ble_link.h"

#include <QCoreApplication>
#include <stdexcept>

#include "core/app.h"
#include "core/log.h"
#include "core/stopped.h"
#include "platform/ble_wait.h"

namespace tolvo {
namespace {

constexpr std::size_t BLE_CHUNK = 240;

const std::string DELAY_TEXT = std::to_string(RECONNECT_DELAY);

std::string joined(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

// Sends one record: its text and a line feed, in slices of BLE_CHUNK bytes written with response
// to RX_CHAR_UUID, each acknowledged before the next.
void write_in_slices(BleConnection& client, const std::string& payload) {
  const std::string data = payload + "\n";
  // A record of 500 bytes makes 501 with the line feed and goes out as 240, 240 and 21. An empty
  // record still sends one slice, the line feed alone.
  for (std::size_t at = 0; at < data.size(); at += BLE_CHUNK) {
    client.write(RX_CHAR_UUID, data.substr(at, BLE_CHUNK));
  }
}

}  // namespace

std::optional<BleDevice> find_device(const std::string& name, const Event* interrupt,
                                     double time_scale) {
  log("Scanning for '" + name + "'...");
  for (BleDevice& device : ble_central().scan(BLE_SCAN_TIME * time_scale, interrupt)) {
    // Since empty device names are skipped, an empty `name` matches nothing.
    if (device.name && !device.name->empty() && *device.name == name) {
      log("Found: " + *device.name + " [" + device.address + "]");
      return std::move(device);
    }
  }
  return std::nullopt;
}

// With the last value of the rule true, a failed write ends the connection whether or not it
// counts as a transport failure.
BleLink::BleLink(BleNames names, LinkEvents events, BleOptions options)
    : Link(SendStepRule{"Write error: ", "Write error: ", true}),
      names_(std::move(names)),
      events_(events),
      options_(options) {
  if (!QCoreApplication::instance()) {
    throw std::runtime_error("Bluetooth LE link needs a Qt application object");
  }
  pool_.setMaxThreadCount(1);
}

BleLink::~BleLink() = default;

bool BleLink::find() {
  const std::string target = names_.configured();
  // With a limit of 3, three failed cycles bring the count to 3 and the fourth scans for
  // DEVICE_NAME. The flag holds until the next call, so later steps know which name this cycle
  // used.
  probe_default_ = fail_count_ >= BLE_FALLBACK_AFTER && target != DEVICE_NAME;
  const std::string name = probe_default_ ? DEVICE_NAME : target;
  if (probe_default_) {
    log("Can't reach '" + target + "' after " + std::to_string(fail_count_) +
        " tries — probing default name '" + DEVICE_NAME + "'");
  }
  set_status("warn", "BLE — scanning for '" + name + "'…");
  try {
    device_ = find_device(name, events_.stop, options_.time_scale);
  } catch (const BleError& e) {
    // No scan can run (adapter missing or switched off): the error leaves the link and the run
    // is tried again later, but until then the window must not claim that it is scanning.
    set_status("err", std::string("BLE error: ") + e.what());
    // The loop calls this outside its ConnectionLost handler, so the error ends the loop; the
    // failure count stays as it was.
    throw;
  }
  if (!device_) {
    // A failed probe starts the count again, giving the configured name another full round before
    // the next probe.
    fail_count_ = probe_default_ ? 0 : fail_count_ + 1;
    log("'" + name + "' not found, retrying in " + DELAY_TEXT + "s...");
    set_status("warn", "BLE — '" + name + "' not found, retrying in " + DELAY_TEXT + "s");
    return false;
  }
  return true;
}

// A stop has to be caught first: turned into ConnectionLost, it would make the loop pause and
// reconnect instead of ending.
template <typename Step>
auto BleLink::reported(Step step) {
  try {
    return step();
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& e) {
    log(std::string("BLE error: ") + e.what());
    set_status("err", std::string("BLE error: ") + e.what());
    fail_count_ = probe_default_ ? 0 : fail_count_ + 1;
    throw ConnectionLost(e.what());
  }
}

void BleLink::open() {
  reported([this] { connect(); });
}

void BleLink::connect() {
  // Needs a find() that returned true, since device_ is used unchecked.
  client_ = ble_central().connect(device_->address, scaled(BLE_CONNECT_TIMEOUT), events_.stop);
  log("Connected to " + device_->address);
  set_status("ok", "BLE — connected to " + device_->address);
  // The name is kept only now that a connection stands; a device merely seen in the scan is not
  // enough.
  if (probe_default_) names_.adopt(DEVICE_NAME);
  fail_count_ = 0;
  for (const BleService& service : client_->services()) {
    log("  Service: " + service.uuid);
    for (const BleCharacteristic& c : service.characteristics) {
      log("    Char: " + c.uuid + " props=" + joined(c.properties));
    }
  }
}

bool BleLink::connected() const {
  return client_ && client_->is_connected();
}

// Not wrapped in reported(): the loop logs a failure under the send step rule, and the failure
// count is untouched. The connection must be open.
void BleLink::send(const std::string& record) {
  write_in_slices(*client_, record);
  log("Sent OK");
}

bool BleLink::wait_tick() {
  return reported([this] { return wait_for_wake(); });
}

bool BleLink::wait_for_wake() {
  if (!events_.wake) {
    // No wake event to watch, and the sleep takes no stop either: the loop checks for one after
    // the tick.
    sleep_on_loop(scaled(TICK), nullptr);
    return false;
  }
  if (!wait_on_pool(pool_, *events_.wake, scaled(TICK))) return false;
  // Left set, the event would end each following wait at once.
  events_.wake->clear();
  return true;
}

bool BleLink::still_up() {
  return reported([this] {
    if (client_->is_connected()) return true;
    log("BLE link dropped — exiting poll loop to reconnect");
    // A drop seen here is no exception, so it does not add to the failure count.
    return false;
  });
}

void BleLink::close() {
  client_.reset();
}

void BleLink::pause() {
  sleep_on_loop(scaled(RECONNECT_DELAY), events_.stop);
}

void BleLink::reconnecting() {
  log("Disconnected, reconnecting in " + DELAY_TEXT + "s...");
  set_status("warn", "BLE — disconnected, reconnecting in " + DELAY_TEXT + "s");
}

}  // namespace tolvo
