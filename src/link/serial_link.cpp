#include "link/serial_link.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "platform/http.h"
#include "platform/serial_port.h"
#include "record/mood.h"
#include "record/payload.h"
#include "settings/config.h"

namespace tolvo {
namespace {

constexpr int ESPRESSIF_VID = 0x303A;
constexpr int ESP32S3_PIDS[] = {0x1001, 0x4001};  // normal running mode, download mode
constexpr const char* MATCH_WORDS[] = {"espressif", "usb jtag"};
constexpr double REPLY_PAUSE = 0.05;  // seconds between the last chunk and the look for a reply
constexpr double READ_TIMEOUT = 1.0;  // seconds

std::mutex g_source_mutex;
std::function<std::string()> g_record_source;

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

// The name the record asked the device to take, so that only a delivered rename is committed.
std::optional<std::string> carried_name(const std::string& record) {
  Json parsed = Json::parse(record, nullptr, false);
  const Json* nm = member(parsed, "nm");
  if (nm && nm->is_string()) return nm->get<std::string>();
  return std::nullopt;
}

// Errors of the port or of the operating system beneath it, which end a connection.
bool is_port_error(const std::exception& e) {
  return dynamic_cast<const SerialError*>(&e) || dynamic_cast<const std::system_error*>(&e);
}

class SerialLink {
 public:
  SerialLink(std::string port_or_auto, int baud, bool demo_mode, std::optional<std::string> token,
             Event* stop_event, Event* wake_event, Event* reload_event)
      : port_or_auto_(std::move(port_or_auto)),
        baud_(baud),
        demo_mode_(demo_mode),
        token_(std::move(token)),
        stop_event_(stop_event),
        wake_event_(wake_event),
        reload_event_(reload_event) {}

  void run() {
    while (true) {
      if (_should_stop()) return;
      std::string port;
      if (port_or_auto_ == "auto") {
        set_status("warn", "USB — scanning for ESP32-S3…");
        std::optional<std::string> found = find_serial_port();
        if (!found) {
          log("No ESP32-S3 on USB (VID 0x303A). Retrying in " + delay_ + "s...");
          set_status("warn", "USB — no ESP32-S3, retrying in " + delay_ + "s");
          wait_unless_stopped(RECONNECT_DELAY);
          continue;
        }
        port = *found;
        log("Auto-detected ESP32-S3 on " + port);
      } else {
        port = port_or_auto_;
      }

      if (connect(port) == Ended::Stopped) return;

      if (_should_stop()) return;
      log("Reconnecting in " + delay_ + "s...");
      wait_unless_stopped(RECONNECT_DELAY);
    }
  }

 private:
  enum class Ended { Stopped, Reconnect };
  enum class Sent { Ok, PortBroken };

  bool _should_stop() const {
    return (stop_event_ && stop_event_->is_set()) || (reload_event_ && reload_event_->is_set());
  }

  // A pause that a stop or reload cuts short, so the link never holds up shutting down.
  void wait_unless_stopped(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!_should_stop()) {
      double left =
          std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      // Only one event can be waited on; with a reload event to watch as well, look again often.
      double slice = reload_event_ ? std::min(left, 0.1) : left;
      if (stop_event_) {
        stop_event_->wait_for(slice);
      } else if (reload_event_) {
        reload_event_->wait_for(slice);
      } else {
        pause_for(slice);
      }
    }
  }

  // One connection: open, then send and wait until the link drops, fails or is stopped. The
  // port closes on every way out, errors that leave run_serial included.
  Ended connect(const std::string& port) {
    log("Opening serial port " + port + " @ " + std::to_string(baud_) + "...");
    std::unique_ptr<SerialPort> sp = make_serial_port();
    try {
      sp->open(port, baud_, READ_TIMEOUT);
      log("Serial open: " + port);
      set_status("ok", "USB — connected on " + port);
      while (true) {
        if (send_one(*sp) == Sent::PortBroken) {
          sp->close();
          return Ended::Reconnect;
        }
        const long long interval = _serial_interval(load_config());
        long long waited = 0;
        bool dropped = false;
        while (waited < interval && !_should_stop()) {
          if (wake_event_) {
            if (wake_event_->wait_for(TICK)) {
              wake_event_->clear();
              log("Wake — pushing payload now");
              break;
            }
          } else {
            wait_unless_stopped(TICK);
          }
          waited += TICK;
          if (!sp->is_open()) {
            dropped = true;
            break;
          }
          try {
            sp->bytes_waiting();
          } catch (const std::exception& e) {
            if (!is_port_error(e)) throw;
            dropped = true;
            break;
          }
        }
        if (_should_stop()) {
          sp->close();
          return Ended::Stopped;
        }
        if (dropped) {
          log("Serial link dropped — reconnecting");
          set_status("warn", "USB — link dropped, reconnecting");
          sp->close();
          return Ended::Reconnect;
        }
      }
    } catch (const std::exception& e) {
      if (!is_port_error(e)) throw;
      log(std::string("Serial open failed: ") + e.what());
      set_status("err", std::string("USB error: ") + e.what());
      sp->close();
      return Ended::Reconnect;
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

  Sent send_one(SerialPort& sp) {
    try {
      const std::string record = next_record();
      log("Sending: " + record);
      const std::string bytes = record + "\n";
      for (std::size_t off = 0; off < bytes.size(); off += SERIAL_CHUNK) {
        sp.write(std::string_view(bytes).substr(off, SERIAL_CHUNK));
        sp.flush();
        pause_for(SERIAL_INTER_CHUNK_DELAY);
      }
      pause_for(REPLY_PAUSE);
      if (std::size_t waiting = sp.bytes_waiting()) {
        std::string reply = strip(decode_reply(sp.read(waiting)));
        if (!reply.empty()) log("Device: " + reply);
      }
      _commit_pending_rename(carried_name(record));
    } catch (const HttpError& e) {
      log(std::string("API error: ") + e.what());
    } catch (const std::exception& e) {
      if (is_port_error(e)) {
        log(std::string("Serial write error: ") + e.what());
        return Sent::PortBroken;
      }
      log(std::string("Poll error: ") + e.what());
    }
    return Sent::Ok;
  }

  const std::string port_or_auto_;
  const int baud_;
  const bool demo_mode_;
  const std::optional<std::string> token_;
  Event* const stop_event_;
  Event* const wake_event_;
  Event* const reload_event_;
  const std::string delay_ = std::to_string(RECONNECT_DELAY);
};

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

long long _serial_interval(const Json& cfg) {
  const Json* v = member(cfg, "poll_interval");
  if (!v) return POLL_INTERVAL;
  return std::max<long long>(SHORTEST_INTERVAL, to_int(*v));
}

void run_serial(const std::string& port_or_auto, int baud, bool demo_mode,
                const std::optional<std::string>& token, Event* stop_event, Event* wake_event,
                Event* reload_event) {
  SerialLink(port_or_auto, baud, demo_mode, token, stop_event, wake_event, reload_event).run();
}

void _set_serial_record_source_for_testing(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(g_source_mutex);
  g_record_source = std::move(source);
}

}  // namespace tolvo
