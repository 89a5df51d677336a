#pragma once

// A Bluetooth LE central for tests: scripted scan results and connection outcomes, a log of
// every write, and drops that arrive through the event loop as the real library's do.

#include <QObject>
#include <functional>
#include <string>
#include <vector>

#include "platform/ble_central.h"

namespace tolvo::testing {

// Creates the process's QCoreApplication once (the link's waits run a Qt event loop).
void ensure_qt_app();

class FakeBleCentral;

class FakeBleConnection : public BleConnection {
 public:
  FakeBleConnection(FakeBleCentral& central, std::string address);
  ~FakeBleConnection() override;

  std::vector<BleService> services() const override;
  bool is_connected() const override { return connected_; }
  void write(const std::string& char_uuid, const std::string& bytes) override;

  const std::string& address() const { return address_; }
  // The device goes away. Like the library's own disconnect news, this is delivered by the
  // thread's event loop, so only a waiter that keeps that loop running ever sees it.
  void drop_via_event_loop();

 private:
  FakeBleCentral& central_;
  std::string address_;
  bool connected_ = true;
  QObject events_;  // owns the pending drop, so it dies with the connection
};

struct FakeWrite {
  std::string address;
  std::string char_uuid;
  std::string bytes;
};

class FakeBleCentral : public BleCentral {
 public:
  std::vector<BleDevice> scan(double seconds, const Event* interrupt) override;
  std::unique_ptr<BleConnection> connect(const std::string& address, double timeout,
                                         const Event* interrupt) override;

  // What scan number n (from 1) sees; nothing when unset. A stop set by then (the scan's
  // interrupt) cuts the scan short, as it does the real one; the same holds for on_connect.
  std::function<std::vector<BleDevice>(int n)> seen;
  // Called as connection attempt number n (from 1) starts; throwing fails the attempt.
  std::function<void(int n, const std::string& address)> on_connect;
  // Called with write number n (from 1, over all connections) before it is acknowledged;
  // throwing fails the write.
  std::function<void(FakeBleConnection& connection, int n)> on_write;
  // The services every connected device reports.
  std::vector<BleService> services;

  int scans = 0;
  int connects = 0;  // connection attempts, failed ones included
  int opened = 0;
  int closed = 0;
  std::vector<FakeWrite> writes;
};

}  // namespace tolvo::testing
