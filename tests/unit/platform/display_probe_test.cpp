// The display probe against real sockets: listeners on loopback TCP, in the abstract namespace
// and in a folder, sockets whose server has gone, and names that are no display at all.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/display_probe.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::StartsWith;
using testing::TempDir;

// A listening stream socket; closing it leaves a file-system socket behind with nobody serving.
class Listener {
 public:
  ~Listener() { close(); }
  // Loopback TCP on `port`; false when the port is taken.
  bool tcp(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return listen_on(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // A Unix socket at `path`, or in the abstract namespace under that name.
  bool unix_socket(const std::string& path, bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                            (abstract ? 0 : 1));
    return listen_on(reinterpret_cast<sockaddr*>(&addr), len);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool listen_on(const sockaddr* addr, socklen_t len) {
    if (fd_ < 0 || ::bind(fd_, addr, len) != 0 || ::listen(fd_, 4) != 0) {
      close();
      return false;
    }
    return true;
  }
  int fd_ = -1;
};

// The first display number from 50 whose TCP port is free here, now served by `server`.
int serve_tcp_display(Listener& server) {
  for (int n = 50; n < 200; ++n) {
    if (server.tcp(6000 + n)) return n;
  }
  return -1;
}

TEST(DisplayProbe, AnXServerCountsOnlyWhileItTakesConnections) {
  Listener server;
  const int n = serve_tcp_display(server);
  ASSERT_GE(n, 0);
  const std::string num = std::to_string(n);
  for (const std::string& display : {"127.0.0.1:" + num, "127.0.0.1:" + num + ".0",
                                     "tcp/127.0.0.1:" + num, "localhost:" + num}) {
    EXPECT_EQ(x11_display_problem(display), std::nullopt) << display;
  }
  server.close();
  const auto gone = x11_display_problem("127.0.0.1:" + num);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, "cannot connect to X display '127.0.0.1:" + num +
                       "': 127.0.0.1:" + std::to_string(6000 + n) + ": Connection refused");
}

#if defined(__linux__)
// A local display is served through the abstract socket of its number alone, as in a sandbox
// whose /tmp is private.
TEST(DisplayProbe, ALocalXServerIsFoundByItsAbstractSocket) {
  Listener server;
  int n = 50;
  for (; n < 200; ++n) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    if (!std::filesystem::exists(path) && server.unix_socket(path, true)) break;
  }
  ASSERT_LT(n, 200);
  EXPECT_EQ(x11_display_problem(":" + std::to_string(n)), std::nullopt);
  EXPECT_EQ(x11_display_problem("unix:" + std::to_string(n) + ".0"), std::nullopt);
  server.close();
  const auto gone = x11_display_problem(":" + std::to_string(n));
  ASSERT_TRUE(gone.has_value());
  EXPECT_THAT(*gone, StartsWith("cannot connect to X display ':" + std::to_string(n) +
                                "': /tmp/.X11-unix/X" + std::to_string(n) + ": "));
}
#endif

