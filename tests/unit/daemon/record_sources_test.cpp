// The worker's two record sources under the real poll loop: what one poll costs in settings
// reads, and that a rename queued in the settings still follows the record that carried it.

#include "daemon/record_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/hook_waits.h"
#include "core/json.h"
#include "core/log.h"
#include "hooks/hook_spool.h"
#include "http_server.h"
#include "link/driver.h"
#include "local_services.h"
#include "platform/http.h"
#include "platform_base/clock.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using testing::LoopbackHttpServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

std::vector<std::string> logged() {
  std::vector<std::string> out;
  for (auto& l : drain_log_queue(LOG_QUEUE_CAPACITY)) out.push_back(l.substr(11));
  return out;
}

#ifdef __linux__
// The opens of one file, as the kernel reports them for its folder: every reader, whichever
// code path it takes, is counted. The events are queued during the open call itself, so all
// opens made before take() are in. Closes are watched too: the kernel merges an event into an
// identical one just before it, and a close between two opens keeps them apart.
class OpenCounter {
 public:
  explicit OpenCounter(const fs::path& file)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(file.filename().string()) {
    if (fd_ < 0 || inotify_add_watch(fd_, file.parent_path().c_str(), IN_OPEN | IN_CLOSE) < 0)
      ADD_FAILURE() << "inotify is not available";
  }
  ~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens since the last call.
  int take() {
    int opens = 0;
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    while (true) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n <= 0) return opens;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if ((event->mask & IN_OPEN) && event->len > 0 && name_ == event->name) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  std::string name_;
};
#endif

// A link that takes every record at once and ends the loop after `polls` of them: the wait
// between two records is cut short as by a wake, so nothing here waits on the clock.
class TakingLink : public Link {
 public:
  TakingLink(Event& stop, std::size_t polls)
      : Link(SendStepRule{"Write error: ", "Poll error: ", false}), stop_(stop), polls_(polls) {}

  std::vector<std::string> sent;

  bool find() override { return true; }
  void open() override {}
  bool connected() const override { return true; }
  void send(const std::string& record) override {
    sent.push_back(record);
    if (sent.size() == polls_) stop_.set();
  }
  bool wait_tick() override { return true; }
  bool still_up() override { return true; }
  void close() override {}
  void pause() override { stop_.set(); }
  void reconnecting() override {}

 private:
  Event& stop_;
  const std::size_t polls_;
};

struct SourceCase {
  const char* name;
  std::function<std::unique_ptr<PollSource>()> make;
  friend void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }
};

// Both sources in a home of their own: a usage service that answers, a credentials file, and
// GitHub pointed at a loopback server (no GitHub token is set, so nothing asks it).
class RecordSources : public ::testing::TestWithParam<SourceCase>,
                      protected testing::LocalServices {
 protected:
  void SetUp() override {
    write_file(home.path() / ".claude" / ".credentials.json",
               R"({"accessToken":"sk-ant-oat01-from-file"})");
    api.reply("POST", "/v1/messages",
              {200, {{"anthropic-ratelimit-unified-5h-utilization", "0.25"}}, "{}"});
    logged();
  }

  fs::path settings_file() const { return config.path() / "tolvo" / "config.json"; }
  void settings(const Json& values) { write_file(settings_file(), values.dump()); }
  Json stored() const { return Json::parse(testing::read_file(settings_file())); }

  // `polls` polls of the real loop over `source`.
  std::vector<std::string> run_polls(PollSource& source, std::size_t polls) {
    Event stop;
    TakingLink link(stop, polls);
    run_link(link, source, LinkEvents{&stop, nullptr, nullptr});
    return link.sent;
  }
};

TEST_P(RecordSources, OnePollOpensTheSettingsFileOnce) {
#ifndef __linux__
  GTEST_SKIP() << "counts opens with inotify";
#else
  settings({{"poll_interval", 5}, {"device_name", "Desk"}});
  const std::unique_ptr<PollSource> source = GetParam().make();
  OpenCounter opens(settings_file());
  const std::vector<std::string> sent = run_polls(*source, 3);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(opens.take(), 3);  // the record's read serves the wait and the rename check too
  EXPECT_EQ(source->interval(), 5);
#endif
}

