// tolvo-devsim: a virtual desk device on a pseudo-terminal. It prints the path to give the
// daemon (--serial PATH), checks every record that arrives and prints it as one readable line.
//
//   tolvo-devsim [--path-file FILE] [--reply TEXT]

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/countdown.h"
#include "core/json.h"
#include "core/json_input.h"
#include "core/time.h"

namespace {

using tolvo::Json;
using tolvo::parse_json;

constexpr std::size_t RECORD_LIMIT = 1000;       // bytes of record text, line feed not counted
constexpr std::size_t RUNAWAY_LINE = 64 * 1024;  // a "line" this long is garbage, not a record

// The write end is fed by on_signal and the read end is watched by Device::run. The byte stays
// readable until someone reads it, so a signal that lands just before a poll still wakes that
// poll. Both ends are -1 until main has called pipe().
int g_signal_pipe[2] = {-1, -1};

// A handler may call only async-signal-safe functions, so it does nothing but write one byte and
// leaves printing and shutdown to the loop. When the pipe is full the byte is lost, which is
// harmless because an unread one is already waiting there.
void on_signal(int) {
  const char byte = 1;
  ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
}

// The flush makes each line appear at once even when stdout is a pipe or a file, where stdio would
// otherwise hold it back.
void say(const std::string& text) {
  std::printf("[%s] %s\n", tolvo::local_clock_text(std::time(nullptr)).c_str(), text.c_str());
  std::fflush(stdout);
}

// ---- reading a record ------------------------------------------------------------------------

const Json* get(const Json& r, const char* key) {
  return tolvo::member(r, key);
}

// A string comes out bare, without JSON quotes; any other value comes out as its JSON text, so 42
// gives 42 and null gives "null".
std::string text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Rounds to a fixed number of decimals: 1.5 with 2 gives "1.50". A value that is no number is
// shown by text() instead, so a record with a wrong type still gets its line. snprintf cuts an
// enormous number at the buffer's end.
std::string number(const Json& v, int decimals) {
  if (!v.is_number()) return text(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v.get<double>());
  return buf;
}

// Returns an empty string when the key is absent, not an integer, zero or negative, so callers
// append the result without a check. A value written as 90.0 is a float in JSON terms and gives no
// countdown.
std::string countdown(const Json& r, const char* key) {
  const Json* v = get(r, key);
  if (!v || !v->is_number_integer() || v->get<long long>() <= 0) return "";
  return " (resets in " + tolvo::_format_reset(v->get<long long>()) + ")";
}

// One line that says what the device would show; only the keys that are present.
std::string describe(const Json& r) {
  std::vector<std::string> parts;
  if (const Json* s = get(r, "s"))
    parts.push_back("session " + text(*s) + "%" + countdown(r, "sr"));
  if (const Json* w = get(r, "w")) parts.push_back("weekly " + text(*w) + "%" + countdown(r, "wr"));
  if (const Json* st = get(r, "st")) parts.push_back("status " + text(*st));
  // The keys tk and cw are looked at only inside this branch: a record that has them without c
  // shows neither.
  if (const Json* c = get(r, "c")) {
    std::string today = "today $" + number(*c, 2);
    if (const Json* tk = get(r, "tk")) today += ", " + text(*tk) + " tokens";
    if (const Json* cw = get(r, "cw")) today += ", 7 days $" + number(*cw, 2);
    parts.push_back(today);
  }
  // Three outcomes: no ge prints nothing, a falsy ge prints "GitHub off", and a truthy one prints
  // the counts, with 0 for a missing gi or gp.
  if (const Json* ge = get(r, "ge")) {
    if (tolvo::truthy(*ge)) {
      parts.push_back("GitHub " + text(get(r, "gi") ? *get(r, "gi") : Json(0)) + " issues, " +
                      text(get(r, "gp") ? *get(r, "gp") : Json(0)) + " PRs");
    } else {
      parts.push_back("GitHub off");
    }
  }
  if (const Json* cie = get(r, "cie")) {
    if (tolvo::truthy(*cie)) {
      // Built up from whatever is present. With cis "fail", cir "a/b", cib "main" and cif 2 the
      // line reads "CI fail a/b@main, 2 failing"; without cis a "?" takes its place, and a cif of
      // 0 adds nothing.
      std::string ci = "CI " + (get(r, "cis") ? text(*get(r, "cis")) : std::string("?"));
      if (const Json* repo = get(r, "cir")) ci += " " + text(*repo);
      if (const Json* branch = get(r, "cib")) ci += "@" + text(*branch);
      if (const Json* f = get(r, "cif"); f && tolvo::truthy(*f)) ci += ", " + text(*f) + " failing";
      parts.push_back(ci);
    } else {
      parts.push_back("CI off");
    }
  }
  // Any one of cp, cps and cpr opens this part, though only the value of cps is printed. The
  // detail keys cpw, cpp, cpu and cpa do not open it by themselves.
  if (get(r, "cp") || get(r, "cps") || get(r, "cpr")) {
    std::string cp = "Copilot";
    if (const Json* cps = get(r, "cps")) cp += " " + text(*cps);
    if (const Json* cpw = get(r, "cpw")) cp += " (" + text(*cpw) + ")";
    if (const Json* cpp = get(r, "cpp")) {
      cp += ", credits " + number(*cpp, 1) + "%";
      const Json* cpu = get(r, "cpu");
      const Json* cpa = get(r, "cpa");
      // Printed only as a pair and only after cpp: 12.34, 37 and 300 give ", credits 12.3%
      // 37/300".
      if (cpu && cpa) cp += " " + text(*cpu) + "/" + text(*cpa);
    }
    parts.push_back(cp);
  }
  if (const Json* md = get(r, "md")) parts.push_back("mood " + text(*md));
  // A value that is not an array is passed over without a word; an empty array still shows as a
  // bare "events:".
  if (const Json* evts = get(r, "evts"); evts && evts->is_array()) {
    std::string line = "events:";
    bool first = true;
    for (const Json& e : *evts) {
      line += (first ? " " : " / ") + text(e);
      first = false;
    }
    parts.push_back(line);
  }
  if (const Json* fc = get(r, "fc")) parts.push_back("focus " + text(*fc));
  if (const Json* nm = get(r, "nm")) parts.push_back("name '" + text(*nm) + "'");

  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " | " : "") + parts[i];
  return out.empty() ? "(no known keys)" : out;
}

