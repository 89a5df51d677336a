/*
 * Runs scans, connections and acknowledged writes over QtBluetooth and turns its signals into
 * blocking calls. Each operation follows one pattern: connect handlers that record the outcome and
 * end a LoopWait, start the library call, run the event loop, then turn the outcome into a return
 * or an exception. A scan leaves its device records in the central, and a later connection looks
 * its address up there. The connection discovers every service before it is handed out, and writes
 * then search those kept service objects. Qt objects belong to the thread that made them, so a
 * connection is used and destroyed on the thread that opened it.
 */
#include "platform/ble_central.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothUuid>
#include <QElapsedTimer>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QMetaEnum>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/ble_wait.h"

namespace tolvo {
namespace {

// How long closing a connection waits for the library to confirm the disconnect.
constexpr double CLOSE_WAIT = 3.0;
// How long one write with response waits for the device's acknowledgement. Without a limit of
// our own, a device that stops answering holds the link for as long as the platform lets the
// call hang (on BlueZ, until the D-Bus call gives up after 25 s, reported as a rejected write).
constexpr double WRITE_TIMEOUT = 10.0;

std::string text(const QString& s) {
  return s.toStdString();
}

std::string uuid_text(const QBluetoothUuid& uuid) {
  return text(uuid.toString(QUuid::WithoutBraces));
}

// macOS hides device addresses and hands out a per-host identifier instead.
std::string address_of(const QBluetoothDeviceInfo& info) {
  if (!info.address().isNull()) return text(info.address().toString());
  return uuid_text(info.deviceUuid());
}

std::vector<std::string> property_names(QLowEnergyCharacteristic::PropertyTypes props) {
  // The table's order is the order of the result: a characteristic with Notify and Read set gives
  // {"Read", "Notify"}.
  static const std::pair<QLowEnergyCharacteristic::PropertyType, const char*> PROPERTY_NAMES[] = {
      {QLowEnergyCharacteristic::Broadcasting, "Broadcasting"},
      {QLowEnergyCharacteristic::Read, "Read"},
      {QLowEnergyCharacteristic::WriteNoResponse, "WriteNoResponse"},
      {QLowEnergyCharacteristic::Write, "Write"},
      {QLowEnergyCharacteristic::Notify, "Notify"},
      {QLowEnergyCharacteristic::Indicate, "Indicate"},
      {QLowEnergyCharacteristic::WriteSigned, "WriteSigned"},
      {QLowEnergyCharacteristic::ExtendedProperty, "ExtendedProperty"},
  };
  std::vector<std::string> out;
  for (const auto& [flag, name] : PROPERTY_NAMES) {
    if (props.testFlag(flag)) out.push_back(name);
  }
  return out;
}

template <typename E>
std::string enum_name(E value) {
  // valueToKey returns null for a value the enum does not declare; the message then carries the
  // bare number.
  const char* key = QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value));
  return key ? key : std::to_string(static_cast<int>(value));
}

// Owns the controller and the service objects of one link. A constructed object has every service
// discovered; a constructor that fails leaves nothing connected behind.
class QtBleConnection : public BleConnection {
 public:
  QtBleConnection(const QBluetoothDeviceInfo& info, double timeout, const Event* interrupt)
      : address_(address_of(info)), controller_(QLowEnergyController::createCentral(info)) {
    // The deadline covers the connection and the discovery of every service, as one attempt.
    QElapsedTimer clock;
    clock.start();
    const qint64 limit_ms = static_cast<qint64>(timeout * 1000.0);
    auto remaining = [&] {
      // Clamped at zero because LoopWait::run takes a negative limit as no limit at all. With a
      // timeout of 10 s, 3250 ms elapsed leaves 6.75 s; 10400 ms elapsed gives 0, not -0.4, so the
      // next step times out instead of waiting forever.
      return std::max<double>(0.0, static_cast<double>(limit_ms - clock.elapsed()) / 1000.0);
    };
    try {
      await_controller([&] { controller_->connectToDevice(); }, remaining(), interrupt,
                       [&] { return controller_->state() == QLowEnergyController::ConnectedState; },
                       &QLowEnergyController::connected);
      await_controller(
          [&] { controller_->discoverServices(); }, remaining(), interrupt,
          [&] { return controller_->state() == QLowEnergyController::DiscoveredState; },
          &QLowEnergyController::discoveryFinished);
      // Services are discovered one after another, each with only what is left of the shared
      // limit.
      for (const QBluetoothUuid& uuid : controller_->services()) {
        discover_service(uuid, remaining(), interrupt);
      }
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the disconnect has
      // to happen here.
      close();
      throw;
    }
  }

