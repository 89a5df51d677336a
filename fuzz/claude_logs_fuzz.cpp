// The log scan on one arbitrary session log. Checks: the only failure is LogScanError; the
// scanner with memory gives exactly what a fresh scan gives, also when it reads the file in
// two goes (the second part appended, as Claude Code writes); the raw layout of the totals
// reads back to the same totals, also through the script's JSON text; the Today keys encode.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "core/record.h"
#include "fuzz_support.h"
#include "logscan/claude_logs.h"
#include "record/today.h"

namespace fs = std::filesystem;

namespace {

using tolvo::Aggregates;
using tolvo::fuzz::check;

// 2026-12-15 12:00 UTC, in the zone of the shared test vectors.
constexpr double kNow = 1797336000.0;

struct Setup {
  fs::path projects;
  fs::path log;
  Setup() {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    projects = fs::path(tolvo::fuzz::scratch_dir()) / "projects";
    log = projects / "-home-me-fuzz-project" / "session.jsonl";
    fs::create_directories(log.parent_path());
  }
};

void set_mtime(const fs::path& p, double seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  check(::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0, "set the log's time");
}

void write_log(const fs::path& p, std::string_view bytes, bool append) {
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  check(static_cast<bool>(out), "write the log");
  set_mtime(p, kNow - 60);
}

// A scan's outcome: the totals or the error text.
using Outcome = std::variant<Aggregates, std::string>;

template <typename Scan>
Outcome run(Scan&& scan) {
  try {
    return scan();
  } catch (const tolvo::LogScanError& e) {
    return std::string(e.what());
  }
  // Anything else escapes and is reported by libFuzzer as a crash.
}

void check_same(const Outcome& a, const Outcome& b, const char* what) {
  if (a == b) return;
  auto show = [](const Outcome& o) {
    if (auto* e = std::get_if<std::string>(&o)) return "error " + *e;
    return tolvo::dump_script_json(tolvo::aggregate_to_dict(std::get<Aggregates>(o)));
  };
  check(false, std::string(what) + ":\n" + show(a) + "\n" + show(b));
}

void check_totals(const Aggregates& agg) {
  const tolvo::Json raw = tolvo::aggregate_to_dict(agg);
  check(tolvo::aggregate_from_dict(raw) == agg, "raw layout reads back to the same totals");
  const std::string text = tolvo::dump_script_json(raw);
  check(tolvo::aggregate_from_dict(tolvo::Json::parse(text)) == agg,
        "the script's JSON text reads back to the same totals: " + text);
  tolvo::encode_record(tolvo::today_fields(
      tolvo::to_payload_fields(agg)));  // throws on a value the wire cannot hold
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Setup setup;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string dir = setup.projects.string();

  write_log(setup.log, bytes, false);
  const Outcome fresh = run([&] { return tolvo::aggregate(dir, kNow); });
  if (auto* agg = std::get_if<Aggregates>(&fresh)) check_totals(*agg);

  // The scanner with memory, reading the file in two goes: the split point comes from the
  // input so that every place in a line gets its turn.
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  write_log(setup.log, bytes.substr(0, split), false);
  tolvo::LogScanner scanner;
  const Outcome first = run([&] { return scanner.scan(dir, kNow); });
  const Outcome first_fresh = run([&] { return tolvo::aggregate(dir, kNow); });
  check_same(first, first_fresh, "scanner on the first part = fresh scan");
  write_log(setup.log, bytes.substr(split), true);
  const Outcome second = run([&] { return scanner.scan(dir, kNow); });
  check_same(second, fresh, "scanner after the append = fresh scan");
  const Outcome repeat = run([&] { return scanner.scan(dir, kNow); });
  check_same(repeat, fresh, "unchanged folder, same outcome");
  return 0;
}
