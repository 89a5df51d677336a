// Faults from outside, against the real code paths and the built daemon: writers killed in the
// middle of a write, a desk device that goes away in the middle of a record, services that
// accept a connection and never answer, a remote host that hangs, and settings files edited by
// hand into every wrong shape.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "claude_log_lines.h"
#include "core/json.h"
#include "github_server.h"
#include "http_server.h"
#include "pty_peer.h"
#include "settings/config.h"
#include "sources/claude/credentials.h"
#include "sources/claude/credentials_detail.h"
#include "temp_env.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::ChildProcess;
using testing::LoopbackHttpServer;
using testing::PtyPeer;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string kDaemon = TOLVO_BUILD_DIR "/tolvo-daemon";
constexpr uid_t kNobody = 65534;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Waits until the daemon's output holds `text` `n` times (it reaches us through a pipe a moment
// after the daemon wrote it).
bool wait_for_count(const testing::ChildProcess& p, const std::string& text, std::size_t n,
                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (occurrences(p.out(), text) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return occurrences(p.out(), text) == n;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Hands a folder tree to the unprivileged account the writers run as (see run_as_user).
void give_to_writer(const fs::path& root) {
  if (geteuid() != 0) return;
  ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
}

// Runs `body` in a forked child and returns its pid; the child ends with body's status. Run as
// root, the child first becomes "nobody": permission bits then bind it as they bind a user, for
// whom a read-only leftover is an obstacle that root would not notice. Returns once the child
// is about to run `body`, so that what the caller times next is the body's time alone (a fork
// of a sanitised program takes a while).
pid_t run_as_user(const std::function<int()>& body) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char byte = 0;
    if (pid > 0) (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return pid;
  }
  ::close(ready[0]);
  if (geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(90);
    }
  }
  (void)!::write(ready[1], "r", 1);
  ::close(ready[1]);
  int status = 91;
  try {
    status = body();
  } catch (...) {
    status = 92;
  }
  ::_exit(status);
}

