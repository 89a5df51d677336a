// The USB serial link: port detection with a fake enumeration, and the link loop against a
// real pseudo-terminal peer (or a fake port where a failure has to be injected).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "daemon/record_sources.h"
#include "daemon/worker.h"
#include "fake_poll_source.h"
#include "file_size_limit.h"
#include "link/serial_link.h"
#include "platform/http.h"
#include "platform/serial_port.h"
#include "pty_peer.h"
#include "settings/config.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using testing::FileSizeLimit;
using ::testing::HasSubstr;
using testing::PtyPeer;

// ---- detection ------------------------------------------------------------------------------

SerialPortInfo port(std::string device, std::optional<int> vid, std::optional<int> pid,
                    std::optional<std::string> description = std::nullopt,
                    std::optional<std::string> manufacturer = std::nullopt) {
  return {std::move(device), vid, pid, std::move(description), std::move(manufacturer)};
}

struct DetectCase {
  const char* name;
  std::vector<SerialPortInfo> ports;
  std::optional<std::string> expected;
  friend void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }
};

class FindSerialPort : public ::testing::TestWithParam<DetectCase> {
 protected:
  void TearDown() override { set_serial_enumerator_for_testing({}); }
};

TEST_P(FindSerialPort, PicksTheDeskDevice) {
  auto ports = GetParam().ports;
  set_serial_enumerator_for_testing([ports] { return ports; });
  EXPECT_EQ(find_serial_port(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindSerialPort,
    ::testing::Values(
        DetectCase{"nothing_attached", {}, std::nullopt},
        DetectCase{"unrelated_ports",
                   {port("/dev/ttyS0", std::nullopt, std::nullopt, "ttyS0"),
                    port("/dev/ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "FTDI")},
                   std::nullopt},
        DetectCase{"running_mode_id", {port("/dev/ttyACM0", 0x303A, 0x1001)}, "/dev/ttyACM0"},
        DetectCase{"download_mode_id", {port("/dev/ttyACM3", 0x303A, 0x4001)}, "/dev/ttyACM3"},
        DetectCase{"id_match_wins_over_earlier_text_match",
                   {port("/dev/ttyUSB0", std::nullopt, std::nullopt, "USB JTAG/serial debug unit"),
                    port("/dev/ttyACM1", 0x303A, 0x1001)},
                   "/dev/ttyACM1"},
        DetectCase{"first_of_two_boards",
                   {port("COM4", 0x303A, 0x4001), port("COM3", 0x303A, 0x1001)},
                   "COM4"},
        DetectCase{"other_espressif_product_found_by_text",
                   {port("/dev/ttyACM0", 0x303A, 0x1002, std::nullopt, "Espressif Systems")},
                   "/dev/ttyACM0"},
        DetectCase{"vendor_without_product_is_no_id_match",
                   {port("/dev/ttyACM0", 0x303A, std::nullopt)},
                   std::nullopt},
        DetectCase{"text_match_ignores_case",
                   {port("/dev/ttyS1", std::nullopt, std::nullopt, "n/a"),
                    port("/dev/ttyACM2", std::nullopt, std::nullopt, "USB JTAG/serial debug unit")},
                   "/dev/ttyACM2"},
        DetectCase{"words_split_across_description_and_manufacturer",
                   {port("/dev/ttyACM5", std::nullopt, std::nullopt, "Generic USB", "JTAG probe")},
                   "/dev/ttyACM5"},
        DetectCase{"word_must_be_whole",
                   {port("/dev/ttyACM0", 1, 2, "usbjtag", "espres sif")},
                   std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- the link loop --------------------------------------------------------------------------

// A port that records what the link does with it and fails where told to.
struct FakePortState {
  std::mutex mutex;
  std::vector<std::string> ops;  // "open", "write:N", "flush", "probe", "is_open", "read", "close"
  std::string written;
  bool fail_writes = false;
  int made = 0;

  void note(std::string op) {
    std::lock_guard<std::mutex> lock(mutex);
    ops.push_back(std::move(op));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return ops;
  }
};

class FakePort : public SerialPort {
 public:
  explicit FakePort(std::shared_ptr<FakePortState> state) : state_(std::move(state)) {}
  void open(const std::string&, int, double) override {
    state_->note("open");
    open_ = true;
  }
  void write(std::string_view bytes) override {
    if (state_->fail_writes) throw SerialError("device gone");
    state_->note("write:" + std::to_string(bytes.size()));
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->written.append(bytes);
  }
  void flush(double, const std::function<bool()>&) override { state_->note("flush"); }
  std::size_t bytes_waiting() override {
    state_->note("probe");
    return 0;
  }
  std::string read(std::size_t) override {
    state_->note("read");
    return "";
  }
  bool is_open() const override {
    state_->note("is_open");
    return open_;
  }
  void close() override {
    if (open_) state_->note("close");
    open_ = false;
  }

 private:
  std::shared_ptr<FakePortState> state_;
  bool open_ = false;
};

using testing::FakeSource;

std::string strip_stamp(const std::string& line) {
  // "[HH:MM:SS] message"
  return line.size() > 11 && line[0] == '[' ? line.substr(11) : line;
}

class SerialLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "serial_link_test";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  void SetUp() override {
    write_settings({{"poll_interval", 600}});
    drain_log_queue(LOG_QUEUE_CAPACITY);
  }

  void TearDown() override {
    finish();
    set_serial_enumerator_for_testing({});
    set_serial_port_factory_for_testing({});
  }

  void write_settings(const Json& cfg) {
    testing::write_file(dir_.path() / "tolvo" / "config.json", cfg.dump(2));
  }
  Json read_settings() {
    return Json::parse(testing::read_file(dir_.path() / "tolvo" / "config.json"));
  }

  // Demo records unless records() chose others.
  void start(const std::string& port_or_auto, bool with_wake = true) {
    Event* wake = with_wake ? &wake_ : nullptr;
    PollSource* source = fake_ ? static_cast<PollSource*>(fake_.get()) : &demo_;
    thread_.reset(QThread::create([this, port_or_auto, source, wake] {
      try {
        run_serial(port_or_auto, 115200, *source, LinkEvents{&stop_, wake, &reload_});
      } catch (...) {
        escaped_ = std::current_exception();
      }
    }));
    thread_->start();
  }

  bool ended(double timeout = 15) {
    return !thread_ || thread_->wait(static_cast<unsigned long>(timeout * 1000));
  }

  // Stops the link quickly: the wake cuts the current tick short.
  void finish() {
    if (!thread_) return;
    stop_.set();
    wake_.set();
    EXPECT_TRUE(ended(30));
    thread_.reset();
  }

  // The log so far, without time stamps.
  const std::vector<std::string>& lines() {
    for (auto& l : drain_log_queue(LOG_QUEUE_CAPACITY)) lines_.push_back(strip_stamp(l));
    return lines_;
  }

  std::size_t count(const std::string& prefix) {
    const auto& ls = lines();
    return std::count_if(ls.begin(), ls.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  // Waits until `n` lines beginning with `prefix` were logged.
  bool wait_for(const std::string& prefix, std::size_t n = 1, double timeout = 15) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(timeout * 1000));
    while (count(prefix) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Waits for a status: where the link logs a line and then sets the status, the line alone
  // does not tell that the status is set yet.
  bool status_becomes(const std::string& state, const std::string& label, double timeout = 5) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(timeout * 1000));
    while (true) {
      Status st = _snapshot_status();
      if (st.state == state && st.label == label) return true;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "status is " << st.state << " / " << st.label;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The log lines that begin with one of `prefixes`, in order.
  std::vector<std::string> only(std::initializer_list<std::string> prefixes) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      for (const auto& p : prefixes) {
        if (l.rfind(p, 0) == 0) {
          out.push_back(l);
          break;
        }
      }
    }
    return out;
  }

  // A queued rename is committed as the last thing of the send step, so its log line tells
  // that the link has gone on to its inter-poll wait.
  void queue_rename() {
    write_settings({{"poll_interval", 600}, {"device_name", "Desk"}, {"pending_name", "Desk 2"}});
  }
  bool waiting_after_send() {
    return wait_for("Device renamed to 'Desk 2' — will reconnect under the new name");
  }

  std::shared_ptr<FakePortState> use_fake_port() {
    auto state = std::make_shared<FakePortState>();
    set_serial_port_factory_for_testing([state] {
      ++state->made;
      return std::make_unique<FakePort>(state);
    });
    return state;
  }

  // Records come from `make(n)`, n counting from 1; they carry `name` when it is given.
  void records(std::function<std::string(int)> make,
               std::optional<std::string> name = std::nullopt) {
    auto n = std::make_shared<int>(0);
    fake_ = std::make_unique<FakeSource>([make, n, name] {
      return PollRecord{make(++*n), name, std::nullopt};
    });
  }

  // Sends one record per reply, each reply already waiting at the device's end when its record
  // goes out (as if the device answered at once), then one record more, and ends the link.
  void send_with_replies(const std::vector<std::string>& replies) {
    PtyPeer peer;
    records([&peer, replies](int n) {
      if (n <= static_cast<int>(replies.size())) peer.write(replies[n - 1]);
      return "{\"n\":" + std::to_string(n) + "}";
    });
    start(peer.path());
    bool sent = true;
    for (std::size_t n = 1; sent && n <= replies.size(); ++n) {
      sent = wait_for("Sending: ", n);
      wake_.set();
    }
    EXPECT_TRUE(sent && wait_for("Sending: ", replies.size() + 1));
    finish();  // before the peer goes: the records write to it
  }

  testing::TempDir dir_;
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.str()};
  Event stop_, wake_, reload_;
  DemoSource demo_;
  std::unique_ptr<FakeSource> fake_;
  std::unique_ptr<QThread> thread_;
  std::exception_ptr escaped_;
  std::vector<std::string> lines_;
};

TEST_F(SerialLink, DemoRecordArrivesAsOneLine) {
  PtyPeer peer;
  start(peer.path());
  std::string line;
  ASSERT_TRUE(peer.read_line(line, 15));
  const Json record = Json::parse(line);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.begin().key(), "s");
  EXPECT_TRUE(record.contains("md"));
  EXPECT_TRUE(record.contains("evts"));
  ASSERT_TRUE(wait_for("Sending: "));
  EXPECT_THAT(only({"Opening", "Serial open", "Sending"}),
              ElementsAre("Opening serial port " + peer.path() + " @ 115200...",
                          "Serial open: " + peer.path(), "Sending: " + line));
  Status st = _snapshot_status();
  EXPECT_EQ(st.state, "ok");
  EXPECT_EQ(st.label, "USB — connected on " + peer.path());
}

TEST_F(SerialLink, LongRecordArrivesWholeAcrossManyChunks) {
  PtyPeer peer;
  const std::string big = "{\"pj\":\"" + std::string(990, 'x') + "\",\"n\":1}";
  ASSERT_EQ(big.size(), 1005u);
  records([big](int) { return big; });
  start(peer.path());
  std::string line;
  ASSERT_TRUE(peer.read_line(line, 15));
  EXPECT_EQ(line, big);
}

TEST_F(SerialLink, WritesFortyEightByteChunksEachFlushed) {
  auto port = use_fake_port();
  records([](int n) { return std::string(n == 1 ? 47 : 48, 'a'); });
  wake_.set();  // the second record follows the first at once
  start("/dev/fake0");
  ASSERT_TRUE(wait_for("Sending: ", 2));
  finish();
  std::vector<std::string> writes;
  for (const auto& op : port->snapshot()) {
    if (op.rfind("write:", 0) == 0 || op == "flush") writes.push_back(op);
  }
  EXPECT_THAT(writes, ElementsAre("write:48", "flush",                        // 47 + LF
                                  "write:48", "flush", "write:1", "flush"));  // 48 + LF
  EXPECT_EQ(port->written, std::string(47, 'a') + "\n" + std::string(48, 'a') + "\n");
}

TEST_F(SerialLink, DeviceRepliesAreLoggedTrimmed) {
  send_with_replies({"  hello  \n", "line one\r\nline two\n", "bad \xff!\n", " \r\n\t", "ok"});
  EXPECT_THAT(only({"Sending", "Device"}),
              ElementsAre("Sending: {\"n\":1}", "Device: hello",  //
                          "Sending: {\"n\":2}", "Device: line one\r\nline two",
                          "Sending: {\"n\":3}", "Device: bad \xef\xbf\xbd!",  // U+FFFD
                          "Sending: {\"n\":4}",                               // white space only
                          "Sending: {\"n\":5}", "Device: ok",                 //
                          "Sending: {\"n\":6}"));
}

TEST_F(SerialLink, DeviceRepliesReachTheLogWithoutControlSequencesAndCutShort) {
  send_with_replies(
      {std::string("\x1b]0;owned\x07\x1b[2Jok\0end\n", 21), std::string(1000, 'r') + "\n"});
  EXPECT_THAT(only({"Device"}), ElementsAre("Device: \\x1b]0;owned\\x07\\x1b[2Jok\\x00end",
                                            "Device: " + std::string(200, 'r') + "…"));
}

TEST_F(SerialLink, WakeEndsTheWaitAndPushesTheNextRecord) {
  PtyPeer peer;
  wake_.set();  // set while not connected yet: the first wait ends at once
  start(peer.path());
  ASSERT_TRUE(wait_for("Sending: ", 2));
  wake_.set();
  ASSERT_TRUE(wait_for("Sending: ", 3));
  EXPECT_THAT(
      only({"Sending", "Wake"}),
      ElementsAre(HasSubstr("Sending: {"), "Wake — pushing payload now", HasSubstr("Sending: {"),
                  "Wake — pushing payload now", HasSubstr("Sending: {")));
  std::string line;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(peer.read_line(line, 5));
}

struct StopCase {
  const char* name;
  bool reload;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class SerialLinkStop : public SerialLink, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SerialLinkStop, DuringTheWaitClosesThePortAndReturns) {
  PtyPeer peer;
  queue_rename();
  start(peer.path());
  std::string line;
  ASSERT_TRUE(peer.read_line(line, 15));
  ASSERT_TRUE(waiting_after_send());
  (GetParam().reload ? reload_ : stop_).set();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(escaped_);
  EXPECT_TRUE(peer.slave_closed());
  EXPECT_EQ(count("Reconnecting"), 0u);
  EXPECT_EQ(count("Serial link dropped"), 0u);
  EXPECT_EQ(reload_.is_set(), GetParam().reload);  // the worker loop clears it, not the link
}

TEST_P(SerialLinkStop, DuringAWriteTheDeviceDoesNotTakeEndsTheWriteAndTheLink) {
  PtyPeer peer;
  peer.stop_reading();
  records([&peer](int n) {
    if (n == 1) peer.stop_reading();  // the port is open now
    return "{\"n\":" + std::to_string(n) + "}";
  });
  start(peer.path());
  ASSERT_TRUE(wait_for("Sending: "));
  (GetParam().reload ? reload_ : stop_).set();
  const bool ended_by_stop = ended();
  if (!ended_by_stop) peer.close_master();  // the only other way out of the write
  ASSERT_TRUE(ended_by_stop);
  EXPECT_FALSE(escaped_);
  // The stop, not the write's time-out, ended it: quietly, without another attempt.
  EXPECT_EQ(count("Serial write error"), 0u);
  EXPECT_EQ(count("Reconnecting"), 0u);
  EXPECT_EQ(count("Opening serial port"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialLinkStop,
                         ::testing::Values(StopCase{"stop", false}, StopCase{"reload", true}),
                         [](const auto& info) { return info.param.name; });

// A port named on the command line is outside text: a line break in it starts no line of its
// own, in the link's lines or in the open error they quote.
TEST_F(SerialLink, APortPathFromOutsideIsQuotedInEveryLine) {
  start("/nonexistent/tty\n[00:00:00] Sent OK");
  ASSERT_TRUE(wait_for("Serial open failed: "));
  auto seen = only({"Opening serial port", "Serial open failed: "});
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "Opening serial port /nonexistent/tty\\x0a[00:00:00] Sent OK @ 115200...");
  EXPECT_THAT(seen[1], HasSubstr("/nonexistent/tty\\x0a[00:00:00] Sent OK"));
  for (const auto& line : lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(SerialLink, PeerGoneDuringTheWaitIsADroppedLink) {
  PtyPeer peer;
  const std::string path = peer.path();
  queue_rename();
  start(path);
  std::string line;
  ASSERT_TRUE(peer.read_line(line, 15));
  ASSERT_TRUE(waiting_after_send());
  peer.close_master();
  ASSERT_TRUE(wait_for("Serial link dropped — reconnecting"));
  EXPECT_TRUE(status_becomes("warn", "USB — link dropped, reconnecting"));
  ASSERT_TRUE(wait_for("Reconnecting in 2s..."));
  // Another process opens a terminal during the pause, as shells and editors on the machine
  // do: with the port closed the kernel gives it the lowest free number, the device's own.
  PtyPeer other;
  // The same path again after the pause; the device is gone, so the open fails.
  ASSERT_TRUE(wait_for("Serial open failed: "));
  EXPECT_EQ(count("Serial open: "), 1u);
  auto seen = only({"Serial link dropped", "Reconnecting", "Opening"});
  seen.resize(4);
  EXPECT_THAT(seen, ElementsAre("Opening serial port " + path + " @ 115200...",
                                "Serial link dropped — reconnecting", "Reconnecting in 2s...",
                                "Opening serial port " + path + " @ 115200..."));
}

TEST_F(SerialLink, DeviceThatStopsReadingFailsTheWriteAndTheLinkReconnects) {
  PtyPeer peer;
  peer.stop_reading();
  records([&peer](int n) {
    if (n == 1) peer.stop_reading();  // the port is open now
    return "{\"n\":" + std::to_string(n) + "}";
  });
  start(peer.path());
  ASSERT_TRUE(wait_for("Serial write error: write timed out — the device is not reading"));
  ASSERT_TRUE(wait_for("Reconnecting in 2s..."));
  // The device reads again: what filled its queue goes, and the next record arrives whole on
  // a connection of its own.
  peer.read_all(0.3);
  std::string line;
  ASSERT_TRUE(peer.read_line(line, 15));
  EXPECT_EQ(line, "{\"n\":2}");
  EXPECT_THAT(
      only({"Sending", "Serial write error", "Reconnecting", "Opening"}),
      ElementsAre("Opening serial port " + peer.path() + " @ 115200...", "Sending: {\"n\":1}",
                  "Serial write error: write timed out — the device is not reading",
                  "Reconnecting in 2s...", "Opening serial port " + peer.path() + " @ 115200...",
                  "Sending: {\"n\":2}"));
}

TEST_F(SerialLink, MissingFixedPortFailsToOpenAndRetries) {
  start("/nonexistent/ttyTolvo");
  ASSERT_TRUE(wait_for("Reconnecting in 2s..."));
  const std::string error = "could not open port /nonexistent/ttyTolvo: No such file or directory";
  Status st = _snapshot_status();
  EXPECT_EQ(st.state, "err");
  EXPECT_EQ(st.label, "USB error: " + error);
  ASSERT_TRUE(wait_for("Opening serial port", 2));
  ASSERT_TRUE(wait_for("Reconnecting in 2s...", 2));
  // A stop during the reconnect pause ends the link without another attempt.
  stop_.set();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(escaped_);
  EXPECT_EQ(count("Opening serial port"), 2u);
  EXPECT_THAT(only({"Opening", "Serial open failed", "Reconnecting"}),
              ElementsAre("Opening serial port /nonexistent/ttyTolvo @ 115200...",
                          "Serial open failed: " + error, "Reconnecting in 2s...",
                          "Opening serial port /nonexistent/ttyTolvo @ 115200...",
                          "Serial open failed: " + error, "Reconnecting in 2s..."));
}

TEST_F(SerialLink, AutoModeScansUntilTheBoardAppears) {
  PtyPeer peer;
  auto scans = std::make_shared<int>(0);
  const std::string path = peer.path();
  // Each detection enumerates twice; the board shows up on the second detection.
  set_serial_enumerator_for_testing([scans, path] {
    return ++*scans <= 2 ? std::vector<SerialPortInfo>{}
                         : std::vector<SerialPortInfo>{port(path, 0x303A, 0x1001)};
  });
  start("auto");
  ASSERT_TRUE(wait_for("No ESP32-S3 on USB"));
  EXPECT_TRUE(status_becomes("warn", "USB — no ESP32-S3, retrying in 2s"));
  // Wait on the log, not on the peer: another test program running at the same time may have
  // held this pseudo-terminal's number before and still write to it.
  ASSERT_TRUE(wait_for("Serial open"));
  EXPECT_THAT(only({"No ESP32", "Auto-detected", "Serial open"}),
              ElementsAre("No ESP32-S3 on USB (VID 0x303A). Retrying in 2s...",
                          "Auto-detected ESP32-S3 on " + path, "Serial open: " + path));
}

// Failures of the send step: which log line, and whether the connection ends.
struct SendFailure {
  const char* name;
  std::function<std::string()> first_record;  // throws
  bool fail_writes;
  const char* logged;
  bool reconnects;
  friend void PrintTo(const SendFailure& c, std::ostream* os) { *os << c.name; }
};

class SerialLinkSendFailure : public SerialLink,
                              public ::testing::WithParamInterface<SendFailure> {};

TEST_P(SerialLinkSendFailure, IsSortedByKind) {
  const auto& c = GetParam();
  auto port = use_fake_port();
  port->fail_writes = c.fail_writes;
  records([c](int n) { return n == 1 ? c.first_record() : std::string("{\"n\":2}"); });
  wake_.set();
  start("/dev/fake0");
  ASSERT_TRUE(wait_for(c.logged));
  if (c.reconnects) {
    ASSERT_TRUE(wait_for("Reconnecting in 2s..."));
    // A failed write leaves the status as it was.
    Status st = _snapshot_status();
    EXPECT_EQ(st.state, "ok");
    EXPECT_EQ(st.label, "USB — connected on /dev/fake0");
    EXPECT_EQ(port->snapshot().back(), "close");
  } else {
    // No record this poll; the wait follows on the same connection and the next one goes out.
    ASSERT_TRUE(wait_for("Sending: {\"n\":2}"));
    EXPECT_EQ(port->made, 1);
    EXPECT_EQ(port->written, "{\"n\":2}\n");
    EXPECT_EQ(count("Reconnecting"), 0u);
  }
  EXPECT_EQ(count("Serial open failed"), 0u);
}

[[noreturn]] std::string throw_http() {
  throw HttpError("HTTP request failed: timed out");
}
[[noreturn]] std::string throw_other() {
  throw std::runtime_error("record assembly broke");
}
[[noreturn]] std::string throw_os() {
  throw std::system_error(std::make_error_code(std::errc::io_error), "reading logs");
}
std::string fine() {
  return "{\"n\":1}";
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialLinkSendFailure,
                         ::testing::Values(SendFailure{"api_error", throw_http, false,
                                                       "API error: HTTP request failed: timed out",
                                                       false},
                                           SendFailure{"other_error", throw_other, false,
                                                       "Poll error: record assembly broke", false},
                                           SendFailure{"os_error_while_building", throw_os, false,
                                                       "Serial write error: reading logs", true},
                                           SendFailure{"write_error", fine, true,
                                                       "Serial write error: device gone", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SerialLink, WaitsTheIntervalInTwoSecondTicksProbingTheLink) {
  write_settings({{"poll_interval", 1}});  // 5 s at least: three ticks
  auto port = use_fake_port();
  records([](int n) { return "{\"n\":" + std::to_string(n) + "}"; });
  start("/dev/fake0", /*with_wake=*/false);
  ASSERT_TRUE(wait_for("Sending: ", 2, 30));
  finish();
  auto ops = port->snapshot();
  auto first = std::find(ops.begin(), ops.end(), "write:8");
  ASSERT_NE(first, ops.end());
  auto second = std::find(first + 1, ops.end(), "write:8");
  ASSERT_NE(second, ops.end());
  // After the first record: the look for a reply, then three ticks with a probe each.
  std::vector<std::string> between(first + 1, second);
  EXPECT_THAT(between, ElementsAre("flush", "probe", "is_open", "probe", "is_open", "probe",
                                   "is_open", "probe"));
}

TEST_F(SerialLink, ARenameThatCannotBeSavedStaysQueuedAndLeavesTheConnectionAlone) {
  auto port = use_fake_port();
  queue_rename();
  records([](int n) { return "{\"n\":" + std::to_string(n) + "}"; }, "Desk 2");
  std::size_t failed_saves = 0;
  {
    FileSizeLimit full(64);
    start("/dev/fake0");
    while (failed_saves < 3 && wait_for("Device rename not saved: ", failed_saves + 1)) {
      if (++failed_saves < 3) wake_.set();
    }
  }
  ASSERT_EQ(failed_saves, 3u);
  // Room again: the next delivery commits the rename that stayed queued.
  wake_.set();
  ASSERT_TRUE(waiting_after_send());
  finish();
  EXPECT_EQ(count("Device renamed to "), 1u);
  EXPECT_EQ(count("Sending: "), 4u);
  EXPECT_EQ(count("Device rename not saved: "), 3u);  // once per poll that failed to save it
  EXPECT_EQ(count("Serial write error"), 0u);
  EXPECT_EQ(count("Reconnecting"), 0u);
  EXPECT_EQ(port->made, 1);
  EXPECT_EQ(port->written, "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
  const Json cfg = read_settings();
  EXPECT_EQ(cfg["device_name"], "Desk 2");
  EXPECT_EQ(cfg["pending_name"], "");
}

TEST_F(SerialLink, CommitsOnlyTheRenameTheDeliveredRecordCarried) {
  auto port = use_fake_port();
  struct Case {
    const char* record;
    std::optional<std::string> name;
    const char* device_name_after;
    const char* pending_after;
  };
  const std::vector<Case> cases = {
      {R"({"nm":"Shelf"})", "Shelf", "Shelf", ""},    // the record carried the queued name
      {R"({"nm":"Desk"})", "Desk", "Desk", "Shelf"},  // built before the rename was queued
      {R"({"s":1})", std::nullopt, "Shelf", ""},      // no name in the record (demo): as before
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    write_settings({{"poll_interval", 600}, {"device_name", "Desk"}, {"pending_name", "Shelf"}});
    const std::string record = c.record;
    records([record](int) { return record; }, c.name);
    wake_.set();
    stop_.clear();
    start("/dev/fake0");
    ASSERT_TRUE(wait_for("Wake — pushing payload now", count("Wake — pushing payload now") + 1));
    finish();
    Json cfg = read_settings();
    EXPECT_EQ(cfg["device_name"], c.device_name_after);
    EXPECT_EQ(cfg["pending_name"], c.pending_after);
  }
  EXPECT_EQ(count("Device renamed to 'Shelf' — will reconnect under the new name"), 2u);
}

}  // namespace
}  // namespace tolvo
