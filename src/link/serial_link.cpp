#include "link/serial_link.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "core/app.h"
#include "core/excerpt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/stopped.h"

namespace tolvo {
namespace {

constexpr int ESPRESSIF_VID = 0x303A;
constexpr int ESP32S3_PIDS[] = {0x1001, 0x4001};  // normal running mode, download mode
constexpr const char* MATCH_WORDS[] = {"espressif", "usb jtag"};
constexpr double REPLY_PAUSE = 0.05;  // seconds between the last chunk and the look for a reply
constexpr double READ_TIMEOUT = 1.0;  // seconds
// A record's writes may take this many times as long as the line needs for it (start bit,
// eight data bits, stop bit per byte) before the device counts as no longer reading; the floor
// covers the driver's and the device's own latency.
constexpr double BITS_PER_BYTE = 10.0;
constexpr double WRITE_TIME_FACTOR = 10.0;
constexpr double WRITE_TIMEOUT_FLOOR = 2.0;  // seconds

const std::string DELAY_TEXT = std::to_string(RECONNECT_DELAY);

void pause_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The reply as text: invalid UTF-8 shows up as U+FFFD instead of failing the poll.
std::string decode_reply(const std::string& bytes) {
  return QString::fromUtf8(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())))
      .toStdString();
}

// Seconds one record of `size` bytes (line feed included) may take to leave the port, our own
// pauses between its chunks included.
double write_timeout(std::size_t size, int baud) {
  const double line_time = static_cast<double>(size) * BITS_PER_BYTE / std::max(baud, 1);
  const double chunks = static_cast<double>((size + SERIAL_CHUNK - 1) / SERIAL_CHUNK);
  return WRITE_TIMEOUT_FLOOR + WRITE_TIME_FACTOR * line_time + chunks * SERIAL_INTER_CHUNK_DELAY;
}

}  // namespace

std::optional<std::string> find_serial_port() {
  const std::vector<SerialPortInfo> by_id = list_serial_ports();
  for (const SerialPortInfo& p : by_id) {
    if (p.vid == ESPRESSIF_VID && p.pid &&
        std::find(std::begin(ESP32S3_PIDS), std::end(ESP32S3_PIDS), *p.pid) !=
            std::end(ESP32S3_PIDS)) {
      return p.device;
    }
  }
  // Boards whose driver reports no USB identifiers still name themselves.
  const std::vector<SerialPortInfo> by_text = list_serial_ports();
  for (const SerialPortInfo& p : by_text) {
    std::string text = lower(p.description.value_or("") + " " + p.manufacturer.value_or(""));
    for (const char* word : MATCH_WORDS) {
      if (text.find(word) != std::string::npos) return p.device;
    }
  }
  return std::nullopt;
}

SerialLink::SerialLink(std::string port_or_auto, int baud, LinkEvents events)
    : Link(SendStepRule{"Serial write error: ", "Poll error: ", false}),
      port_or_auto_(std::move(port_or_auto)),
      baud_(baud),
      events_(events) {}

SerialLink::~SerialLink() = default;

bool SerialLink::find() {
  if (port_or_auto_ != "auto") {
    port_path_ = port_or_auto_;
    return true;
  }
  set_status("warn", "USB — scanning for ESP32-S3…");
  std::optional<std::string> found = find_serial_port();
  if (!found) {
    log("No ESP32-S3 on USB (VID 0x303A). Retrying in " + DELAY_TEXT + "s...");
    set_status("warn", "USB — no ESP32-S3, retrying in " + DELAY_TEXT + "s");
    return false;
  }
  port_path_ = *found;
  log("Auto-detected ESP32-S3 on " + excerpt(port_path_, PATH_EXCERPT_CHARS));
  return true;
}

void SerialLink::open() {
  log("Opening serial port " + excerpt(port_path_, PATH_EXCERPT_CHARS) + " @ " +
      std::to_string(baud_) + "...");
  try {
    port_ = make_serial_port();
    port_->open(port_path_, baud_, READ_TIMEOUT);
  } catch (const std::exception& e) {
    // Other errors are no matter of the port: they leave the link.
    if (!is_transport_failure(e)) throw;
    log(std::string("Serial open failed: ") + e.what());
    set_status("err", std::string("USB error: ") + e.what());
    throw ConnectionLost(e.what());
  }
  log("Serial open: " + excerpt(port_path_, PATH_EXCERPT_CHARS));
  set_status("ok", "USB — connected on " + excerpt(port_path_, PATH_EXCERPT_CHARS));
}

// A port that went away shows in the wait after the record, or as a failed write.
bool SerialLink::connected() const {
  return port_ != nullptr;
}

void SerialLink::send(const std::string& record) {
  const std::string bytes = record + "\n";
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(write_timeout(bytes.size(), baud_));
  const auto stopped = [this] { return events_.should_stop(); };
  for (std::size_t off = 0; off < bytes.size(); off += SERIAL_CHUNK) {
    port_->write(std::string_view(bytes).substr(off, SERIAL_CHUNK));
    const double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    port_->flush(std::max(left, 0.0), stopped);
    pause_for(SERIAL_INTER_CHUNK_DELAY);
  }
  pause_for(REPLY_PAUSE);
  if (std::size_t waiting = port_->bytes_waiting()) {
    std::string reply = strip(decode_reply(port_->read(waiting)));
    if (!reply.empty()) log("Device: " + excerpt(reply, EXCERPT_CHARS, true));
  }
}

bool SerialLink::wait_tick() {
  if (events_.wake) {
    if (!events_.wake->wait_for(TICK)) return false;
    events_.wake->clear();
    return true;
  }
  wait_unless_stopped(TICK);
  return false;
}

bool SerialLink::still_up() {
  bool up = port_->is_open();
  try {
    if (up) port_->bytes_waiting();
  } catch (const std::exception& e) {
    if (!is_transport_failure(e)) throw;
    up = false;
  }
  // A stop that comes with the drop is no drop to report.
  if (!up && !events_.should_stop()) {
    log("Serial link dropped — reconnecting");
    set_status("warn", "USB — link dropped, reconnecting");
  }
  return up;
}

void SerialLink::close() {
  if (!port_) return;
  port_->close();
  port_.reset();
}

void SerialLink::pause() {
  wait_unless_stopped(RECONNECT_DELAY);
}

void SerialLink::reconnecting() {
  log("Reconnecting in " + DELAY_TEXT + "s...");
}

void SerialLink::wait_unless_stopped(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!events_.should_stop()) {
    double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    // Only one event can be waited on; with a reload event to watch as well, look again often.
    double slice = events_.reload ? std::min(left, 0.1) : left;
    if (events_.stop) {
      events_.stop->wait_for(slice);
    } else if (events_.reload) {
      events_.reload->wait_for(slice);
    } else {
      pause_for(slice);
    }
  }
}

}  // namespace tolvo