// The settings of the record decide: a rename queued in them is committed once the record is
// delivered, in the device's words; the record that comes next finds nothing queued.
TEST_P(RecordSources, ARenameQueuedForTheRecordIsCommittedAfterItsDelivery) {
  settings({{"poll_interval", 600}, {"device_name", "Desk"}, {"pending_name", "Lab"}});
  const std::unique_ptr<PollSource> source = GetParam().make();
  EXPECT_EQ(run_polls(*source, 2).size(), 2u);
  const Json cfg = stored();
  EXPECT_EQ(cfg["device_name"], "Lab");
  EXPECT_EQ(cfg["pending_name"], "");
  const std::vector<std::string> lines = logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Device renamed to 'Lab' — will reconnect under the new name"),
            1);
  EXPECT_EQ(source->interval(), 600);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RecordSources,
    ::testing::Values(SourceCase{"demo", [] { return std::make_unique<DemoSource>(); }},
                      SourceCase{"live",
                                 [] {
                                   return std::make_unique<AssemblerSource>(
                                       std::optional<std::string>("tok"), nullptr);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// A live record whose probe request fails still read this poll's settings: the wait after the
// failure follows them, not the poll before.
TEST(AssemblerSourceInterval, AFailedBuildLeavesTheIntervalItsSettingsGive) {
  TempDir home;
  TempDir config;
  ScopedEnv home_env{"HOME", home.str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", config.str()};
  ScopedEnv api_env{"TOLVO_API_URL", "http://127.0.0.1:0"};  // a port no request can reach
  write_file(home.path() / ".claude" / ".credentials.json",
             R"({"accessToken":"sk-ant-oat01-from-file"})");
  write_file(config.path() / "tolvo" / "config.json", R"({"poll_interval": 7})");
  AssemblerSource source(std::nullopt, nullptr);
  EXPECT_THROW(source.next(), HttpError);
  EXPECT_EQ(source.interval(), 7);
  write_file(config.path() / "tolvo" / "config.json", R"({"poll_interval": 9})");
  EXPECT_THROW(source.next(), HttpError);
  EXPECT_EQ(source.interval(), 9);
  logged();
}

// A link whose every tick moves the clock on by TICK seconds and then lets the test act; it
// keeps each record with the time it was sent.
class ClockedLink : public Link {
 public:
  ClockedLink(Event& stop, double& clock)
      : Link(SendStepRule{"Write error: ", "Poll error: ", false}), stop_(stop), clock_(clock) {}

  struct Sent {
    double at;
    Json record;
  };
  std::vector<Sent> sent;
  std::function<void(double now)> on_tick;
  std::function<bool(const std::vector<Sent>&)> done;

  bool find() override { return true; }
  void open() override {}
  bool connected() const override { return true; }
  void send(const std::string& record) override {
    sent.push_back({clock_, Json::parse(record)});
    if (done(sent)) stop_.set();
  }
  bool wait_tick() override {
    clock_ += TICK;
    if (on_tick) on_tick(clock_);
    return false;
  }
  bool still_up() override { return true; }
  void close() override {}
  void pause() override { stop_.set(); }
  void reconnecting() override {}

 private:
  Event& stop_;
  double& clock_;
};

// The live source under the real poll loop and a clock of the test's: events a hook leaves in the
// spool during the wait reach the device in the tick they came in, without asking the usage
// service; the polls keep their time; a wait nobody answers is over after 30 minutes.
TEST(AssemblerSourceHooks, SpoolEventsEndTheWaitAndThePollsKeepTheirTime) {
  testing::LocalServices services;
  write_file(services.home.path() / ".claude" / ".credentials.json",
             R"({"accessToken":"sk-ant-oat01-from-file"})");
  services.api.reply("POST", "/v1/messages",
                     {200, {{"anthropic-ratelimit-unified-5h-utilization", "0.25"}}, "{}"});
  write_file(services.config.path() / "tolvo" / "config.json", R"({"poll_interval": 60})");
  const double t0 = 1'700'000'000.0;
  double clock = t0;
  set_clock_for_testing([&] { return clock; });
  TempDir spool;
  const std::string folder = (spool.path() / "hooks").string();
  auto put = [&](HookKind kind, const char* session, const char* project, const char* id) {
    ASSERT_TRUE(put_hook_event(folder, {kind, session, project, "", clock, id}));
  };

  Event stop;
  ClockedLink link(stop, clock);
  link.on_tick = [&](double now) {
    const double t = now - t0;
    if (t == 10) put(HookKind::PERMISSION, "s1", "tolvo", "e1");
    if (t == 70) put(HookKind::WORK, "s1", "tolvo", "e2");
    if (t == 80) {
      put(HookKind::DONE, "s2", "web", "e3");
      put(HookKind::QUESTION, "s3", "api", "e4");
    }
    if (t == 90) put(HookKind::END, "s3", "api", "e5");
  };
  // Until the record after the last wait is over.
  link.done = [&](const std::vector<ClockedLink::Sent>& sent) {
    return sent.back().at - t0 >= 80 + HOOK_WAIT_SECONDS || sent.size() > 100;
  };
  AssemblerSource source(std::optional<std::string>("tok"), nullptr, folder);
  run_link(link, source, LinkEvents{&stop, nullptr, nullptr});
  set_clock_for_testing({});

  struct Seen {
    double at;
    std::string head;
  };
  std::vector<Seen> seen;
  for (const auto& s : link.sent) seen.push_back({s.at - t0, s.record["evts"][0]});
  auto head_at = [&](double at) {
    for (const Seen& s : seen) {
      if (s.at == at) return s.head;
    }
    return std::string("(no record)");
  };
  EXPECT_EQ(head_at(0), "All clear");
  EXPECT_EQ(head_at(10), "Claude needs you — tolvo");
  EXPECT_EQ(head_at(60), "Claude needs you — tolvo");  // the poll, on time
  EXPECT_EQ(head_at(70), "All clear");
  EXPECT_EQ(head_at(80), "Claude needs you — 2 sessions");
  EXPECT_EQ(head_at(90), "Claude is done — web");
  EXPECT_EQ(head_at(120), "Claude is done — web");
  EXPECT_EQ(head_at(1860), "Claude is done — web");
  EXPECT_EQ(head_at(1880), "All clear");  // 30 minutes after the event, not at the next poll
  EXPECT_EQ(seen.back().at, 1880);
  // One record per poll and one per change, the poll's one probe each: the records the hooks
  // made asked nothing.
  std::size_t polls = 0;
  for (const Seen& s : seen) polls += std::fmod(s.at, 60) == 0;
  EXPECT_EQ(polls, 32u);  // 0, 60, …, 1860
  EXPECT_EQ(seen.size(), polls + 5);
  EXPECT_EQ(services.api.requests().size(), polls);
  EXPECT_TRUE(take_hook_events(folder).empty());
  logged();
}

// A poll whose probe failed has no figures to carry: what waits does not end the wait (a record
// would have to ask the service out of turn) and shows with the next poll that succeeds.
TEST(AssemblerSourceHooks, AfterAFailedPollAChangeWaitsForTheNextPoll) {
  testing::LocalServices services;
  write_file(services.home.path() / ".claude" / ".credentials.json",
             R"({"accessToken":"sk-ant-oat01-from-file"})");
  services.api.reply("POST", "/v1/messages",
                     {200, {{"anthropic-ratelimit-unified-5h-utilization", "0.25"}}, "{}"});
  TempDir spool;
  const std::string folder = (spool.path() / "hooks").string();
  AssemblerSource source(std::optional<std::string>("tok"), nullptr, folder);
  {
    ScopedEnv unreachable{"TOLVO_API_URL", "http://127.0.0.1:0"};
    EXPECT_THROW(source.next(), HttpError);
  }
  ASSERT_TRUE(put_hook_event(folder, {HookKind::DONE, "s1", "tolvo", "", now(), "e1"}));
  EXPECT_FALSE(source.tick());
  EXPECT_TRUE(take_hook_events(folder).empty());  // taken all the same
  const Json polled = Json::parse(source.next().text);
  EXPECT_EQ(polled["evts"], Json::array({"Claude is done — tolvo"}));
  EXPECT_EQ(services.api.requests().size(), 1u);
  logged();
}

}  // namespace
}  // namespace tolvo
