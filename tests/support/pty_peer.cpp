#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tolvo::testing {
namespace {

double seconds_left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

std::chrono::steady_clock::time_point after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

}  // namespace

PtyPeer::PtyPeer() {
  int slave = -1;
  char name[256] = {};
  if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // openpty leaves both descriptors inheritable: a program the test starts afterwards would
  // hold the device side open, and closing it here would never reach the program under test.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  close(slave);
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvo-pty-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    close(master_);
    throw std::runtime_error("cannot make a folder for the pseudo-terminal's link");
  }
  folder_ = folder;
  // Named after the folder: a serial port library's lock file, if any, is named after the port.
  path_ = folder_ + "/tolvo-desk";
  if (symlink(name, path_.c_str()) != 0) {
    close(master_);
    rmdir(folder_.c_str());
    throw std::runtime_error("cannot link to the pseudo-terminal");
  }
}

PtyPeer::~PtyPeer() {
  close_master();
  rmdir(folder_.c_str());
}

void PtyPeer::pump(double timeout) {
  const auto deadline = after(timeout);
  while (master_ >= 0) {
    double left = seconds_left(deadline);
    pollfd pfd{master_, POLLIN, 0};
    // Rounding up by one keeps the last fraction of a millisecond from becoming a busy loop:
    // 0.0004 s left polls for 1 ms, not 0. With no time left it still polls once and takes bytes
    // that are already waiting.
    int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left * 1000) + 1 : 0);
    if (ready > 0 && (pfd.revents & POLLIN)) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        buffer_.append(buf, static_cast<std::size_t>(n));
        return;
      }
    }
    if (left <= 0) return;
    // With no slave open the master reports a hang-up (EIO) at once; look again shortly.
    if (ready != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PtyPeer::read_line(std::string& line, double timeout) {
  const auto deadline = after(timeout);
  while (true) {
    // The buffer is searched before the clock is checked, so a line already held is returned even
    // with a timeout of 0; new bytes are then not fetched.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    double left = seconds_left(deadline);
    if (left <= 0) return false;
    pump(left);
  }
}

// Uses up the whole timeout even if the bytes stop early, since a pause cannot be told from the
// end of sending.
std::string PtyPeer::read_all(double timeout) {
  const auto deadline = after(timeout);
  while (true) {
    double left = seconds_left(deadline);
    if (left <= 0) break;
    pump(left);
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

std::string PtyPeer::read_some(double timeout) {
  if (buffer_.empty()) pump(timeout);
  std::string out;
  out.swap(buffer_);
  return out;
}

void PtyPeer::write(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to pseudo-terminal failed");
    }
    off += static_cast<std::size_t>(n);
  }
}

void PtyPeer::stop_reading() {
  // O_NONBLOCK makes a full queue report EAGAIN, which ends the loops below, instead of blocking
  // the test. The descriptor is kept, so a second call works even if the program has locked out
  // new openers.
  if (filler_ < 0) filler_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (filler_ < 0) throw std::runtime_error("cannot open the pseudo-terminal's device side");
  // Large writes first, then single bytes, so that not even one byte of room is left.
  const std::string block(4096, 'x');
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    while (true) {
      ssize_t n = ::write(filler_, block.data(), size);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 && errno != EAGAIN) throw std::runtime_error("filling the pseudo-terminal failed");
      break;
    }
  }
}

bool PtyPeer::slave_closed(double within) {
  if (master_ < 0) return true;
  // The kernel tells the hang-up to the master from work it defers, so on a busy machine it
  // can come a moment after the other side's close() has returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(within);
  while (true) {
    pollfd pfd{master_, 0, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PtyPeer::close_master() {
  // The link goes first: from here on nothing opens this terminal by path() any more.
  if (!path_.empty()) unlink(path_.c_str());
  if (filler_ >= 0) {
    close(filler_);
    filler_ = -1;
  }
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
}

}  // namespace tolvo::testing
