#pragma once

// An X display for window tests: Xvfb with a system-tray host (trayer), and the X command-line
// tools that look at it (xdotool, xwininfo, import).

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace tolvo::testing {

using namespace std::chrono_literals;

inline bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs an X tool to its end and returns its standard output ("" when it failed).
inline std::string x_tool(const std::string& display, const std::string& program,
                          const std::vector<std::string>& args) {
  ChildProcess p(program, args, {{"DISPLAY", display}});
  auto status = p.wait(30s);
  return status == 0 ? p.out() : std::string();
}

class XDisplay {
 public:
  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
  explicit XDisplay(bool with_tray, const std::string& screen = "1280x900x24") {
    for (const char* tool : {"Xvfb", "trayer", "xdotool", "xwininfo", "import"}) {
      if (!have_program(tool)) {
        error_ = std::string(tool) + " is missing: run scripts/install-deps.sh";
        return;
      }
    }
    // Xvfb picks a free display itself and prints its number. A server that a client then
    // cannot reach (one that lost its display to another server starting at the same moment)
    // is replaced by a fresh one, a few times.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (start(with_tray, screen)) return;
      stop();
    }
  }

 private:
  bool start(bool with_tray, const std::string& screen) {
    error_.clear();
    xvfb_ = std::make_unique<ChildProcess>(
        "Xvfb",
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"});
    if (!xvfb_->wait_for_output("\n", 30s)) {
      error_ = "Xvfb did not start: " + xvfb_->err();
      return false;
    }
    name_ = ":" + xvfb_->out().substr(0, xvfb_->out().find('\n'));
    if (!with_tray) return true;
    tray_ = std::make_unique<ChildProcess>(
        "trayer",
        std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "120", "--height", "24", "--transparent", "false",
                                 "--tint", "0x333333"},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", name_}});
    if (!wait_for_window("^panel$", 30s)) {
      error_ = "the tray host did not start on " + name_ + ": " + tray_->err() +
               " (Xvfb: " + xvfb_->err() + ")";
      return false;
    }
    return true;
  }

  void stop() {
    for (auto* p : {tray_.get(), xvfb_.get()}) {
      if (!p) continue;
      p->signal(SIGTERM);
      p->wait(10s);
    }
    tray_.reset();
    xvfb_.reset();
  }

 public:
  ~XDisplay() { stop(); }

  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  ChildProcess* tray_host() const { return tray_.get(); }

  // The id of a visible window whose name matches `pattern`, once there is one.
  std::optional<std::string> wait_for_window(const std::string& pattern,
                                             std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      std::string ids = x_tool(name_, "xdotool", {"search", "--onlyvisible", "--name", pattern});
      if (!ids.empty()) return ids.substr(0, ids.find('\n'));
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  std::string run(const std::string& program, const std::vector<std::string>& args) const {
    return x_tool(name_, program, args);
  }

  // Writes a PNG of one window (or of the whole screen with "root") and loads it.
  QImage screenshot(const std::string& window, const std::filesystem::path& file) const {
    std::filesystem::create_directories(file.parent_path());
    x_tool(name_, "import", {"-window", window, file.string()});
    return QImage(QString::fromStdString(file.string()));
  }

 private:
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> tray_;
  std::string name_;
  std::string error_;
};

// A pseudo-terminal standing in for the desk device's USB serial port.
class FakeSerialDevice {
 public:
  FakeSerialDevice() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
  }
  ~FakeSerialDevice() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

// The centre of the first solid block of `colour` at least `min_w` x `min_h` pixels whose top
// row lies in [y0, y1): how the test finds a checked radio button or the primary button.
inline std::optional<QPoint> find_block(const QImage& img, const QColor& colour, int min_w,
                                        int min_h, int y0, int y1,
                                        int max_w = std::numeric_limits<int>::max()) {
  const QRgb want = colour.rgb();
  auto is = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < img.width() && y < img.height() &&
           (img.pixel(x, y) & 0xffffff) == (want & 0xffffff);
  };
  for (int y = std::max(0, y0); y < std::min(y1, img.height()); ++y) {
    int x = 0;
    while (x < img.width()) {
      if (!is(x, y)) {
        ++x;
        continue;
      }
      int end = x;
      while (is(end, y)) ++end;
      if (end - x >= min_w && end - x <= max_w) {
        // Measured near the left edge: a button's label sits in its middle.
        int bottom = y;
        while (is(x + 3, bottom)) ++bottom;
        if (bottom - y >= min_h) return QPoint((x + end) / 2, (y + bottom) / 2);
      }
      x = end;
    }
  }
  return std::nullopt;
}

}  // namespace tolvo::testing