  ~QtBleConnection() override { close(); }

  std::vector<BleService> services() const override { return services_; }

  bool is_connected() const override {
    // Discovery happens over an open link, so its two states count as connected; connecting and
    // closing do not.
    switch (controller_->state()) {
      case QLowEnergyController::ConnectedState:
      case QLowEnergyController::DiscoveringState:
      case QLowEnergyController::DiscoveredState:
        return true;
      default:
        return false;
    }
  }

  void write(const std::string& char_uuid, const std::string& bytes) override {
    const QBluetoothUuid wanted(QString::fromStdString(char_uuid));
    QLowEnergyService* service = nullptr;
    QLowEnergyCharacteristic characteristic;
    // The UUID is looked up in discovery order and the first service that has it wins, so a UUID
    // present in two services always goes to the earlier one.
    for (const auto& s : service_objects_) {
      characteristic = s->characteristic(wanted);
      if (characteristic.isValid()) {
        service = s.get();
        break;
      }
    }
    if (!service) throw BleError("Characteristic " + char_uuid + " was not found");
    if (!is_connected()) throw BleError("Not connected to " + address_);

    // The handlers refer to these locals, so they are declared before the scope object: locals are
    // destroyed in reverse, and the handlers are gone before what they write to.
    LoopWait wait;
    std::string error;
    bool acknowledged = false;
    QObject scope;  // its end disconnects the handlers below
    QObject::connect(service, &QLowEnergyService::characteristicWritten, &scope,
                     [&](const QLowEnergyCharacteristic& c, const QByteArray&) {
                       // The signal covers the whole service, so an acknowledgement for another
                       // characteristic must not end this wait.
                       if (c.uuid() != wanted) return;
                       acknowledged = true;
                       wait.done();
                     });
    QObject::connect(service, &QLowEnergyService::errorOccurred, &scope,
                     [&](QLowEnergyService::ServiceError e) {
                       error = "GATT write failed: " + enum_name(e);
                       wait.done();
                     });
    watch_link(scope, wait, error);
    // The byte count is passed along, so zero bytes inside the data are kept. Only the mode with
    // response makes the library emit characteristicWritten, which the wait depends on.
    service->writeCharacteristic(characteristic, QByteArray(bytes.data(), bytes.size()),
                                 QLowEnergyService::WriteWithResponse);
    const LoopWait::End end = wait.run(WRITE_TIMEOUT, nullptr);
    // An error also ends the wait through done(), so run() reports Done for it; the text, not the
    // end value, tells failure from success.
    if (!error.empty()) throw BleError(error);
    if (end == LoopWait::End::TimedOut) throw BleError("Timed out writing to " + address_);
    // The loop also ends when the application is told to exit (an interrupt): the write was
    // then never acknowledged, and must not count as delivered.
    if (!acknowledged) throw BleInterrupted();
  }

 private:
  // A drop or a controller error ends whatever the connection is waiting for.
  void watch_link(QObject& scope, LoopWait& wait, std::string& error) {
    // The handlers stay connected after this method returns, until the caller's scope object goes.
    // The first message is kept, so a disconnect that follows an error does not hide its cause.
    QObject::connect(controller_.get(), &QLowEnergyController::errorOccurred, &scope,
                     [&, this](QLowEnergyController::Error) {
                       if (error.empty()) error = text(controller_->errorString());
                       wait.done();
                     });
    QObject::connect(controller_.get(), &QLowEnergyController::disconnected, &scope, [&, this] {
      if (error.empty()) error = "Disconnected from " + address_;
      wait.done();
    });
  }

