/*
 * Plays scripted scans, connections and writes, calling the test's hooks and counting what
 * happens. Connections keep a reference to their central and report back into it, so the central
 * must outlive them.
 */
#include "fake_ble.h"

#include <QCoreApplication>
#include <QTimer>

namespace tolvo::testing {

void ensure_qt_app() {
  if (QCoreApplication::instance()) return;
  // QCoreApplication keeps references to argc and argv, so they are static to last as long as it
  // does.
  static int argc = 1;
  static char arg0[] = "tolvo-test";
  static char* argv[] = {arg0, nullptr};
  // Lives for the whole test program, like the daemon's own.
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
}

FakeBleConnection::FakeBleConnection(FakeBleCentral& central, std::string address)
    : central_(central), address_(std::move(address)) {
  ++central_.opened;
}

FakeBleConnection::~FakeBleConnection() {
  ++central_.closed;
}

std::vector<BleService> FakeBleConnection::services() const {
  return central_.services;
}

void FakeBleConnection::write(const std::string& char_uuid, const std::string& bytes) {
  if (!connected_) throw BleError("Not connected to " + address_);
  const int n = static_cast<int>(central_.writes.size()) + 1;
  // Runs before the write is logged. If the hook throws on write 3, nothing is recorded and the
  // next attempt is number 3 again.
  if (central_.on_write) central_.on_write(*this, n);
  central_.writes.push_back({address_, char_uuid, bytes});
}

void FakeBleConnection::drop_via_event_loop() {
  QTimer::singleShot(0, &events_, [this] { connected_ = false; });
}

// Like the real central, a stop set while a scan or connection attempt runs cuts it short.
std::vector<BleDevice> FakeBleCentral::scan(double, const Event* interrupt) {
  ++scans;
  std::vector<BleDevice> found = seen ? seen(scans) : std::vector<BleDevice>{};
  if (interrupt && interrupt->is_set()) throw BleInterrupted();
  return found;
}

std::unique_ptr<BleConnection> FakeBleCentral::connect(const std::string& address, double,
                                                       const Event* interrupt) {
  ++connects;
  // The attempt is already counted here, but a throw leaves no connection, so opened stays as it
  // was.
  if (on_connect) on_connect(connects, address);
  if (interrupt && interrupt->is_set()) throw BleInterrupted();
  return std::make_unique<FakeBleConnection>(*this, address);
}

}  // namespace tolvo::testing
