#pragma once

// One window per user: the running daemon listens on a per-user local socket, and a second
// start asks it to show its window instead of running a second daemon beside it.

#include <QObject>
#include <chrono>
#include <functional>
#include <string>

class QLocalServer;

namespace tolvo {

// How long a second start waits for the running one to answer, all steps together.
inline constexpr std::chrono::milliseconds SHOW_REQUEST_TIMEOUT{1000};

// Asks the daemon listening at `socket_name` to show its window. True only when it answered
// that it did within `limit`; false when nobody listens, or the one listening is on its way out
// or hung.
bool ask_running_instance_to_show(const std::string& socket_name,
                                  std::chrono::milliseconds limit = SHOW_REQUEST_TIMEOUT);

// The listening side, on the UI thread: each "show" request calls `show` and is answered. The
// socket is its owner's only.
class InstanceServer : public QObject {
 public:
  InstanceServer(std::function<void()> show, QObject* parent = nullptr);
  // Starts listening at `socket_name`; false when that fails, or when another daemon already
  // listens there (one started beside a hung daemon never takes that one's socket). A socket
  // file that a crashed run left behind, which nobody listens on, is taken over.
  bool listen(const std::string& socket_name);

 private:
  void serve_next();
  std::function<void()> show_;
  QLocalServer* server_;
};

}  // namespace tolvo