int wait_status(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

// --- Writers killed in the middle of a write -----------------------------------------------

struct KillCase {
  std::string name;
  // Prepares the folder (before it is handed to the writer); returns the file that is written.
  std::function<fs::path(const fs::path& dir)> prepare;
  // One write of version `i % 2` through the real code path; false when the write failed.
  std::function<bool(int i)> write;
  mode_t mode;  // the file's permission bits, which every version must keep
};

Settings settings_version(int v) {
  Settings cfg;
  // The stored form of a token, so a save never asks a credential store.
  cfg.github_token = "keyring:tolvo-daemon:github_token";
  // Versions of different lengths, long enough that many kills land inside a write.
  cfg.device_name = std::string(v ? 90000 : 40000, v ? 'b' : 'a');
  cfg.poll_interval = v ? 30 : 60;
  return cfg;
}

Json oauth_version(int v) {
  Json oauth = Json::object();
  oauth["accessToken"] = "sk-ant-oat01-" + std::string(v ? 30000 : 70000, v ? 'B' : 'A');
  oauth["refreshToken"] = std::string("sk-ant-ort01-") + (v ? "second" : "first");
  oauth["expiresAt"] = v ? 1900000000000LL : 1800000000000LL;
  return oauth;
}

// Both take `dir` as the home folder, and its "config" folder as XDG_CONFIG_HOME.
fs::path prepare_settings(const fs::path& dir) {
  fs::create_directories(dir / "config" / "tolvo");
  return dir / "config" / "tolvo" / "config.json";
}

fs::path prepare_credentials(const fs::path& dir) {
  const fs::path file = dir / ".claude" / ".credentials.json";
  // Members the daemon does not own must come through every merge-write unchanged.
  Json doc = {{"claudeAiOauth",
               {{"accessToken", "sk-ant-oat01-initial"},
                {"refreshToken", "sk-ant-ort01-initial"},
                {"expiresAt", 1700000000000LL},
                {"scopes", Json::array({"user:inference", "user:profile"})},
                {"subscriptionType", "max"}}},
              {"mcpOAuth", {{"server", {{"token", std::string(20000, 'm')}}}}}};
  write_file(file, doc.dump(2));
  ::chmod(file.c_str(), 0640);
  return file;
}

const KillCase kKillCases[] = {
    {"settings", prepare_settings,
     [](int i) {
       save_settings(settings_version(i % 2));
       return true;
     },
     0600},
    {"credentials", prepare_credentials,
     [](int i) { return detail::_write_credentials(oauth_version(i % 2)); }, 0640},
};

TEST(KilledWriter, EveryKillLeavesTheOldOrTheNewFileWholeAndTheNextWriteWorks) {
  constexpr int kKills = 105;  // per file, so over 200 in all
  std::mt19937 rng(20261215);
  for (const KillCase& c : kKillCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv home("HOME", dir.str());
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "config").string());
    const fs::path file = c.prepare(dir.path());
    const std::string initial = fs::exists(file) ? read_file(file) : "";
    give_to_writer(dir.path());

    // The two versions exactly as one uninterrupted write leaves them.
    // How long one write takes here (sanitisers and a busy disk make it vary a lot): the kills
    // are spread over the first two or three.
    std::string version[2];
    auto write_time = std::chrono::steady_clock::duration::zero();
    for (int v : {0, 1}) {
      const auto started = std::chrono::steady_clock::now();
      pid_t pid = run_as_user([&] { return c.write(v) ? 0 : 1; });
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      write_time = std::max(write_time, std::chrono::steady_clock::now() - started);
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
      version[v] = read_file(file);
      ASSERT_GT(version[v].size(), 30000u);
    }
    ASSERT_NE(version[0], version[1]);
    std::set<std::string> whole = {version[0], version[1]};
    if (!initial.empty()) {
      write_file(file, initial);  // the kills start from the untouched file again
      ::chmod(file.c_str(), c.mode);
      whole.insert(initial);
    }

    const std::string base = file.filename().string();
    const std::string lock = base + ".tolvo-lock";
    const std::string tmp = base + ".tolvo-tmp.";  // and a part unique to each write
    auto temporaries_in = [&](const std::set<std::string>& names) {
      int n = 0;
      for (const auto& name : names) n += name.rfind(tmp, 0) == 0 ? 1 : 0;
      return n;
    };
    int left_tmp = 0, seen[2] = {0, 0};
    for (int k = 0; k < kKills; ++k) {
      pid_t pid = run_as_user([&] {
        for (int i = k;; ++i) {
          if (!c.write(i)) return 1;
        }
      });
      // From "inside the first write" to "the second or third write".
      const auto spread = k % 3 == 0 ? write_time / 2 : write_time * 2;
      std::uniform_int_distribution<long long> delay(0, spread.count());
      std::this_thread::sleep_for(std::chrono::steady_clock::duration(delay(rng)));
      ::kill(pid, SIGKILL);
      const int st = wait_status(pid);
      ASSERT_TRUE(WIFSIGNALED(st)) << "the writer stopped by itself: " << st;

      const std::string now = read_file(file);
      ASSERT_TRUE(whole.count(now)) << "kill " << k << " left " << now.size() << " bytes";
      if (now == version[0]) ++seen[0];
      if (now == version[1]) ++seen[1];
      struct stat sb {};
      ASSERT_EQ(::stat(file.c_str(), &sb), 0);
      ASSERT_EQ(sb.st_mode & 07777, c.mode);
      // At most the one temporary file of the write that was killed: the next writer clears a
      // leftover under the lock, so kills never pile them up.
      const std::set<std::string> names = names_in(file.parent_path());
      const int temporaries = temporaries_in(names);
      ASSERT_LE(temporaries, 1) << ::testing::PrintToString(names);
      ASSERT_EQ(names.size() - static_cast<std::size_t>(temporaries), names.count(lock) + 1)
          << ::testing::PrintToString(names);
      left_tmp += temporaries;
    }
    // The kills landed both between writes and inside them.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(left_tmp, 0);
    std::cout << c.name << ": " << kKills << " kills spread over writes of "
              << std::chrono::duration_cast<std::chrono::microseconds>(write_time).count()
              << " µs, " << left_tmp << " left the temporary file behind\n";

    // A leftover is harmless: the next writer removes it and replaces the file.
    pid_t pid = run_as_user([&] { return c.write(1) ? 0 : 1; });
    const int st = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(read_file(file), version[1]);
    EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>({base, lock}));
  }
}

