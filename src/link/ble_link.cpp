#include "link/ble_link.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "core/log.h"
#include "platform/ble_wait.h"
#include "platform/http.h"
#include "record/mood.h"
#include "record/payload.h"
#include "settings/config.h"

namespace tolvo {
namespace {

std::atomic<double> g_time_scale{1.0};

std::mutex g_source_mutex;
std::function<std::string()> g_record_source;

double scaled(double seconds) {
  return seconds * g_time_scale.load();
}

const std::string kDelay = std::to_string(RECONNECT_DELAY);

// The name a record tells the device to advertise, so that only a delivered rename is
// committed. A record without one (or one that cannot be read) commits whatever is pending.
std::optional<std::string> delivered_name(const std::string& record) {
  Json parsed = Json::parse(record, nullptr, false);
  const Json* nm = member(parsed, "nm");
  if (nm && nm->is_string()) return nm->get<std::string>();
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

// One run of the link: its events, its wake-wait thread and its cycle state.
class BleRun {
 public:
  BleRun(bool demo_mode, const std::optional<std::string>& token, Event* stop_event,
         Event* wake_event, Event* reload_event)
      : demo_mode_(demo_mode),
        token_(token),
        stop_(stop_event),
        wake_(wake_event),
        reload_(reload_event) {
    pool_.setMaxThreadCount(1);
  }

  void run() {
    try {
      cycles();
    } catch (const BleInterrupted&) {
      // A stop cut a scan, connection attempt or pause short; the connection, if any, has
      // been closed on the way out.
    }
  }

 private:
  bool _should_stop() const { return (stop_ && stop_->is_set()) || (reload_ && reload_->is_set()); }

  // One tick of the inter-poll wait; true when the wake event fired (it is cleared then).
  bool _wait_or_wake(double timeout) {
    if (!wake_) {
      sleep_on_loop(scaled(timeout), nullptr);
      return false;
    }
    if (!wait_on_pool(pool_, *wake_, scaled(timeout))) return false;
    wake_->clear();
    return true;
  }

  // The pause before another attempt. A stop ends it early; the cycle head then returns.
  void pause() { sleep_on_loop(scaled(RECONNECT_DELAY), stop_); }

  void cycles() {
    int fail_count = 0;
    while (true) {
      if (_should_stop()) return;
      const std::string target = configured_device_name();
      const bool probe_default = fail_count >= BLE_FALLBACK_AFTER && target != DEVICE_NAME;
      const std::string name = probe_default ? DEVICE_NAME : target;
      if (probe_default) {
        log("Can't reach '" + target + "' after " + std::to_string(fail_count) +
            " tries — probing default name '" + DEVICE_NAME + "'");
      }
      set_status("warn", "BLE — scanning for '" + name + "'…");
      std::optional<BleDevice> device = find_device(name, stop_);
      if (!device) {
        fail_count = probe_default ? 0 : fail_count + 1;
        log("'" + name + "' not found, retrying in " + kDelay + "s...");
        set_status("warn", "BLE — '" + name + "' not found, retrying in " + kDelay + "s");
        pause();
        continue;
      }

      try {
        connected_period(*device, probe_default, fail_count);
      } catch (const BleInterrupted&) {
        throw;
      } catch (const std::exception& e) {
        log(std::string("BLE error: ") + e.what());
        set_status("err", std::string("BLE error: ") + e.what());
        fail_count = probe_default ? 0 : fail_count + 1;
      }

      if (_should_stop()) return;
      log("Disconnected, reconnecting in " + kDelay + "s...");
      set_status("warn", "BLE — disconnected, reconnecting in " + kDelay + "s");
      pause();
    }
  }

  // From the connection attempt to the end of the connection, which closes on every way out.
  void connected_period(const BleDevice& device, bool probe_default, int& fail_count) {
    std::unique_ptr<BleConnection> client =
        ble_central().connect(device.address, scaled(BLE_CONNECT_TIMEOUT), stop_);
    log("Connected to " + device.address);
    set_status("ok", "BLE — connected to " + device.address);
    if (probe_default) _adopt_device_name(DEVICE_NAME);
    fail_count = 0;
    for (const BleService& service : client->services()) {
      log("  Service: " + service.uuid);
      for (const BleCharacteristic& c : service.characteristics) {
        log("    Char: " + c.uuid + " props=" + joined(c.properties));
      }
    }

    while (client->is_connected()) {
      if (!send_step(*client)) return;
      const long long interval =
          std::max<long long>(SHORTEST_INTERVAL, to_int(load_config()["poll_interval"]));
      long long waited = 0;
      while (waited < interval && !_should_stop()) {
        const bool woke = _wait_or_wake(TICK);
        waited += TICK;
        if (woke) {
          log("Wake — pushing payload now");
          break;
        }
        if (!client->is_connected()) {
          log("BLE link dropped — exiting poll loop to reconnect");
          break;
        }
      }
      if (_should_stop()) return;
    }
  }

  // Builds and sends one record; false when the connection has to end.
  bool send_step(BleConnection& client) {
    try {
      const std::string record = next_record();
      log("Sending: " + record);
      _ble_write(client, record);
      log("Sent OK");
      _commit_pending_rename(delivered_name(record));
      return true;
    } catch (const HttpError& e) {
      log(std::string("API error: ") + e.what());
      return true;
    } catch (const BleInterrupted&) {
      throw;
    } catch (const std::exception& e) {
      log(std::string("Write error: ") + e.what());
      return false;
    }
  }

  std::string next_record() {
    std::function<std::string()> source;
    {
      std::lock_guard<std::mutex> lock(g_source_mutex);
      source = g_record_source;
    }
    if (source) return source();
    return demo_mode_ ? demo_payload() : build_payload(token_);
  }

  const bool demo_mode_;
  const std::optional<std::string> token_;
  Event* const stop_;
  Event* const wake_;
  Event* const reload_;
  // The wake wait blocks a thread of its own, never the event loop the library needs.
  QThreadPool pool_;
};

}  // namespace

std::optional<BleDevice> find_device(const std::optional<std::string>& name,
                                     const Event* interrupt) {
  const std::string wanted = name ? *name : configured_device_name();
  log("Scanning for '" + wanted + "'...");
  for (BleDevice& device : ble_central().scan(scaled(BLE_SCAN_TIME), interrupt)) {
    if (device.name && !device.name->empty() && *device.name == wanted) {
      log("Found: " + *device.name + " [" + device.address + "]");
      return std::move(device);
    }
  }
  return std::nullopt;
}

void _ble_write(BleConnection& client, const std::string& payload) {
  const std::string data = payload + "\n";
  for (std::size_t at = 0; at < data.size(); at += _BLE_CHUNK) {
    client.write(RX_CHAR_UUID, data.substr(at, _BLE_CHUNK));
  }
}

void run_ble(bool demo_mode, const std::optional<std::string>& token, Event* stop_event,
             Event* wake_event, Event* reload_event) {
  if (!QCoreApplication::instance()) {
    throw std::runtime_error("Bluetooth LE link needs a Qt application object");
  }
  BleRun run(demo_mode, token, stop_event, wake_event, reload_event);
  run.run();
}

void _set_ble_time_scale_for_testing(double scale) {
  g_time_scale = scale;
}

void _set_ble_record_source_for_testing(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(g_source_mutex);
  g_record_source = std::move(source);
}

}  // namespace tolvo
