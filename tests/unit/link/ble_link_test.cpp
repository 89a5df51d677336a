/*
 * Runs the Bluetooth link loop run_ble against a fake central and checks what it logs, which
 * status it shows and which names it saves. A test scripts the fake through callbacks: seen gives
 * the result of the nth scan, on_connect may refuse a connection, and on_write is told of the
 * writes. The same callbacks, or timers they start, set the stop, wake and reload events, because
 * the test gets control back only when run_ble ends. Status, log queue and the central in use are
 * global, so SetUp resets them before each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <functional>
#include <stdexcept>

#include "core/log.h"
#include "daemon/worker.h"
#include "fake_ble.h"
#include "fake_poll_source.h"
#include "link/ble_link.h"
#include "platform/http.h"
#include "settings/config.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeBleCentral;
using testing::FakeBleConnection;

// Follows the constant, while the expected log lines spell the name out as Tolvo Controller; if
// DEVICE_NAME changes, those lines have to change too.
const std::string kFactory = DEVICE_NAME;
const std::string kRecord = R"({"v":1})";
using Lines = std::vector<std::string>;

// The two log lines of a scan that finds nothing and is followed by the pause. A scan during which
// stop is set logs only the first, so tests write that one out.
Lines miss(const std::string& name) {
  return {"Scanning for '" + name + "'...", "'" + name + "' not found, retrying in 2s..."};
}

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<BleDevice> just(const std::string& name, const std::string& address) {
  return {BleDevice{name, address}};
}

using testing::FakeSource;

class BleLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_qt_app();
    // Removes lines that an earlier test left in the queue, which would otherwise show up in the
    // first call of logged.
    drain_log_queue(LOG_QUEUE_CAPACITY);
    set_status("idle", "Starting…");
    set_ble_central_for_testing(&central);
    settings({});
  }

  // The central is a member and dies with the fixture, so the global pointer to it has to be
  // cleared.
  void TearDown() override { set_ble_central_for_testing(nullptr); }

  // The defaults with a 5-second poll interval, then `changes`.
  void settings(const Json& changes) {
    // Built anew at each call, so what an earlier call changed does not carry over.
    Json cfg = {{"poll_interval", 5}};
    for (const auto& item : changes.items()) cfg[item.key()] = item.value();
    save_settings(settings_from_record(cfg));
  }

  // Drains the queue, so a call gives only the lines since the one before. The first 11 characters
  // are a prefix the tests do not compare; substr would throw for a shorter line.
  static Lines logged() {
    Lines out;
    for (const auto& line : drain_log_queue(LOG_QUEUE_CAPACITY)) out.push_back(line.substr(11));
    return out;
  }

  // Gives the names scanned for, in order. 14 characters stand before the name and 4 after it, 18
  // in all: the 22 characters of "Scanning for 'Desk'..." leave 4 for Desk.
  static Lines scanned(const Lines& lines) {
    Lines out;
    for (const auto& l : lines) {
      if (l.rfind("Scanning for '", 0) == 0) out.push_back(l.substr(14, l.size() - 18));
    }
    return out;
  }

  // The status as the next run of the event loop finds it: after a failure that is the
  // reconnect pause, the only loop run between the failure and the next attempt.
  void status_at_next_loop_run() {
    // A timer of 0 ms fires at the next run of the event loop and not before, so a callback can
    // call this and then still throw.
    QTimer::singleShot(0, [this] { seen_status = _snapshot_status(); });
  }

  // A 2-second tick or pause lasts 10 ms here.
  void run() { run_ble(source, LinkEvents{&stop, &wake, &reload}, BleOptions{0.005}); }

  testing::TempDir dir;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str()};
  FakeBleCentral central;
  // These can stay set after a run; a test that calls run more than once has to clear stop, or it
  // would carry over.
  Event stop, wake, reload;
  // Called with the number of the record, counted from 1. It may throw to play a failed poll;
  // where it is empty, kRecord is used.
  std::function<std::string(int n)> make_record;
  std::optional<std::string> record_name;  // the device name the records carry
  int records = 0;
  Status seen_status;
  FakeSource source{[this] {
    ++records;
    return PollRecord{make_record ? make_record(records) : kRecord, record_name, std::nullopt};
  }};
};

// Three misses are followed by one scan under the factory name. When that finds nothing either,
// the count starts again and the configured name gets three more tries before the next probe.
TEST_F(BleLinkTest, ThreeMissesUnderTheConfiguredNameBringOneProbeOfTheFactoryName) {
  settings({{"device_name", "Desk"}});
  std::vector<Status> at_scan;
  // Scans are numbered from 1: 1 to 3 and 5 to 7 are for Desk, 4 and 8 for the factory name.
  central.seen = [&](int n) {
    at_scan.push_back(_snapshot_status());
    if (n == 1) status_at_next_loop_run();
    if (n == 8) stop.set();
    return std::vector<BleDevice>{};
  };
  run();

  const std::string probe =
      "Can't reach 'Desk' after 3 tries — probing default name 'Tolvo Controller'";
  Lines round = miss("Desk") + miss("Desk") + miss("Desk") + Lines{probe};
  // The stop set during the eighth scan ends the run as that scan returns.
  EXPECT_THAT(logged(), ElementsAreArray(round + miss(kFactory) + round +
                                         Lines{"Scanning for 'Tolvo Controller'..."}));
  ASSERT_EQ(at_scan.size(), 8u);
  EXPECT_EQ(at_scan[0].state, "warn");
  EXPECT_EQ(at_scan[0].label, "BLE — scanning for 'Desk'…");
  EXPECT_EQ(seen_status.state, "warn");
  EXPECT_EQ(seen_status.label, "BLE — 'Desk' not found, retrying in 2s");
  EXPECT_EQ(at_scan[3].label, "BLE — scanning for 'Tolvo Controller'…");
  // A probe without result leaves the saved name alone.
  EXPECT_EQ(load_settings().device_name, "Desk");
}

// With the factory name configured there is no other name to probe, so six misses in a row give no
// probe line.
TEST_F(BleLinkTest, UnderTheFactoryNameMissesOnlyCount) {
  central.seen = [&](int n) {
    if (n == 6) reload.set();
    return std::vector<BleDevice>{};
  };
  run();
  Lines expected;
  for (int i = 0; i < 6; ++i) expected = expected + miss(kFactory);
  // A reload does not cut a scan short: the miss is reported, then the cycle head returns.
  EXPECT_THAT(logged(), ElementsAreArray(expected));
  EXPECT_EQ(_snapshot_status().label, "BLE — 'Tolvo Controller' not found, retrying in 2s");
}

// The fourth scan is the probe and finds the device. On connecting, the factory name becomes the
// saved one and the pending rename to Lamp is dropped.
TEST_F(BleLinkTest, AProbeThatConnectsAdoptsTheFactoryNameAndProbesNoMore) {
  settings({{"device_name", "Desk"}, {"pending_name", "Lamp"}});
  central.services = {{SERVICE_UUID, {{RX_CHAR_UUID, {"Write", "WriteNoResponse"}}}}};
  central.seen = [&](int n) {
    if (n == 8) stop.set();
    return n == 4 ? just(kFactory, "AA:01") : std::vector<BleDevice>{};
  };
  central.on_write = [&](FakeBleConnection& c, int n) {
    // The drop arrives through the event loop, so it is noticed in the wait after the write, and
    // this record still counts as sent.
    c.drop_via_event_loop();
    if (n > 1) stop.set();  // the drop went unseen
  };
  make_record = [](int) { return R"({"nm":"Tolvo Controller"})"; };
  record_name = "Tolvo Controller";
  run();

  Lines connected = {
      "Scanning for 'Tolvo Controller'...",
      "Found: Tolvo Controller [AA:01]",
      "Connected to AA:01",
      "Saved device name reset to 'Tolvo Controller' (was 'Desk')",
      "  Service: 4c41555a-4465-7669-6365-000000000001",
      "    Char: 4c41555a-4465-7669-6365-000000000002 props=[Write, WriteNoResponse]",
      R"(Sending: {"nm":"Tolvo Controller"})",
      "Sent OK",
      "BLE link dropped — exiting poll loop to reconnect",
      "Disconnected, reconnecting in 2s...",
  };
  // Scans 5 to 7 miss under the factory name, yet no probe line follows, because it is now the
  // configured name.
  EXPECT_THAT(logged(),
              ElementsAreArray(miss("Desk") + miss("Desk") + miss("Desk") +
                               Lines{"Can't reach 'Desk' after 3 tries — probing default name "
                                     "'Tolvo Controller'"} +
                               connected + miss(kFactory) + miss(kFactory) + miss(kFactory) +
                               Lines{"Scanning for 'Tolvo Controller'..."}));
  const Settings cfg = load_settings();
  EXPECT_EQ(cfg.device_name, kFactory);
  EXPECT_EQ(cfg.pending_name, "");
  EXPECT_EQ(central.opened, 1);
  EXPECT_EQ(central.closed, 1);
}

// Failures to find and failures to connect share one count, and a connection sets it back to zero.
// Scans 1 and 2 miss, scan 3 connects, and connections 2 to 6 are refused at scans 4 to 8.
TEST_F(BleLinkTest, ConnectionErrorsCountAsFailuresAndAConnectionResetsTheCount) {
  settings({{"device_name", "Desk"}});
  // From the third scan on both devices are in reach, so the name scanned for decides which one is
  // taken.
  central.seen = [](int n) {
    if (n <= 2) return std::vector<BleDevice>{};
    return std::vector<BleDevice>{{"Desk", "AA:01"}, {kFactory, "BB:02"}};
  };
  central.on_connect = [&](int n, const std::string&) {
    if (n == 1) return;
    // Set before the throw, so the loop ends with this error and no pause line or reconnect status
    // follows.
    if (n == 6) stop.set();
    if (n == 2) status_at_next_loop_run();
    throw BleError("refused");
  };
  central.on_write = [&](FakeBleConnection& c, int n) {
    c.drop_via_event_loop();
    if (n > 1) stop.set();  // the drop went unseen
  };
  run();

  Lines lines = logged();
  // Two misses, then a connection that clears them, three refusals under the configured name,
  // and one probe whose refusal starts the count afresh.
  EXPECT_THAT(scanned(lines),
              ElementsAre("Desk", "Desk", "Desk", "Desk", "Desk", "Desk", kFactory, "Desk"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "BLE error: refused"), 5);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Can't reach 'Desk' after 3 tries — probing default name 'Tolvo "
                       "Controller'"),
            1);
  EXPECT_THAT(Lines(lines.end() - 4, lines.end()),
              ElementsAre("Disconnected, reconnecting in 2s...", "Scanning for 'Desk'...",
                          "Found: Desk [AA:01]", "BLE error: refused"));
  // The error status is replaced by the reconnect status at once; a stop keeps it instead.
  EXPECT_EQ(seen_status.state, "warn");
  EXPECT_EQ(seen_status.label, "BLE — disconnected, reconnecting in 2s");
  EXPECT_EQ(_snapshot_status().state, "err");
  EXPECT_EQ(_snapshot_status().label, "BLE error: refused");
  EXPECT_EQ(central.opened, central.closed);
}

// A scan that cannot run leaves the link with the window saying why; a stop during a scan that
// runs is no error and leaves the scanning status alone.
TEST_F(BleLinkTest, AScanThatCannotRunShowsWhyInsteadOfScanning) {
  // A BleError from a scan leaves run_ble, unlike one from connecting or writing, after which the
  // loop tries again. The error status has to be set by then, since it is read after the exception
  // has come out.
  struct Case {
    const char* name;
    std::function<void()> during_scan;
    bool leaves_with_error;
    Status status;
  } cases[] = {
      {"no adapter",
       [] { throw BleError("Cannot find a Bluetooth adapter"); },
       true,
       {"err", "BLE error: Cannot find a Bluetooth adapter"}},
      {"adapter off",
       [] { throw BleError("Bluetooth adapter is powered off"); },
       true,
       {"err", "BLE error: Bluetooth adapter is powered off"}},
      {"a stop", [this] { stop.set(); }, false, {"warn", "BLE — scanning for 'Tolvo Controller'…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop.clear();
    set_status("idle", "Starting…");
    central.seen = [&c](int) {
      c.during_scan();
      return std::vector<BleDevice>{};
    };
    if (c.leaves_with_error) {
      EXPECT_THROW(run(), BleError);
    } else {
      EXPECT_NO_THROW(run());
    }
    EXPECT_EQ(_snapshot_status().state, c.status.state);
    EXPECT_EQ(_snapshot_status().label, c.status.label);
  }
}

// The match is exact in case and spaces, and the first match wins: A5 and A6 both fit and A5 is
// taken. Devices without a name are passed over. Spaces around the configured name are stripped
// before the scan.
TEST_F(BleLinkTest, FindDeviceWantsTheExactAdvertisedName) {
  settings({{"device_name", "  Desk "}});
  struct Case {
    std::optional<std::string> name;
    std::vector<BleDevice> seen;
    std::optional<std::string> found;
    Lines lines;
  } cases[] = {
      {kFactory,
       {{std::nullopt, "A1"},
        {"", "A2"},
        {"tolvo controller", "A3"},
        {"Tolvo Controller ", "A4"},
        {kFactory, "A5"},
        {kFactory, "A6"}},
       "A5",
       {"Scanning for 'Tolvo Controller'...", "Found: Tolvo Controller [A5]"}},
      {kFactory,
       {{std::nullopt, "A1"}, {"TOLVO CONTROLLER", "A2"}, {"Desk", "A3"}},
       std::nullopt,
       {"Scanning for 'Tolvo Controller'..."}},
      {std::nullopt,  // the configured name
       {{kFactory, "A1"}, {"Desk", "A2"}},
       "A2",
       {"Scanning for 'Desk'...", "Found: Desk [A2]"}},
  };
  for (const auto& c : cases) {
    central.seen = [&](int) { return c.seen; };
    std::optional<BleDevice> device = find_device(c.name ? *c.name : configured_device_name());
    EXPECT_EQ(device ? std::optional<std::string>(device->address) : std::nullopt, c.found);
    EXPECT_THAT(logged(), ElementsAreArray(c.lines));
  }
}

// The line feed belongs to the bytes that are sliced: 239 + 1 fill one write, 240 + 1 need a
// second one of a single byte, and 999 + 1 = 1000 give four of 240 and one of 40.
TEST_F(BleLinkTest, RecordsGoOutIn240ByteSlicesWithTheLineFeed) {
  struct Case {
    std::size_t record_size;
    std::vector<std::size_t> writes;
  } cases[] = {
      {239, {240}},
      {240, {240, 1}},
      {999, {240, 240, 240, 240, 40}},
  };
  for (const auto& c : cases) {
    // Starts the round with fresh counters, writes and callbacks. The object keeps its address, so
    // the pointer set in SetUp still holds.
    central = FakeBleCentral();
    stop.clear();
    central.seen = [](int) { return just(kFactory, "AA:01"); };
    std::string record(c.record_size, 'x');
    record.front() = '{';
    record.back() = '}';
    make_record = [&record](int) { return record; };
    // One record goes out, then the loop ends.
    central.on_write = [this, &c](FakeBleConnection&, int n) {
      if (n == static_cast<int>(c.writes.size())) stop.set();
    };
    run();
    std::vector<std::size_t> sizes;
    std::string sent;
    for (const auto& w : central.writes) {
      EXPECT_EQ(w.char_uuid, RX_CHAR_UUID);
      sizes.push_back(w.bytes.size());
      sent += w.bytes;
    }
    EXPECT_THAT(sizes, ElementsAreArray(c.writes)) << c.record_size;
    EXPECT_EQ(sent, record + "\n");
  }
}

// Where the step fails: fetching the data (HttpError), making the record (another exception), or
// writing it to the device (BleError).
enum class Failure { Api, Build, Write };

// An HttpError keeps the connection. The two other failures close it and connect again, and in
// each case a later record goes out.
TEST_F(BleLinkTest, SendStepFailures) {
  const Lines head = {"Scanning for 'Tolvo Controller'...", "Found: Tolvo Controller [AA:01]",
                      "Connected to AA:01"};
  struct Case {
    Failure failure;
    Lines rest;
    int connects;
  } cases[] = {
      // The connection stays; the next record follows after the usual wait.
      {Failure::Api,
       {"API error: HTTP request failed: Connection refused", "Sending: " + kRecord, "Sent OK"},
       1},
      {Failure::Build,
       {"Write error: record assembly failed", "Disconnected, reconnecting in 2s...",
        "Scanning for 'Tolvo Controller'...", "Found: Tolvo Controller [AA:01]",
        "Connected to AA:01", "Sending: " + kRecord, "Sent OK"},
       2},
      {Failure::Write,
       {"Sending: " + kRecord, "Write error: GATT write failed: CharacteristicWriteError",
        "Disconnected, reconnecting in 2s...", "Scanning for 'Tolvo Controller'...",
        "Found: Tolvo Controller [AA:01]", "Connected to AA:01", "Sending: " + kRecord, "Sent OK"},
       2},
  };
  for (const auto& c : cases) {
    central = FakeBleCentral();
    stop.clear();
    records = 0;
    seen_status = {};
    central.seen = [](int) { return just(kFactory, "AA:01"); };
    // Only the first record fails; from the second on the poll works, so each case also shows the
    // recovery.
    make_record = [&](int n) -> std::string {
      if (n > 1) return kRecord;
      if (c.failure == Failure::Api) throw HttpError("HTTP request failed: Connection refused");
      if (c.failure == Failure::Build) {
        status_at_next_loop_run();
        throw std::runtime_error("record assembly failed");
      }
      return kRecord;
    };
    bool failed = false;
    central.on_write = [&](FakeBleConnection&, int) {
      // Fails once; the flag lets the write after the reconnect through, and that one ends the
      // run.
      if (c.failure == Failure::Write && !failed) {
        failed = true;
        status_at_next_loop_run();
        throw BleError("GATT write failed: CharacteristicWriteError");
      }
      stop.set();
    };
    run();

    EXPECT_THAT(logged(), ElementsAreArray(head + c.rest));
    EXPECT_EQ(central.connects, c.connects);
    EXPECT_EQ(central.closed, central.opened);
    // After an HttpError there is no reconnect pause to look at, so the status is not captured in
    // that case.
    if (c.failure != Failure::Api) {
      EXPECT_EQ(seen_status.state, "warn");
      EXPECT_EQ(seen_status.label, "BLE — disconnected, reconnecting in 2s");
    }
  }
}

// A dropped link is reported through the event loop, so the wait between records has to run it.
// With 600 seconds between records, the drop and not the interval has to end the wait.
TEST_F(BleLinkTest, ADropDuringTheWaitIsSeenThroughTheEventLoop) {
  settings({{"poll_interval", 600}});
  central.seen = [&](int n) {
    if (n == 2) stop.set();
    return just(kFactory, "AA:01");
  };
  central.on_write = [&](FakeBleConnection& c, int n) {
    c.drop_via_event_loop();
    if (n > 1) stop.set();  // a wait that never served the loop would send again
  };
  run();
  EXPECT_THAT(
      logged(),
      ElementsAre("Scanning for 'Tolvo Controller'...", "Found: Tolvo Controller [AA:01]",
                  "Connected to AA:01", "Sending: " + kRecord, "Sent OK",
                  "BLE link dropped — exiting poll loop to reconnect",
                  "Disconnected, reconnecting in 2s...", "Scanning for 'Tolvo Controller'..."));
  EXPECT_EQ(central.opened, 1);
  EXPECT_EQ(central.closed, 1);
}

// A wake asks for a record before the interval is over. One that comes while there is no
// connection is not lost: it takes effect after the first record of the next connection.
TEST_F(BleLinkTest, AWakeEndsTheWaitAndIsKeptWhileDisconnected) {
  settings({{"poll_interval", 600}});
  enum class When { DuringTheWait, WhileDisconnected };
  for (When when : {When::DuringTheWait, When::WhileDisconnected}) {
    central = FakeBleCentral();
    stop.clear();
    central.seen = [&](int n) {
      // The first scan sets the wake and misses, so the wake has to outlast the retry pause until
      // the second scan leads to a connection.
      if (n == 1 && when == When::WhileDisconnected) {
        wake.set();
        return std::vector<BleDevice>{};
      }
      return just(kFactory, "AA:01");
    };
    central.on_write = [&](FakeBleConnection&, int n) {
      // Set from the event loop, which runs only once the wait has begun.
      if (n == 1 && when == When::DuringTheWait) QTimer::singleShot(0, [&] { wake.set(); });
      if (n == 2) stop.set();
    };
    run();
    Lines lines = logged();
    // Only the end of the log is compared, because the second case has a missed scan in front.
    const Lines tail = {"Connected to AA:01",         "Sending: " + kRecord, "Sent OK",
                        "Wake — pushing payload now", "Sending: " + kRecord, "Sent OK"};
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_THAT(Lines(lines.end() - tail.size(), lines.end()), ElementsAreArray(tail));
    // The wake was used up by the second record, or it would bring another at once.
    EXPECT_FALSE(wake.is_set());
    EXPECT_EQ(central.opened, 1);
  }
}

// Both events end the run from within the wait: the connection is closed, and there is neither a
// reconnect line nor a second scan.
TEST_F(BleLinkTest, AStopOrReloadDuringTheWaitClosesWithoutReconnecting) {
  settings({{"poll_interval", 600}});
  for (Event* event : {&stop, &reload}) {
    central = FakeBleCentral();
    stop.clear();
    reload.clear();
    central.seen = [](int) { return just(kFactory, "AA:01"); };
    central.on_write = [&](FakeBleConnection&, int n) {
      QTimer::singleShot(0, [event] { event->set(); });
      if (n > 1) stop.set();  // the event loop never ran during the wait
    };
    run();
    EXPECT_THAT(logged(),
                ElementsAre("Scanning for 'Tolvo Controller'...", "Found: Tolvo Controller [AA:01]",
                            "Connected to AA:01", "Sending: " + kRecord, "Sent OK"));
    EXPECT_EQ(central.opened, 1);
    EXPECT_EQ(central.closed, 1);
    EXPECT_EQ(central.scans, 1);
    // The way out sets no status of its own, so the one of the connection remains.
    EXPECT_EQ(_snapshot_status().label, "BLE — connected to AA:01");
  }
}

// The saved name changes once a record with the new name is delivered, but the connection stays up
// and the second record goes out on it. The new name first matters at scan 2.
TEST_F(BleLinkTest, ACommittedRenameChangesOnlyTheNextScanName) {
  settings({{"device_name", "Desk"}, {"pending_name", "Lamp"}});
  central.seen = [&](int n) {
    if (n == 2) stop.set();
    return n == 1 ? just("Desk", "AA:01") : just("Lamp", "AA:01");
  };
  make_record = [](int) { return R"({"nm":"Lamp"})"; };
  record_name = "Lamp";
  central.on_write = [&](FakeBleConnection& c, int n) {
    // The drop waits for the second record, which shows that the connection outlives the rename
    // and that the rename is not logged twice.
    if (n == 2) c.drop_via_event_loop();
    if (n > 2) stop.set();  // the drop went unseen
  };
  run();
  EXPECT_THAT(logged(),
              ElementsAre("Scanning for 'Desk'...", "Found: Desk [AA:01]", "Connected to AA:01",
                          R"(Sending: {"nm":"Lamp"})", "Sent OK",
                          "Device renamed to 'Lamp' — will reconnect under the new name",
                          R"(Sending: {"nm":"Lamp"})", "Sent OK",
                          "BLE link dropped — exiting poll loop to reconnect",
                          "Disconnected, reconnecting in 2s...", "Scanning for 'Lamp'..."));
  const Settings cfg = load_settings();
  EXPECT_EQ(cfg.device_name, "Lamp");
  EXPECT_EQ(cfg.pending_name, "");
}

// In the second row the record carries Desk, which is not the pending Lamp, so the rename stays
// queued. In the third the source reports no name, and delivery commits the pending one.
TEST_F(BleLinkTest, OnlyTheNameADeliveredRecordCarriedIsCommitted) {
  struct Case {
    std::string record;
    std::optional<std::string> name;
    std::string device_name;
    std::string pending_name;
  } cases[] = {
      {R"({"nm":"Lamp"})", "Lamp", "Lamp", ""},
      // Built before the rename was queued: the rename waits for a record of its own.
      {R"({"nm":"Desk"})", "Desk", "Desk", "Lamp"},
      {R"({"v":1})", std::nullopt, "Lamp", ""},
  };
  for (const auto& c : cases) {
    central = FakeBleCentral();
    stop.clear();
    // Written again in each round, because the round before may have committed the rename.
    settings({{"device_name", "Desk"}, {"pending_name", "Lamp"}});
    central.seen = [](int) { return just("Desk", "AA:01"); };
    make_record = [&](int) { return c.record; };
    record_name = c.name;
    // Stop is already set when this write returns, and the commit still has to happen for the
    // record that got through.
    central.on_write = [&](FakeBleConnection&, int) { stop.set(); };
    run();
    const Settings cfg = load_settings();
    EXPECT_EQ(cfg.device_name, c.device_name) << c.record;
    EXPECT_EQ(cfg.pending_name, c.pending_name) << c.record;
    logged();
  }
}

}  // namespace
}  // namespace tolvo