TEST(KilledWriter, AReadOnlyLeftoverDoesNotCostTheNextWrite) {
  // A kill between giving the temporary file the old file's bits and the rename leaves it with
  // those bits; for a read-only credentials file that is a file its owner cannot open for
  // writing. A refresh whose write fails has spent the old refresh token.
  TempDir dir;
  ScopedEnv home("HOME", dir.str());
  const fs::path file = prepare_credentials(dir.path());
  ::chmod(file.c_str(), 0400);
  write_file(file.string() + ".tolvo-tmp", "{\"half\": ");
  ::chmod((file.string() + ".tolvo-tmp").c_str(), 0400);
  give_to_writer(dir.path());

  pid_t pid = run_as_user([&] { return detail::_write_credentials(oauth_version(1)) ? 0 : 1; });
  const int st = wait_status(pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "the first write after the kill failed";
  Json stored = Json::parse(read_file(file));
  EXPECT_EQ(stored["claudeAiOauth"]["refreshToken"], "sk-ant-ort01-second");
  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0400u);
  EXPECT_EQ(names_in(file.parent_path()),
            std::set<std::string>({".credentials.json", ".credentials.json.tolvo-lock"}));
}

// Two daemons (or a daemon and its window) write the same file at the same moments: neither
// may remove or rename the other's half-written temporary file, so every write succeeds and a
// reader only ever finds one whole version.
TEST(TwoWriters, WritingAtOnceNeverFailsNorShowsAHalfFile) {
  constexpr int kWrites = 120;  // per writer
  for (const KillCase& c : kKillCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv home("HOME", dir.str());
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "config").string());
    const fs::path file = c.prepare(dir.path());
    give_to_writer(dir.path());
    // The versions as one write alone leaves them.
    std::set<std::string> whole;
    for (int v : {0, 1}) {
      const int st = wait_status(run_as_user([&] { return c.write(v) ? 0 : 1; }));
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
      whole.insert(read_file(file));
    }
    ASSERT_EQ(whole.size(), 2u);

    pid_t writers[2];
    for (int w : {0, 1}) {
      writers[w] = run_as_user([&, w] {
        for (int i = 0; i < kWrites; ++i) {
          if (!c.write(i + w)) return 1;
        }
        return 0;
      });
    }
    int torn = 0, reads = 0;
    for (;;) {
      int done = 0;
      for (pid_t pid : writers) {
        siginfo_t info{};  // ended writers stay to be reaped below
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        done += info.si_pid == pid ? 1 : 0;
      }
      if (done == 2) break;
      torn += whole.count(read_file(file)) ? 0 : 1;
      ++reads;
    }
    for (pid_t pid : writers) {
      const int st = wait_status(pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a write failed: " << st;
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_TRUE(whole.count(read_file(file)));
    const std::string base = file.filename().string();
    EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>({base, base + ".tolvo-lock"}));
  }
}