// What the firmware relies on: one JSON object, ASCII only, at most 1000 bytes.
std::vector<std::string> problems(const std::string& line, std::optional<Json>& parsed) {
  // Findings are collected rather than returned at the first one, so a single record can be
  // reported as both too long and not ASCII. `parsed` is filled whenever the line is a JSON
  // object, even if other checks failed, and the caller can then still describe it.
  std::vector<std::string> out;
  // The line feed was already cut off by take(), so a text of exactly 1000 bytes passes and 1001
  // fails.
  if (line.size() > RECORD_LIMIT) {
    out.push_back("too long: " + std::to_string(line.size()) + " bytes (limit " +
                  std::to_string(RECORD_LIMIT) + ")");
  }
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c > 0x7F) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "not ASCII: byte 0x%02x at offset %zu", c, i);
      out.push_back(buf);
      // The first offending byte is enough; one accented letter in UTF-8 would otherwise give two
      // messages.
      break;
    }
  }
  Json j;
  try {
    j = parse_json(line);
  } catch (const Json::exception&) {
    out.push_back("not valid JSON");
    return out;
  }
  if (!j.is_object()) {
    out.push_back("not a JSON object");
  } else {
    parsed = std::move(j);
  }
  return out;
}

// ---- the device -----------------------------------------------------------------------------

struct Options {
  std::optional<std::string> path_file;
  // Unset means the device stays silent. An empty text, as from "--reply=", is set all the same
  // and sends a blank line per record.
  std::optional<std::string> reply;
};

int usage(FILE* to, int status) {
  std::fprintf(to,
               "usage: tolvo-devsim [--path-file FILE] [--reply TEXT] [--version]\n"
               "A virtual Tolvo desk device on a pseudo-terminal. Run the daemon with\n"
               "--serial PATH, using the path printed at start.\n"
               "  --path-file FILE  also write the pseudo-terminal's path to FILE\n"
               "  --reply TEXT      answer every record with this line\n"
               "  --version         show the version and exit\n");
  return status;
}

bool write_path_file(const std::string& file, const std::string& path) {
  // Written whole and renamed into place, so a script polling for the file never reads half.
  std::string tmp = file + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename makes the file
    // visible under its final name.
    std::ofstream out(tmp, std::ios::trunc);
    out << path << "\n";
    if (!out) return false;
  }
  std::error_code ec;
  // The temporary file sits beside the target, so the rename stays on one file system and replaces
  // an older file in one step.
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

// One write may take only part of the bytes, so the loop goes on from the offset reached. An
// interrupted write is simply tried again.
void write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody listening: the reply is lost, as on a real line
    off += static_cast<std::size_t>(n);
  }
}

// Turns the byte stream of the master side into records and reports on each. The descriptor is
// borrowed: main closes it after run() returns.
class Device {
 public:
  Device(int master, Options opts) : master_(master), opts_(std::move(opts)) {}