  template <typename Start, typename Reached, typename Signal>
  void await_controller(Start start, double seconds, const Event* interrupt, Reached reached,
                        Signal signal) {
    // An error raised before the handlers exist sends no further signal, so it is picked up from
    // the controller's state.
    if (controller_->error() != QLowEnergyController::NoError) {
      throw BleError(text(controller_->errorString()));
    }
    LoopWait wait;
    std::string error;
    QObject scope;
    QObject::connect(controller_.get(), signal, &scope, [&] { wait.done(); });
    watch_link(scope, wait, error);
    start();
    // The step may complete inside start(). Handlers are connected beforehand so no signal is
    // missed, and the state is checked as well; done() before run() makes run() return at once.
    if (error.empty() && reached()) wait.done();
    LoopWait::End end = wait.run(seconds, interrupt);
    if (end == LoopWait::End::Interrupted) throw BleInterrupted();
    if (end == LoopWait::End::TimedOut) throw BleError("Timed out connecting to " + address_);
    if (!error.empty()) throw BleError(error);
  }

  void discover_service(const QBluetoothUuid& uuid, double seconds, const Event* interrupt) {
    // Created without a parent, so the unique_ptr is the sole owner and a failed discovery deletes
    // the service on the way out.
    std::unique_ptr<QLowEnergyService> service(controller_->createServiceObject(uuid));
    if (!service) throw BleError("Service " + uuid_text(uuid) + " is not available");
    LoopWait wait;
    std::string error;
    QObject scope;
    QObject::connect(service.get(), &QLowEnergyService::stateChanged, &scope,
                     [&](QLowEnergyService::ServiceState state) {
                       // The state also changes when discovery begins; only the final state ends
                       // the wait.
                       if (state == QLowEnergyService::RemoteServiceDiscovered) wait.done();
                     });
    QObject::connect(service.get(), &QLowEnergyService::errorOccurred, &scope,
                     [&](QLowEnergyService::ServiceError e) {
                       error = "Service discovery failed: " + enum_name(e);
                       wait.done();
                     });
    watch_link(scope, wait, error);
    // Values are never read, so they are not fetched.
    service->discoverDetails(QLowEnergyService::SkipValueDiscovery);
    if (service->state() == QLowEnergyService::RemoteServiceDiscovered) wait.done();
    LoopWait::End end = wait.run(seconds, interrupt);
    if (end == LoopWait::End::Interrupted) throw BleInterrupted();
    if (end == LoopWait::End::TimedOut) throw BleError("Timed out connecting to " + address_);
    if (!error.empty()) throw BleError(error);

    // A plain copy of UUIDs and property names, so services() can answer without touching the
    // library's objects. Both lists grow only after a successful discovery and keep the same
    // order.
    BleService listed{uuid_text(uuid), {}};
    for (const QLowEnergyCharacteristic& c : service->characteristics()) {
      listed.characteristics.push_back({uuid_text(c.uuid()), property_names(c.properties())});
    }
    services_.push_back(std::move(listed));
    service_objects_.push_back(std::move(service));
  }

  void close() noexcept {
    // Service objects go before the controller they were created from.
    service_objects_.clear();
    if (!controller_) return;
    // An unconnected controller has no disconnect left to announce, and waiting for one would use
    // up the whole CLOSE_WAIT.
    if (controller_->state() != QLowEnergyController::UnconnectedState) {
      LoopWait wait;
      QObject scope;
      QObject::connect(controller_.get(), &QLowEnergyController::disconnected, &scope,
                       [&] { wait.done(); });
      controller_->disconnectFromDevice();
      if (controller_->state() == QLowEnergyController::UnconnectedState) wait.done();
      // The result is ignored: confirmed or not, the controller is destroyed next.
      wait.run(CLOSE_WAIT, nullptr);
    }
    controller_.reset();
  }