// The system calls of one settings save by the built daemon, traced: the data reaches the disk
// before the rename makes it the file, and the rename itself is made durable.
TEST(KilledWriter, TheDaemonsSettingsSaveSyncsBeforeAndAfterTheRename) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  TempDir home;
  const fs::path cfg = home.path() / "config" / "tolvo" / "config.json";
  // A pending rename is committed (saved) after the first delivered record.
  write_file(cfg, R"({"poll_interval": 5, "pending_name": "Desk 2"})");
  PtyPeer device;
  const fs::path trace = home.path() / "trace";
  ChildProcess d("/usr/bin/strace",
                 {"-f", "-qq", "-o", trace.string(), "-e",
                  "trace=openat,open,fsync,fdatasync,rename,renameat,renameat2", kDaemon, "--demo",
                  "--headless", "--serial", device.path()},
                 {{"HOME", home.str()}, {"XDG_CONFIG_HOME", (home.path() / "config").string()}});
  ASSERT_TRUE(d.wait_for_output("Device renamed to 'Desk 2'", 60s)) << d.out() << d.err();
  // The line is logged just before the save.
  for (int i = 0; i < 1500 && read_file(cfg).find(R"("pending_name": "")") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_THAT(read_file(cfg), HasSubstr(R"("pending_name": "")"));
  // strace ends with the program it runs.
  std::istringstream children(read_file("/proc/" + std::to_string(d.pid()) + "/task/" +
                                        std::to_string(d.pid()) + "/children"));
  pid_t daemon = 0;
  ASSERT_TRUE(children >> daemon);
  ::kill(daemon, SIGINT);
  EXPECT_EQ(d.wait(30s), 0) << d.out() << d.err();

  // Follow the temporary file's descriptor and the folder's, on the saving thread only.
  const std::string tmp = cfg.string() + ".tolvo-tmp.";  // and the part unique to the write
  const std::string dir = cfg.parent_path().string();
  std::istringstream in(read_file(trace));
  std::string tid, tmp_fd, dir_fd;
  std::vector<std::string> steps;
  for (std::string l; std::getline(in, l);) {
    // "<tid> <name>(<args>) = <result>", or "… <unfinished ...>" without a result yet.
    const auto space = l.find(' ');
    const auto open = l.find('(');
    if (space == std::string::npos || open == std::string::npos || open < space) continue;
    const std::string who = l.substr(0, space);
    const std::string name = strip(l.substr(space, open - space));
    // The result follows the arguments' closing parenthesis after padding.
    const auto done = l.rfind(" = ");
    const auto close = done == std::string::npos ? done : l.rfind(')', done);
    const std::string args =
        l.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    std::string ret;
    if (close != std::string::npos) {
      ret = l.substr(done + 3);
      ret = ret.substr(0, ret.find(' '));
    }
    if (!tid.empty() && who != tid) continue;
    if ((name == "openat" || name == "open") && args.find('"' + tmp) != std::string::npos) {
      tid = who;
      tmp_fd = ret;
      steps.push_back("open tmp");
    } else if (tid.empty()) {
      continue;
    } else if ((name == "fsync" || name == "fdatasync") && !tmp_fd.empty() && args == tmp_fd) {
      steps.push_back("sync tmp");
    } else if (name.rfind("rename", 0) == 0 && args.find('"' + tmp) != std::string::npos) {
      steps.push_back("rename");
      tmp_fd.clear();  // closed by now; its number comes round again
    } else if ((name == "openat" || name == "open") &&
               args.find('"' + dir + '"') != std::string::npos) {
      dir_fd = ret;
    } else if ((name == "fsync" || name == "fdatasync") && !dir_fd.empty() && args == dir_fd) {
      steps.push_back("sync folder");
      break;
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"open tmp", "sync tmp", "rename", "sync folder"}))
      << read_file(trace).substr(0, 20000);
}

// --- A live daemon against loopback services -----------------------------------------------

double now_s() {
  return static_cast<double>(std::time(nullptr));
}