  // Runs until SIGINT or SIGTERM.
  void run() {
    while (true) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
      int ready = poll(fds, 2, -1);
      if (ready < 0) {
        // The handlers are installed without a restart flag, so a stop signal can end poll with
        // EINTR. The next round then finds the byte in the signal pipe.
        if (errno == EINTR) continue;
        say(std::string("poll failed: ") + std::strerror(errno));
        return;
      }
      // Looked at before the port, so a stop is obeyed even while the daemon keeps sending.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
          if (!connected_) {
            // Set by the first bytes, not by the opening of the port: a daemon that opens it and
            // writes nothing goes unannounced.
            connected_ = true;
            say("daemon connected");
          }
          take(std::string(buf, static_cast<std::size_t>(n)));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
      }
      // With nobody on the other side a pseudo-terminal's master reports a hang-up (EIO)
      // until the daemon opens the port again: note it once and look again shortly.
      if (connected_) {
        connected_ = false;
        if (!pending_.empty()) {
          say("port closed mid-record; " + std::to_string(pending_.size()) +
              " bytes of an unfinished record dropped");
          // Without this the torn tail would be glued to the first record after the reopening and
          // spoil that one too.
          pending_.clear();
        }
        say("port closed by the daemon — waiting for it to reopen");
      }
      pollfd sig{g_signal_pipe[0], POLLIN, 0};
      // A hang-up makes poll return at once, so without this pause the loop would spin. Waiting up
      // to 100 ms on the signal pipe, rather than sleeping, lets a stop through immediately.
      if (poll(&sig, 1, 100) > 0) return;
    }
  }

 private:
  // A read can end anywhere, so bytes gather in pending_ until a line feed completes a record. If
  // "{}\n{" arrives, "{}" is handled and "{" waits for the next read.
  void take(const std::string& bytes) {
    pending_ += bytes;
    std::size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      handle(line);
    }
    // Checked after the complete lines are gone, so the size is that of one unfinished line. Once
    // it is dropped, whatever follows up to the next line feed is taken as a record of its own.
    if (pending_.size() > RUNAWAY_LINE) {
      say("!! " + std::to_string(pending_.size()) + " bytes without a line feed dropped");
      pending_.clear();
    }
  }

  void handle(const std::string& line) {
    // Every line gets a number, including empty and malformed ones, so the numbers match the lines
    // received since the start.
    ++count_;
    const std::string tag = "#" + std::to_string(count_) + " ";
    std::optional<Json> record;
    auto bad = problems(line, record);
    for (const auto& p : bad) say("!! record " + tag + "check failed: " + p);
    if (record) say(tag + "(" + std::to_string(line.size()) + " B) " + describe(*record));
    // The answer goes out for bad records as well.
    if (opts_.reply) write_all(master_, *opts_.reply + "\n");
  }

  int master_;
  Options opts_;
  bool connected_ = false;
  std::string pending_;
  long long count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Accepts "--reply=ok" and "--reply ok"; the second form moves i on, so the loop does not see
    // the value as an argument. It gives nothing when the value is missing or the name only starts
    // alike, as in "--replyx", and the callers then print the usage.
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
      if (a == name && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (a == "-h" || a == "--help") return usage(stdout, 0);
    if (a == "--version") {
      std::printf("tolvo-devsim %s\n", tolvo::VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (a.rfind("--path-file", 0) == 0) {
      if (!(opts.path_file = value("--path-file"))) return usage(stderr, 2);
    } else if (a.rfind("--reply", 0) == 0) {
      if (!(opts.reply = value("--reply"))) return usage(stderr, 2);
    } else {
      std::fprintf(stderr, "tolvo-devsim: unknown argument %s\n", a.c_str());
      return usage(stderr, 2);
    }
  }

  // The pipe has to exist before the handlers are installed, since on_signal writes to it.
  if (pipe(g_signal_pipe) != 0) return 1;
  // A blocking write could hang the program inside the handler if the pipe were full.
  fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int master = -1;
  int slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "tolvo-devsim: openpty failed: %s\n", std::strerror(errno));
    return 1;
  }
  // Raw: the records pass byte for byte, with no echo and no line editing.
  termios t{};
  // The settings belong to the terminal, not to this descriptor, so they are made here before the
  // slave side is closed.
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  // Only the daemon holds the slave side, so its closing the port is seen here.
  close(slave);

  // The bare path is the first line on stdout, without the clock that say() adds, so a script can
  // read it as it stands.
  std::printf("%s\n", name);
  std::fflush(stdout);
  if (opts.path_file && !write_path_file(*opts.path_file, name)) {
    std::fprintf(stderr, "tolvo-devsim: cannot write %s\n", opts.path_file->c_str());
    return 1;
  }
  say(std::string("virtual desk device on ") + name + " — run: tolvo-daemon --serial " + name);

  Device(master, opts).run();
  close(master);
  say("stopped");
  return 0;
}