TEST(DisplayProbe, NamesThatAreNoDisplayAreRefusedWithoutAConnection) {
  struct Case {
    std::string display;
    std::string problem;
  } cases[] = {
      {"", "DISPLAY is empty"},
      {"99", "X display '99' is not a display name"},
      {":", "X display ':' is not a display name"},
      {":x", "X display ':x' is not a display name"},
      {":-1", "X display ':-1' is not a display name"},
      {":99999", "X display ':99999' is not a display name"},
      {"decnet::0", "X display 'decnet::0' is not a display name"},
      {"smoke/host:0", "X display 'smoke/host:0' names a protocol that cannot be checked"},
      {std::string(5000, 'a') + ":0",
       "X display '" + std::string(200, 'a') + "' is not a display name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(x11_display_problem(c.display), c.problem) << c.display.substr(0, 40);
  }
}

TEST(DisplayProbe, AWaylandSocketCountsOnlyWhileACompositorServesIt) {
  TempDir runtime;
  const std::string live = runtime.str() + "/wayland-1";
  const std::string stale = runtime.str() + "/wayland-2";
  Listener compositor, crashed;
  ASSERT_TRUE(compositor.unix_socket(live, false));
  ASSERT_TRUE(crashed.unix_socket(stale, false));
  crashed.close();  // the socket file stays, nobody listens
  testing::write_file(runtime.path() / "wayland-3", "not a socket");

  struct Case {
    std::string name;
    std::string runtime_dir;
    std::optional<std::string> problem;
  } cases[] = {
      {"wayland-1", runtime.str(), std::nullopt},
      {live, "", std::nullopt},  // an absolute name needs no runtime folder
      {"wayland-2", runtime.str(),
       "cannot connect to Wayland display 'wayland-2': " + stale + ": Connection refused"},
      {"wayland-3", runtime.str(),
       "cannot connect to Wayland display 'wayland-3': " + runtime.str() +
           "/wayland-3: Connection refused"},
      {"wayland-4", runtime.str(),
       "cannot connect to Wayland display 'wayland-4': " + runtime.str() +
           "/wayland-4: No such file or directory"},
      {"wayland-1", "", "cannot find Wayland display 'wayland-1': XDG_RUNTIME_DIR is not set"},
      {"", runtime.str(), "WAYLAND_DISPLAY is empty"},
      {"wayland-" + std::string(200, '9'), runtime.str(),
       "cannot connect to Wayland display 'wayland-" + std::string(192, '9') + "': " +
           runtime.str() + "/wayland-" + std::string(200, '9') + ": not a usable socket path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wayland_display_problem(c.name, c.runtime_dir), c.problem)
        << c.name << " in '" << c.runtime_dir << "'";
  }
}

// Which display the window may use, from the session's variables: an X server on loopback TCP
// and a Wayland compositor that answer, and their twins that do not.
TEST(DisplayCheck, ThePlatformIsNamedOnlyWhereQtIsFreeToChooseAndOneDisplayAnswers) {
  TempDir runtime;
  Listener x_server, compositor;
  const int n = serve_tcp_display(x_server);
  ASSERT_GE(n, 0);
  ASSERT_TRUE(compositor.unix_socket(runtime.str() + "/wayland-1", false));
  const std::string x_live = "127.0.0.1:" + std::to_string(n);
  const std::string x_gone = "127.0.0.1:" + std::to_string(n) + "9";  // a port nobody serves
  const std::string wl_gone_problem =
      "cannot connect to Wayland display 'wayland-2': " + runtime.str() +
      "/wayland-2: No such file or directory";

  struct Case {
    const char* name;
    std::optional<std::string> qpa, display, wayland;
    std::optional<std::string> problem;  // the whole text, or how it begins
    std::string platform;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "no display to show a window on",
       ""},
      {"a platform without a display server", "offscreen", std::nullopt, "wayland-2", std::nullopt,
       ""},
      {"only X answers", std::nullopt, x_live, "wayland-2", std::nullopt, "xcb"},
      {"only Wayland answers", std::nullopt, x_gone, "wayland-1", std::nullopt, "wayland"},
      {"both answer: Qt picks", std::nullopt, x_live, "wayland-1", std::nullopt, ""},
      {"Qt told which: left to it", "wayland;xcb", x_gone, "wayland-1", std::nullopt, ""},
      {"options after a colon", "xcb:foo=1", x_live, std::nullopt, std::nullopt, ""},
      {"the named platform's variable unset", "wayland-egl", x_live, std::nullopt,
       "WAYLAND_DISPLAY is not set", ""},
      {"neither answers", std::nullopt, std::nullopt, "wayland-2", wl_gone_problem, ""},
      {"both gone, each named", "wayland;xcb", x_gone, "wayland-2",
       wl_gone_problem + "; cannot connect to X display '" + x_gone + "'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv qpa("QT_QPA_PLATFORM", c.qpa);
    testing::ScopedEnv display("DISPLAY", c.display);
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    testing::ScopedEnv dir("XDG_RUNTIME_DIR", runtime.str());
    const DisplayCheck check = check_display();
    if (c.problem) {
      ASSERT_TRUE(check.problem.has_value());
      EXPECT_THAT(*check.problem, StartsWith(*c.problem));
    } else {
      EXPECT_EQ(check.problem, std::nullopt);
    }
    EXPECT_EQ(check.platform, c.platform);
  }
}

}  // namespace
}  // namespace tolvo
