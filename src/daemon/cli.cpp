#include "daemon/cli.h"

#include <charconv>

#include "platform_base/log_file.h"
#include "settings/config.h"

namespace tolvo {
namespace {

constexpr const char* PROG = "tolvo-daemon";
constexpr const char* USAGE =
    "usage: tolvo-daemon [-h] [--version] [--serial [PORT]] [--serial-baud SERIAL_BAUD] [--demo]\n"
    "                    [--headless] [--minimized]\n";

std::string help_text() {
  return std::string(USAGE) +
         "\n"
         "Tolvo daemon\n"
         "\n"
         "options:\n"
         "  -h, --help            show this help message and exit\n"
         "  --version             show program's version number and exit\n"
         "  --serial [PORT]       Override transport: use USB CDC serial. Pass nothing to\n"
         "                        auto-detect the ESP32-S3 (VID 0x303A), or a port like COM3 /\n"
         "                        /dev/ttyACM0 to force a specific one. If omitted, the\n"
         "                        transport is read from the saved settings.\n"
         "  --serial-baud SERIAL_BAUD\n"
         "                        Serial baud rate (default 115200, must match firmware).\n"
         "  --demo                Send randomized fake data instead of polling Anthropic API.\n"
         "  --headless            Skip the tray icon / settings window. Useful for systemd\n"
         "                        services or remote shells with no display.\n"
         "  --minimized           Start hidden to the tray (the login start uses it). Without\n"
         "                        a tray the window shows all the same.\n"
         "\n"
         "The log (the lines written to standard output) is kept in\n"
         "  " +
         log_file_path() +
         "\n"
         "(a new file at about 1 MB; the three before it are kept as .1, .2, .3).\n";
}

// Starts from a fresh ParseResult, so options read before the error are not passed on.
ParseResult error(const std::string& message) {
  ParseResult r;
  r.exit_status = 2;
  r.err = std::string(USAGE) + PROG + ": error: " + message + "\n";
  return r;
}

const std::vector<std::string> LONG_OPTIONS = {
    "--help", "--version", "--serial", "--serial-baud", "--demo", "--headless", "--minimized"};

// Long options may be abbreviated to any unambiguous prefix, as users of such tools expect.
std::optional<std::string> resolve(const std::string& name, std::string& problem) {
  std::vector<std::string> hits;
  for (const auto& o : LONG_OPTIONS) {
    // An exact name wins before prefixes are counted: "--serial" is also a prefix of
    // "--serial-baud". "--d" gives "--demo", while "--he" fits both "--help" and "--headless" and
    // fills `problem`. With no hit at all `problem` stays empty, which is how parse_args tells
    // unknown from ambiguous.
    if (o == name) return o;
    if (o.rfind(name, 0) == 0) hits.push_back(o);
  }
  if (hits.size() == 1) return hits[0];
  if (hits.size() > 1) {
    problem = "ambiguous option: " + name + " could match ";
    for (std::size_t i = 0; i < hits.size(); ++i) problem += (i ? ", " : "") + hits[i];
  }
  return std::nullopt;
}

// A lone "-" counts as a value; "-5" counts as an option, so it is never taken as the value of the
// option before it.
bool looks_like_option(const std::string& a) {
  return a.size() > 1 && a[0] == '-';
}

}  // namespace

std::optional<std::string> Args::serial_override() const {
  if (serial && !serial->empty()) return serial;
  return std::nullopt;
}

ParseResult parse_args(const std::vector<std::string>& argv) {
  ParseResult r;
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string arg = argv[i];
    if (arg == "-h") arg = "--help";
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      unknown.push_back(arg);
      continue;
    }
    std::optional<std::string> inline_value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    std::string problem;
    auto opt = resolve(arg, problem);
    if (!opt) {
      if (!problem.empty()) return error(problem);
      unknown.push_back(argv[i]);
      continue;
    }
    auto no_value = [&](const std::string& name) -> std::optional<ParseResult> {
      if (inline_value)
        return error("argument " + name + ": ignored explicit argument '" + *inline_value + "'");
      return std::nullopt;
    };
    if (*opt == "--help") {
      if (auto e = no_value("-h/--help")) return *e;
      r.exit_status = 0;
      r.out = help_text();
      return r;
    }
    if (*opt == "--version") {
      if (auto e = no_value("--version")) return *e;
      r.exit_status = 0;
      r.out = std::string("Tolvo daemon ") + VERSION + "\n";
      return r;
    }
    if (*opt == "--demo") {
      if (auto e = no_value("--demo")) return *e;
      r.args.demo = true;
    } else if (*opt == "--headless") {
      if (auto e = no_value("--headless")) return *e;
      r.args.headless = true;
    } else if (*opt == "--minimized") {
      if (auto e = no_value("--minimized")) return *e;
      r.args.minimized = true;
    } else if (*opt == "--serial") {
      if (inline_value) {
        r.args.serial = *inline_value;
      } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
        r.args.serial = argv[++i];
      } else {
        r.args.serial = "auto";
      }
    } else if (*opt == "--serial-baud") {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
        value = argv[++i];
      } else {
        return error("argument --serial-baud: expected one argument");
      }
      int baud = 0;
      std::string_view v = value;
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), baud);
      if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) {
        return error("argument --serial-baud: invalid int value: '" + value + "'");
      }
      r.args.serial_baud = baud;
    }
  }
  if (!unknown.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < unknown.size(); ++i) joined += (i ? " " : "") + unknown[i];
    return error("unrecognized arguments: " + joined);
  }
  return r;
}

}  // namespace tolvo
