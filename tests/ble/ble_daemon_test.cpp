// The built daemon's Bluetooth LE link end to end: `tolvo-daemon --headless --demo` with the real
// QtBluetooth central, against the fake BlueZ that with_bluez.sh puts on a private system bus.
// A scan lasts 10 s, so each test walks one daemon run through several cases, steering the fake
// as the log shows the daemon reach each step; the fake's record shows what reached the device.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ble_support.h"

namespace tolvo {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::BleDaemon;
using testing::BleJson;
using testing::FakeBluez;
using testing::index_of;
using testing::lines_at;

constexpr std::size_t kChunk = 240;
const std::string kFactory = "Tolvo Controller";
const std::string kServiceLine = "  Service: 4c41555a-4465-7669-6365-000000000001";
const std::string kCharLine = "    Char: 4c41555a-4465-7669-6365-000000000002 props=[Write]";
const std::string kRxChar = "4c41555a-4465-7669-6365-000000000002";
const std::string kReconnect = "Disconnected, reconnecting in 2s...";

const std::string kDesk = "C0:FF:EE:00:00:01";
const std::string kOther = "C0:FF:EE:00:00:02";

BleJson device(const std::string& address, const BleJson& name) {
  return BleJson{{"address", address}, {"name", name}};
}

std::vector<std::string> addresses(const std::vector<BleJson>& events) {
  std::vector<std::string> out;
  for (const BleJson& e : events) out.push_back(e.value("address", ""));
  return out;
}

// The acknowledged writes, grouped back into records: every write is a write with response to
// the desk device's characteristic, at most 240 bytes long, and only a record's last write is
// shorter than that (a record's first byte always starts a write).
struct Delivered {
  std::vector<std::string> records;  // each without its closing line feed
  std::vector<std::string> devices;  // the address that took each record
};

Delivered delivered(const std::vector<BleJson>& writes) {
  Delivered out;
  std::string current;
  for (const BleJson& w : writes) {
    SCOPED_TRACE(w.dump());
    EXPECT_EQ(w.value("outcome", ""), "ok");
    EXPECT_EQ(w.value("char", ""), kRxChar);
    EXPECT_EQ(w["options"].value("type", ""), "request");  // with response
    const std::string bytes = testing::from_hex(w.value("hex", ""));
    EXPECT_LE(bytes.size(), kChunk);
    current += bytes;
    if (!current.empty() && current.back() == '\n') {
      current.pop_back();
      EXPECT_EQ(current.find('\n'), std::string::npos);
      out.records.push_back(current);
      out.devices.push_back(w.value("address", ""));
      current.clear();
    } else {
      EXPECT_EQ(bytes.size(), kChunk) << "a short write in the middle of a record";
    }
  }
  EXPECT_EQ(current, "") << "writes end in the middle of a record";
  return out;
}

class BleEndToEnd : public ::testing::Test {
 protected:
  FakeBluez bluez;
};

// The device under the factory name, among look-alikes, gets every record whole; a rename that
// the link commits names the next scan; Ctrl-C closes the open connection and ends with 0.
TEST_F(BleEndToEnd, DeliversRecordsWholeFollowsARenameAndClosesOnInterrupt) {
  const std::string renamed = "C0:FF:EE:00:00:05";
  ASSERT_TRUE(bluez.configure(
      {{"reset", true},
       {"devices", BleJson::array({device("C0:FF:EE:00:00:02", "tolvo controller"),
                                   device("C0:FF:EE:00:00:03", nullptr),
                                   device("C0:FF:EE:00:00:04", "Tolvo Controller 2"),
                                   device(kDesk, kFactory), device(renamed, "Desk Two")})}}));
  // The rename waits in the settings until a record has reached the device.
  BleDaemon d(BleJson{{"poll_interval", 5}, {"pending_name", "Desk Two"}});

  ASSERT_TRUE(d.wait_for("Sent OK", 2)) << d.output();
  ASSERT_TRUE(bluez.configure({{"drop", kDesk}}));
  ASSERT_TRUE(d.wait_for("Connected to " + renamed)) << d.output();
  ASSERT_TRUE(d.wait_for("Sent OK", 3)) << d.output();
  d.process().signal(SIGINT);
  ASSERT_EQ(d.process().wait(60s), 0) << d.output();

  const auto lines = d.lines();
  EXPECT_TRUE(lines_at(lines, index_of(lines, "Transport: BLE"),
                       {"Transport: BLE",
                        "Scanning for 'Tolvo Controller'...",
                        "Found: Tolvo Controller [" + kDesk + "]",
                        "Connected to " + kDesk,
                        kServiceLine,
                        kCharLine,
                        "Sending: *",
                        "Sent OK",
                        "Device renamed to 'Desk Two' — will reconnect under the new name",
                        "Sending: *",
                        "Sent OK",
                        "BLE link dropped — exiting poll loop to reconnect",
                        kReconnect,
                        "Scanning for 'Desk Two'...",
                        "Found: Desk Two [" + renamed + "]",
                        "Connected to " + renamed,
                        kServiceLine,
                        kCharLine,
                        "Sending: *",
                        "Sent OK"}))
      << d.output();
  // The interrupt came during the wait: nothing more is logged, no reconnect above all.
  EXPECT_EQ(lines.back(), "Sent OK") << d.output();

  const auto records = testing::sent_records(lines);
  ASSERT_EQ(records.size(), 3u) << d.output();
  const Delivered got = delivered(bluez.events("WriteValue"));
  EXPECT_EQ(got.records, records);
  EXPECT_THAT(got.devices, ElementsAre(kDesk, kDesk, renamed));
  // Only exact names were ever connected to.
  EXPECT_THAT(addresses(bluez.events("Connect")), ElementsAre(kDesk, renamed));

  // The interrupt closed the open connection: its Disconnect reached the device while it was up.
  const auto disconnects = bluez.events("Disconnect");
  ASSERT_FALSE(disconnects.empty());
  EXPECT_EQ(disconnects.front().value("address", ""), renamed);
  EXPECT_TRUE(disconnects.front().value("connected", false));

  const BleJson saved = d.saved_config();
  EXPECT_EQ(saved.value("device_name", ""), "Desk Two");
  EXPECT_EQ(saved.value("pending_name", "?"), "");
}

// A custom name is found only as written. When it is gone, three missed scans lead to one probe
// for the factory name; the device that answers to it is adopted and its name saved.
TEST_F(BleEndToEnd, CustomNameExactlyThenTheFactoryNameAfterThreeMisses) {
  const std::string factory_only = "C0:FF:EE:00:00:09";
  ASSERT_TRUE(bluez.configure(
      {{"reset", true},
       {"devices",
        BleJson::array({device("C0:FF:EE:00:00:06", "studio desk"),
                        device("C0:FF:EE:00:00:07", "Studio Desk "),
                        device("C0:FF:EE:00:00:08", "Studio"), device(factory_only, kFactory),
                        device(kDesk, "Studio Desk")})}}));
  BleDaemon d(BleJson{{"poll_interval", 5}, {"device_name", "Studio Desk"}});

  ASSERT_TRUE(d.wait_for("Sent OK")) << d.output();
  // The device walks away and stops advertising that name.
  ASSERT_TRUE(bluez.configure({{"device", {{"address", kDesk}, {"visible", false}}}}));
  ASSERT_TRUE(bluez.configure({{"drop", kDesk}}));
  ASSERT_TRUE(d.wait_for("Saved device name reset to 'Tolvo Controller' (was 'Studio Desk')", 1,
                         4 * testing::kBleStep))
      << d.output();
  ASSERT_TRUE(d.wait_for("Sent OK", 2)) << d.output();
  d.process().signal(SIGINT);
  ASSERT_EQ(d.process().wait(60s), 0) << d.output();

  const auto lines = d.lines();
  EXPECT_TRUE(lines_at(lines, index_of(lines, "Transport: BLE"),
                       {"Transport: BLE", "Scanning for 'Studio Desk'...",
                        "Found: Studio Desk [" + kDesk + "]", "Connected to " + kDesk}))
      << d.output();
  const std::string missed = "'Studio Desk' not found, retrying in 2s...";
  EXPECT_TRUE(
      lines_at(lines, index_of(lines, "BLE link dropped — exiting poll loop to reconnect"),
               {"BLE link dropped — exiting poll loop to reconnect", kReconnect,
                "Scanning for 'Studio Desk'...", missed, "Scanning for 'Studio Desk'...", missed,
                "Scanning for 'Studio Desk'...", missed,
                "Can't reach 'Studio Desk' after 3 tries — probing default name "
                "'Tolvo Controller'",
                "Scanning for 'Tolvo Controller'...",
                "Found: Tolvo Controller [" + factory_only + "]", "Connected to " + factory_only,
                "Saved device name reset to 'Tolvo Controller' (was 'Studio Desk')", kServiceLine,
                kCharLine, "Sending: *", "Sent OK"}))
      << d.output();
  EXPECT_THAT(addresses(bluez.events("Connect")), ElementsAre(kDesk, factory_only));
  const Delivered got = delivered(bluez.events("WriteValue"));
  EXPECT_EQ(got.records, testing::sent_records(lines));
  EXPECT_THAT(got.devices, ElementsAre(kDesk, factory_only));

  const BleJson saved = d.saved_config();
  EXPECT_EQ(saved.value("device_name", ""), kFactory);
  EXPECT_EQ(saved.value("pending_name", "?"), "");
}

// Without an adapter, or with one switched off, the daemon keeps running: it says why and tries
// again every 2 s, and once the adapter is back it finds the device.
TEST_F(BleEndToEnd, NoAdapterOrAdapterOffIsRetriedUntilTheAdapterIsBack) {
  ASSERT_TRUE(bluez.configure({{"reset", true},
                               {"adapter", "absent"},
                               {"devices", BleJson::array({device(kDesk, kFactory)})}}));
  BleDaemon d(BleJson{{"poll_interval", 5}});
  ASSERT_TRUE(d.wait_for("Transport error: *", 2)) << d.output();
  ASSERT_TRUE(bluez.configure({{"adapter", "off"}}));
  const std::size_t before_off = d.count("Transport error: *");
  ASSERT_TRUE(d.wait_for("Transport error: *", before_off + 3)) << d.output();
  ASSERT_FALSE(d.process().wait(0ms)) << d.output();
  ASSERT_TRUE(bluez.configure({{"adapter", "present"}}));
  ASSERT_TRUE(d.wait_for("Sent OK")) << d.output();
  d.process().signal(SIGINT);
  ASSERT_EQ(d.process().wait(60s), 0) << d.output();

  // Each failure: why, then the same link started again.
  const auto lines = d.lines();
  std::vector<std::string> reasons;
  for (std::size_t i = index_of(lines, "Transport error: *"); i < lines.size();
       i = index_of(lines, "Transport error: *", 1, i + 1)) {
    const std::string& line = lines[i];
    const std::string suffix = " — retrying in 2s";
    ASSERT_GT(line.size(), std::string("Transport error: ").size() + suffix.size()) << line;
    ASSERT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
    reasons.push_back(line.substr(17, line.size() - 17 - suffix.size()));
    EXPECT_TRUE(lines_at(lines, i + 1, {"Transport: BLE", "Scanning for 'Tolvo Controller'..."}))
        << d.output();
  }
  ASSERT_GE(reasons.size(), 5u);
  // The first two come from the missing adapter, the last three from the switched-off one: the
  // two say different things, and neither is empty.
  EXPECT_EQ(reasons[0], reasons[1]);
  EXPECT_EQ(reasons[reasons.size() - 1], reasons[reasons.size() - 3]);
  EXPECT_NE(reasons[0], reasons.back());
  EXPECT_TRUE(lines_at(lines, index_of(lines, "Found: *"),
                       {"Found: Tolvo Controller [" + kDesk + "]", "Connected to " + kDesk}))
      << d.output();
  // No discovery ever started on a switched-off adapter.
  for (const BleJson& e : bluez.events("StartDiscovery")) EXPECT_EQ(e["outcome"], "ok") << e;
}

// Every way a connection fails ends in the log line that says so and a new attempt 2 s later:
// a refusal, an attempt that never completes (15 s), a write error and a write that is never
// acknowledged (10 s). The device then works again and gets its record.
TEST_F(BleEndToEnd, ConnectionAndWriteFailuresEndInAReconnect) {
  ASSERT_TRUE(bluez.configure(
      {{"reset", true},
       {"devices",
        BleJson::array({{{"address", kDesk}, {"name", kFactory}, {"connect", "refuse"}}})}}));
  BleDaemon d(BleJson{{"poll_interval", 5}});
  const auto step = [&](std::size_t reconnects, const BleJson& next) {
    EXPECT_TRUE(d.wait_for(kReconnect, reconnects)) << d.output();
    EXPECT_TRUE(bluez.configure({{"device", next}}));
  };
  step(1, {{"address", kDesk}, {"connect", "hang"}});
  step(2, {{"address", kDesk}, {"connect", "ok"}, {"write", "error"}});
  step(3, {{"address", kDesk}, {"write", "hang"}});
  step(4, {{"address", kDesk}, {"write", "ok"}});
  ASSERT_TRUE(d.wait_for("Sent OK")) << d.output();
  d.process().signal(SIGINT);
  ASSERT_EQ(d.process().wait(60s), 0) << d.output();

  const auto lines = d.lines();
  const std::string found = "Found: Tolvo Controller [" + kDesk + "]";
  // Refused: the library's own text.
  std::size_t at = index_of(lines, found, 1);
  EXPECT_TRUE(lines_at(lines, at, {found, "BLE error: *", kReconnect})) << d.output();
  EXPECT_GT(lines[std::min(at + 1, lines.size() - 1)].size(), std::string("BLE error: ").size());
  // Never answered: the link's own time-out.
  EXPECT_TRUE(lines_at(lines, index_of(lines, found, 2),
                       {found, "BLE error: Timed out connecting to " + kDesk, kReconnect}))
      << d.output();
  // A write the device rejects.
  EXPECT_TRUE(lines_at(lines, index_of(lines, found, 3),
                       {found, "Connected to " + kDesk, kServiceLine, kCharLine, "Sending: *",
                        "Write error: GATT write failed: CharacteristicWriteError", kReconnect}))
      << d.output();
  // A write the device never acknowledges.
  EXPECT_TRUE(lines_at(lines, index_of(lines, found, 4),
                       {found, "Connected to " + kDesk, kServiceLine, kCharLine, "Sending: *",
                        "Write error: Timed out writing to " + kDesk, kReconnect}))
      << d.output();
  EXPECT_TRUE(
      lines_at(lines, index_of(lines, found, 5),
               {found, "Connected to " + kDesk, kServiceLine, kCharLine, "Sending: *", "Sent OK"}))
      << d.output();
  EXPECT_EQ(d.count("Scanning for 'Tolvo Controller'..."), 5u) << d.output();

  // What the device saw: each failed attempt or write is followed by the link letting go of the
  // connection, and nothing is written after a write that failed or hung.
  std::vector<std::string> seen;
  for (const BleJson& e : bluez.events()) {
    const std::string ev = e.value("ev", "");
    if (ev == "Connect" || ev == "WriteValue") {
      seen.push_back(ev + " " + e.value("outcome", ""));
    } else if (ev == "Disconnect") {
      seen.push_back(ev);
    }
  }
  ASSERT_GE(seen.size(), 9u) << testing::BleJson(seen).dump();
  EXPECT_THAT(std::vector<std::string>(seen.begin(), seen.begin() + 8),
              ElementsAre("Connect refuse", "Connect hang", "Disconnect", "Connect ok",
                          "WriteValue error", "Disconnect", "Connect ok", "WriteValue hang"))
      << testing::BleJson(seen).dump();
  EXPECT_EQ(seen[8], "Disconnect") << testing::BleJson(seen).dump();
  std::vector<BleJson> acknowledged;
  for (const BleJson& w : bluez.events("WriteValue")) {
    if (w["outcome"] == "ok") acknowledged.push_back(w);
  }
  const Delivered got = delivered(acknowledged);
  EXPECT_EQ(got.records, testing::sent_records(lines));
}

// An interrupt while a write waits for its acknowledgement ends the run without claiming the
// record as sent: no "Sent OK", and the rename that would have ridden on it stays pending.
TEST_F(BleEndToEnd, InterruptDuringAnUnacknowledgedWriteSendsNothing) {
  ASSERT_TRUE(bluez.configure(
      {{"reset", true},
       {"devices",
        BleJson::array({{{"address", kDesk}, {"name", kFactory}, {"write", "hang"}}})}}));
  BleDaemon d(BleJson{{"poll_interval", 5}, {"pending_name", "Desk Two"}});
  ASSERT_TRUE(
      testing::eventually([&] { return !bluez.events("WriteValue").empty(); }, testing::kBleStep))
      << d.output();
  d.process().signal(SIGINT);
  ASSERT_EQ(d.process().wait(60s), 0) << d.output();

  EXPECT_EQ(d.count("Sent OK"), 0u) << d.output();
  EXPECT_EQ(d.count("Device renamed to *"), 0u) << d.output();
  EXPECT_EQ(bluez.events("WriteValue").size(), 1u);
  ASSERT_FALSE(bluez.events("Disconnect").empty());
  const BleJson saved = d.saved_config();
  EXPECT_EQ(saved.value("pending_name", ""), "Desk Two");
  EXPECT_EQ(saved.value("device_name", kFactory), kFactory);
}

}  // namespace
}  // namespace tolvo