CannedResponse usage_ok() {
  const long long t = static_cast<long long>(now_s());
  return CannedResponse{200,
                        {{"anthropic-ratelimit-unified-5h-utilization", "0.25"},
                         {"anthropic-ratelimit-unified-5h-reset", std::to_string(t + 3600)},
                         {"anthropic-ratelimit-unified-5h-status", "allowed"},
                         {"anthropic-ratelimit-unified-7d-utilization", "0.5"},
                         {"anthropic-ratelimit-unified-7d-reset", std::to_string(t + 86400)}},
                        R"({"id":"msg"})"};
}

// A temporary home with a Claude Code login that needs no refresh, and the environment that
// points the daemon at it and at the loopback usage service.
class LiveHome {
 public:
  explicit LiveHome(const std::string& api_url) {
    Json creds = {{"claudeAiOauth",
                   {{"accessToken", "sk-ant-oat01-fault-injection"},
                    {"refreshToken", "sk-ant-ort01-fault-injection"},
                    {"expiresAt", static_cast<long long>((now_s() + 86400) * 1000)}}}};
    write_file(home.path() / ".claude" / ".credentials.json", creds.dump());
    env = {{"HOME", home.str()},
           {"XDG_CONFIG_HOME", (home.path() / "config").string()},
           {"TOLVO_API_URL", api_url},
           {"TOLVO_CONSOLE_URL", api_url},
           {"TOLVO_GITHUB_API_URL", testing::closed_loopback_url()}};
  }
  fs::path settings() const { return home.path() / "config" / "tolvo" / "config.json"; }

  TempDir home;
  std::map<std::string, std::optional<std::string>> env;
};

// --- The desk device goes away in the middle of a record -----------------------------------

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

std::string descriptor_list(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); ++it) {
    out +=
        it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
  }
  return out;
}

// Points the link at a new terminal in one step, as udev re-points a /dev/serial/by-id link
// when the device comes back.
void point_link(const fs::path& link, const std::string& target) {
  const fs::path next = link.string() + ".next";
  fs::remove(next);
  fs::create_symlink(target, next);
  fs::rename(next, link);
}

TEST(DeviceGone, TheDaemonReconnectsAfterEveryCutRecordWithoutGainingDescriptors) {
  constexpr int kCycles = 30;
  TempDir home;
  write_file(home.path() / "config" / "tolvo" / "config.json", R"({"poll_interval": 5})");
  // A link name of our own: the port's lock file, if any, is named after it.
  const fs::path link = home.path() / ("tolvo-desk-" + std::to_string(::getpid()));
  auto peer = std::make_unique<PtyPeer>();
  point_link(link, peer->path());
  ChildProcess d(kDaemon, {"--demo", "--headless", "--serial", link.string()},
                 {{"HOME", home.str()}, {"XDG_CONFIG_HOME", (home.path() / "config").string()}});

  std::size_t baseline = 0;
  std::string baseline_list;
  int cut_mid_record = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::string start = peer->read_some(60);
    ASSERT_FALSE(start.empty()) << "no record after reconnecting\n" << d.out();
    if (start.find('\n') == std::string::npos) ++cut_mid_record;
    ASSERT_TRUE(wait_for_count(d, "] Serial open: " + link.string() + "\n",
                               static_cast<std::size_t>(cycle + 1), 10s))
        << d.out();
    // Counted while the port is open and a record is on its way, the same moment every cycle.
    const std::size_t fds = open_descriptors(d.pid());
    if (cycle == 2) {
      baseline = fds;
      baseline_list = descriptor_list(d.pid());
    } else if (cycle > 2) {
      ASSERT_LE(fds, baseline + 2) << "at first:\n"
                                   << baseline_list << "now:\n"
                                   << descriptor_list(d.pid());
    }
    auto next = std::make_unique<PtyPeer>();
    point_link(link, next->path());
    peer = std::move(next);  // the old terminal's device side closes here
  }
  // After all that, a whole record again.
  std::string line;
  ASSERT_TRUE(peer->read_line(line, 60)) << d.out();
  EXPECT_TRUE(Json::parse(line).is_object()) << line;
  EXPECT_GE(cut_mid_record, kCycles / 2);
  std::cout << kCycles << " cuts (" << cut_mid_record << " in the middle of a record), " << baseline
            << " descriptors open at cycle 2, " << open_descriptors(d.pid()) << " at the end\n";

  const std::string out = d.out();
  EXPECT_EQ(occurrences(out, "] Reconnecting in 2s...\n"), static_cast<std::size_t>(kCycles))
      << out;
  // Each cut shows as a failed write or as a dropped link, never as anything else.
  EXPECT_EQ(occurrences(out, "] Serial write error: ") +
                occurrences(out, "] Serial link dropped — reconnecting\n"),
            static_cast<std::size_t>(kCycles))
      << out;
  EXPECT_THAT(out, Not(HasSubstr("Poll error")));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(30s), 0) << d.out() << d.err();
}

