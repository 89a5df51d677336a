#pragma once

// What the Bluetooth LE end-to-end tests share: a client of the fake BlueZ (its control method
// and its record of calls) and a run of the built daemon with a settings file of the test's
// own, whose log is read line by line.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_env.h"

namespace tolvo::testing {

using namespace std::chrono_literals;
using BleJson = nlohmann::ordered_json;

// A scan takes 10 s and a connection attempt up to 15 s (plus the close); a sanitizer build runs
// everything slower. No test relies on a step being quick, only on it ending.
constexpr std::chrono::milliseconds kBleStep = 120s;

// Polls `done` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The fake BlueZ that with_bluez.sh runs: fake_bluez.py describes its requests and records.
class FakeBluez {
 public:
  // Applies one request of the fake's Configure method.
  ::testing::AssertionResult configure(const BleJson& request) const {
    ChildProcess send("dbus-send",
                      {"--system", "--print-reply", "--dest=org.bluez", "/org/tolvo/FakeBluez",
                       "org.tolvo.FakeBluez.Configure", "string:" + request.dump()});
    if (send.wait(30s) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Configure " << request.dump() << ": " << send.err();
  }

  // Every call recorded since the last reset, in order. A line still being written is left
  // for the next look.
  std::vector<BleJson> events(const std::string& kind = "") const {
    std::vector<BleJson> out;
    std::error_code ec;
    if (std::filesystem::file_size(path_, ec) > kMaxEventBytes) {
      ADD_FAILURE() << "the fake's record grew past " << kMaxEventBytes << " bytes";
      return out;
    }
    const std::string text = read_file(path_);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      BleJson e = BleJson::parse(text.substr(start, nl - start), nullptr, false);
      if (e.is_object() && (kind.empty() || e.value("ev", "") == kind)) out.push_back(e);
    }
    return out;
  }

 private:
  static constexpr std::uintmax_t kMaxEventBytes = 64 << 20;
  std::string path_ = std::getenv("TOLVO_FAKE_BLUEZ_EVENTS");
};

// The daemon's log messages in `out` (its standard output), in order, without their time stamps.
// Other lines there ("[token_crypt] …") are not the log.
inline std::vector<std::string> log_lines(const std::string& out) {
  constexpr std::string_view kStamp = "[dd:dd:dd] ";
  auto is_log_line = [&](const std::string& line) {
    if (line.size() < kStamp.size()) return false;
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
      const char c = line[i];
      if (kStamp[i] == 'd' ? !(c >= '0' && c <= '9') : c != kStamp[i]) return false;
    }
    return true;
  };
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = out.substr(start, nl - start);
    if (is_log_line(line)) lines.push_back(line.substr(kStamp.size()));
  }
  return lines;
}

inline std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "unknown";
}

// Writes `text` to `name` under the build tree's artifacts/ folder.
inline void keep_output(const std::string& name, const std::string& text) {
  write_file(std::filesystem::path(TOLVO_BUILD_DIR) / "artifacts" / name, text);
}

// One run of `tolvo-daemon --headless --demo` under a temporary home, with `config` as its
// settings file.
class BleDaemon {
 public:
  explicit BleDaemon(const BleJson& config) {
    write_file(config_file(), config.dump(2));
    process_ = std::make_unique<ChildProcess>(
        TOLVO_BUILD_DIR "/tolvo-daemon", std::vector<std::string>{"--headless", "--demo"},
        std::map<std::string, std::optional<std::string>>{
            {"HOME", home_.str()}, {"XDG_CONFIG_HOME", (home_.path() / "config").string()}});
  }

  // The run's output is kept in the build tree, for reading a run that passed as well.
  ~BleDaemon() {
    process_->wait(0ms);
    keep_output("ble_" + current_test_name() + ".log", output());
  }

  ChildProcess& process() { return *process_; }
  std::filesystem::path config_file() const {
    return home_.path() / "config" / "tolvo" / "config.json";
  }
  BleJson saved_config() const { return BleJson::parse(read_file(config_file()), nullptr, false); }

  // The log's messages in order, without their time stamps.
  std::vector<std::string> lines() const { return log_lines(process_->out()); }

  // How many messages are `line`, or begin with it when it ends in "*".
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const std::string& l : lines()) n += matches(l, line);
    return n;
  }

  // Waits until `line` (as for count) has been logged `times` times.
  bool wait_for(const std::string& line, std::size_t times = 1,
                std::chrono::milliseconds limit = kBleStep) const {
    return eventually([&] { return count(line) >= times; }, limit);
  }

  // Standard output and error, for failure messages.
  std::string output() const { return process_->out() + "--- stderr:\n" + process_->err(); }

  static bool matches(const std::string& line, const std::string& pattern) {
    if (!pattern.empty() && pattern.back() == '*') {
      return line.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    }
    return line == pattern;
  }

 private:
  TempDir home_;
  std::unique_ptr<ChildProcess> process_;
};

// Where the `nth` (from 1) message matching `pattern` (as for BleDaemon::count) stands, at or
// after `from`; lines.size() when there is none.
inline std::size_t index_of(const std::vector<std::string>& lines, const std::string& pattern,
                            std::size_t nth = 1, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (BleDaemon::matches(lines[i], pattern) && --nth == 0) return i;
  }
  return lines.size();
}

// Whether the messages from `from` on begin with `expected` (patterns as for BleDaemon::count).
inline ::testing::AssertionResult lines_at(const std::vector<std::string>& lines, std::size_t from,
                                           const std::vector<std::string>& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (from + i >= lines.size()) {
      return ::testing::AssertionFailure() << "the log ends before \"" << expected[i] << "\"";
    }
    if (!BleDaemon::matches(lines[from + i], expected[i])) {
      return ::testing::AssertionFailure() << "line " << from + i << " is \"" << lines[from + i]
                                           << "\", expected \"" << expected[i] << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

// The records the daemon logged as sent: each "Sending: " line directly followed by "Sent OK".
inline std::vector<std::string> sent_records(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  const std::string prefix = "Sending: ";
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0 && lines[i + 1] == "Sent OK") {
      out.push_back(lines[i].substr(prefix.size()));
    }
  }
  return out;
}

}  // namespace tolvo::testing