  std::string address_;
  std::unique_ptr<QLowEnergyController> controller_;
  std::vector<std::unique_ptr<QLowEnergyService>> service_objects_;
  std::vector<BleService> services_;
};

class QtBleCentral : public BleCentral {
 public:
  std::vector<BleDevice> scan(double seconds, const Event* interrupt) override {
    LoopWait wait;
    std::string error;
    // Declared last so it goes first: nothing it emits while going can reach the two above.
    QBluetoothDeviceDiscoveryAgent agent;
    agent.setLowEnergyDiscoveryTimeout(0);  // the wait below decides when the scan ends
    QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, &agent,
                     [&](QBluetoothDeviceDiscoveryAgent::Error) {
                       error = text(agent.errorString());
                       wait.done();
                     });
    QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::finished, &agent,
                     [&] { wait.done(); });
    // Without an adapter the agent fails inside start(), before the loop ever runs.
    agent.start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    if (agent.error() != QBluetoothDeviceDiscoveryAgent::NoError) {
      throw BleError(text(agent.errorString()));
    }
    // Running out of time is the normal end of a scan, so TimedOut is not treated as a failure
    // here.
    LoopWait::End end = wait.run(seconds, interrupt);
    if (agent.isActive()) agent.stop();
    if (end == LoopWait::End::Interrupted) throw BleInterrupted();
    if (!error.empty()) throw BleError(error);

    std::vector<BleDevice> seen;
    std::vector<std::pair<std::string, QBluetoothDeviceInfo>> infos;
    for (const QBluetoothDeviceInfo& info : agent.discoveredDevices()) {
      // A flag test, not a comparison: devices that offer both classic Bluetooth and Low Energy
      // pass, classic-only ones are dropped.
      if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) {
        continue;
      }
      BleDevice device{std::nullopt, address_of(info)};
      if (!info.name().isEmpty()) device.name = text(info.name());
      // The address is copied here before the next line moves the device away; the other order
      // could store an emptied key.
      infos.emplace_back(device.address, info);
      seen.push_back(std::move(device));
    }
    // Reached only by a scan that succeeded, so an interrupted or failed one leaves the previous
    // devices available to connect().
    std::lock_guard<std::mutex> lock(mutex_);
    last_seen_.replace(std::move(infos));
    return seen;
  }

  std::unique_ptr<BleConnection> connect(const std::string& address, double timeout,
                                         const Event* interrupt) override {
    QBluetoothDeviceInfo info;
    {
      // The record is copied out and the lock released before connecting, which runs the event
      // loop for up to the timeout; a scan started meanwhile can still store its result.
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::optional<QBluetoothDeviceInfo> seen = last_seen_.find(address)) info = *seen;
    }
    if (!info.isValid()) {
      // An address the latest scan did not see is tried with a record built from the address
      // alone, marked as Low Energy.
      info = QBluetoothDeviceInfo(QBluetoothAddress(QString::fromStdString(address)), QString(), 0);
      info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    }
    return std::make_unique<QtBleConnection>(info, timeout, interrupt);
  }

 private:
  std::mutex mutex_;
  // What the library needs to connect (address type, platform identifier) comes from the scan.
  LatestScan<QBluetoothDeviceInfo> last_seen_;
};

// Not owned: whoever sets a fake keeps it alive while it is in use.
std::atomic<BleCentral*> g_test_central{nullptr};

}  // namespace

bool ble_built_in() {
  return true;
}

BleCentral& ble_central() {
  if (BleCentral* c = g_test_central.load()) return *c;
  // Built on the first call that finds no fake in place, and then kept for the life of the
  // process.
  static QtBleCentral central;
  return central;
}

void set_ble_central_for_testing(BleCentral* central) {
  g_test_central = central;
}

}  // namespace tolvo