// --- A service that accepts and never answers ----------------------------------------------

TEST(SilentService, AUsageProbeThatGetsNoAnswerEndsAtItsTimeOutAndTheNextPollComes) {
  LoopbackHttpServer api;
  CannedResponse held = usage_ok();
  held.hold = true;  // accepted, read, never answered
  api.reply_sequence("POST", "/v1/messages", {held, usage_ok()});
  LiveHome h(api.url());
  write_file(h.settings(), R"({"poll_interval": 5})");
  PtyPeer device;
  ChildProcess d(kDaemon, {"--headless", "--serial", device.path()}, h.env);

  // The probe's time-out is 30 s; the limits here only bound a hang.
  ASSERT_TRUE(d.wait_for_output("] API error: HTTP request failed: ", 90s)) << d.out();
  std::string line;
  ASSERT_TRUE(device.read_line(line, 60)) << d.out();
  EXPECT_EQ(Json::parse(line)["s"], 25);
  EXPECT_GE(api.request_count(), 2u);
  EXPECT_TRUE(d.wait(0ms) == std::nullopt) << d.out();
  api.release_held();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(30s), 0) << d.out() << d.err();
}

// --- A remote host that hangs --------------------------------------------------------------

// Whether `pid` still runs, or is a zombie that `parent` has failed to reap. A zombie whose
// parent is someone else (it was handed on when its own parent died) is not ours to reap.
bool left_behind(pid_t pid, pid_t parent) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;  // gone
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return state != 'Z' || ppid == parent;
}

TEST(HungRemote, TheHostIsGivenUpAtItsTimeOutAndTheRecordCarriesTheLocalNumbers) {
  LoopbackHttpServer api;
  api.reply("POST", "/v1/messages", usage_ok());
  LiveHome h(api.url());
  write_file(h.settings(), R"({"poll_interval": 5, "remote_claude_hosts": ["stuck", "proxied"]})");
  write_file(h.home.path() / ".claude/projects/-home-me-proj/local.jsonl",
             testing::assistant_line("s1", 1.5, 100, 20));
  // An ssh that never ends, and for the second host one that waits on a helper of its own (a
  // proxy command) that never ends either. Each process notes its id first.
  const fs::path bin = h.home.path() / "bin";
  const fs::path pids = h.home.path() / "ssh-pids";
  write_file(bin / "ssh", "#!/bin/sh\necho $$ >> " + pids.string() +
                              "\nif [ \"$5\" = proxied ]; then\n  sleep 3600 &\n  echo $! >> " +
                              pids.string() + "\n  wait\nfi\nexec sleep 3600\n");
  ::chmod((bin / "ssh").c_str(), 0755);
  auto env = h.env;
  env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  PtyPeer device;
  ChildProcess d(kDaemon, {"--headless", "--serial", device.path()}, env);

  std::string line;
  ASSERT_TRUE(device.read_line(line, 60)) << d.out();
  EXPECT_THAT(d.out(), HasSubstr("] remote Claude logs: stuck timed out after 12s\n"));
  EXPECT_THAT(d.out(), HasSubstr("] remote Claude logs: proxied timed out after 12s\n"));
  const Json record = Json::parse(line);
  EXPECT_EQ(record["c"], 1.5) << line;
  EXPECT_EQ(record["tk"], 120) << line;

  std::istringstream listed(read_file(pids));
  std::vector<pid_t> started;
  for (pid_t p; listed >> p;) started.push_back(p);
  ASSERT_EQ(started.size(), 3u);
  for (pid_t p : started) {
    // Killed processes are gone a moment later.
    for (int i = 0; i < 250 && left_behind(p, d.pid()); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(left_behind(p, d.pid())) << "process " << p << " of the ssh run is still there";
    if (left_behind(p, d.pid())) ::kill(p, SIGKILL);
  }
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(30s), 0) << d.out() << d.err();
}

// --- A log line nested a million levels deep -----------------------------------------------

TEST(DeepLogLine, TheDaemonSkipsItAtEveryPollAndSendsTheOtherLinesNumbers) {
  LoopbackHttpServer api;
  api.reply("POST", "/v1/messages", usage_ok());
  LiveHome h(api.url());
  write_file(h.settings(), R"({"poll_interval": 5})");
  const std::string deep = R"({"type":"assistant","timestamp":")" + testing::iso_now_utc() +
                           R"(","message":{"usage":{"input_tokens":5000000},"content":)" +
                           std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}}\n";
  write_file(h.home.path() / ".claude/projects/-home-me-proj/deep.jsonl",
             testing::assistant_line("s1", 1.5, 100, 20) + deep +
                 testing::assistant_line("s2", 0.25, 30, 0));
  PtyPeer device;
  ChildProcess d(kDaemon, {"--headless", "--serial", device.path()}, h.env);
  for (int poll = 1; poll <= 2; ++poll) {
    SCOPED_TRACE("poll " + std::to_string(poll));
    std::string line;
    ASSERT_TRUE(device.read_line(line, 60)) << d.out() << d.err();
    const Json record = Json::parse(line);
    EXPECT_EQ(record["c"], 1.75) << line;
    EXPECT_EQ(record["tk"], 150) << line;
    EXPECT_EQ(record["se"], 2) << line;
  }
  EXPECT_THAT(d.out(), Not(HasSubstr("Today stats failed")));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(30s), 0) << d.out() << d.err();
}

// --- Settings edited by hand into every wrong shape ----------------------------------------

TEST(HandEditedSettings, EveryWrongShapeStillStartsTheDaemonAndGivesRecords) {
  const std::string big = "1" + std::string(400, '0');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"texts where numbers go",
       R"({"poll_interval": "5", "brightness": "100", "copilot_allowance": "3000"})"},
      {"numbers and texts where true/false go",
       R"({"power_save": 2, "ci_focus_fail": "yes", "today_show_cost": 0.5,)"
       R"( "today_show_cache": "", "ci_focus_success": -1})"},
      {"true/false where numbers and texts go",
       R"({"poll_interval": true, "brightness": false, "transport": true,)"
       R"( "device_name": false, "github_token": true})"},
      {"objects, lists and null in every key",
       R"({"poll_interval": {}, "brightness": [50], "device_name": {"a": 1},)"
       R"( "pending_name": ["x"], "copilot_org": null, "github_token": {"t": "x"},)"
       R"( "transport": [], "remote_claude_hosts": {"devbox": 1}, "power_save": {}})"},
      {"huge numbers", R"({"poll_interval": 1e308, "brightness": -1e308,)"
                       R"( "copilot_allowance": 1e300, "power_save": 1e300})"},
      {"a number past what a double holds", R"({"poll_interval": )" + big + "}"},
      {"integers past 64 bits",
       R"({"poll_interval": 18446744073709551615,)"
       R"( "brightness": -9223372036854775808, "copilot_allowance": 1e19})"},
      {"negative and zero intervals", R"({"poll_interval": -5, "brightness": -40})"},
      {"a fractional interval", R"({"poll_interval": 0.001, "brightness": 55.5})"},
      {"enabled_apps a text", R"({"enabled_apps": "usage"})"},
      {"enabled_apps an object", R"({"enabled_apps": {"usage": true}})"},
      {"enabled_apps mixed", R"({"enabled_apps": [1, null, "usage", ["today"], {}, "nope"]})"},
      {"enabled_apps null", R"({"enabled_apps": null})"},
      {"remote hosts of every type", R"({"remote_claude_hosts": [1, null, {}, [], true]})"},
      {"a pending name of 5000 characters",
       R"({"pending_name": ")" + std::string(5000, 'N') + R"("})"},
      {"a list at the top level", R"([{"poll_interval": 5}])"},
      {"null at the top level", "null"},
      {"a text at the top level", R"("poll_interval")"},
      {"a number at the top level", "5"},
      {"invalid UTF-8", "{\"device_name\": \"\xff\xfe\xc3\", \"poll_interval\": 5}"},
      {"invalid UTF-8 in a key", "{\"\xc0\xaf\": 1, \"poll_interval\": 5}"},
      {"truncated", R"({"poll_interval": 5, "enabled_apps": ["usage", )"},
      {"empty", ""},
      {"a NUL byte", std::string("{\"device_name\": \"a\0b\"}", 22)},
  };
  LoopbackHttpServer api;
  api.reply("POST", "/v1/messages", usage_ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveHome h(api.url());
    write_file(h.settings(), c.text);
    PtyPeer device;
    ChildProcess d(kDaemon, {"--headless", "--serial", device.path()}, h.env);
    std::string line;
    ASSERT_TRUE(device.read_line(line, 60)) << d.out() << d.err();
    EXPECT_TRUE(Json::parse(line).is_object()) << line;
    EXPECT_EQ(d.wait(0ms), std::nullopt) << d.out() << d.err();
    EXPECT_THAT(d.out(), Not(HasSubstr("Poll error"))) << d.out();
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(30s), 0) << d.out() << d.err();
  }
}

// A settings path that is no regular file used to stop start-up in its read, deaf to the stop
// signals; a file of any size was read whole on every use.
TEST(HandEditedSettings, NoRegularFileOrOneTooLargeStartsWithDefaultsAndStopsOnSigterm) {
  LoopbackHttpServer api;
  api.reply("POST", "/v1/messages", usage_ok());
  const struct {
    const char* name;
    std::function<void(const fs::path& settings, const fs::path& home)> place;
    std::string line;
  } cases[] = {
      {"a FIFO",
       [](const fs::path& settings, const fs::path&) {
         ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
       },
       "is not a regular file — using defaults"},
      {"a link to a FIFO",
       [](const fs::path& settings, const fs::path& home) {
         ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
         fs::create_symlink(home / "pipe", settings);
       },
       "is not a regular file — using defaults"},
      {"two megabytes",
       [](const fs::path& settings, const fs::path&) {
         write_file(settings, R"({"device_name": ")" + std::string(2 << 20, 'n') + R"("})");
       },
       "is larger than 1048576 bytes — using defaults"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveHome h(api.url());
    fs::create_directories(h.settings().parent_path());
    c.place(h.settings(), h.home.path());
    PtyPeer device;
    ChildProcess d(kDaemon, {"--headless", "--serial", device.path()}, h.env);
    std::string line;
    ASSERT_TRUE(device.read_line(line, 60)) << d.out() << d.err();
    EXPECT_TRUE(Json::parse(line).is_object()) << line;
    EXPECT_THAT(d.out(), HasSubstr("Settings file " + h.settings().string() + " " + c.line));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(30s), 0) << d.out() << d.err();
  }
}

}  // namespace
}  // namespace tolvo
