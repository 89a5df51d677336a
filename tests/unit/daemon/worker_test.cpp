#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/source_cache.h"
#include "daemon/record_sources.h"
#include "daemon/save_handler.h"
#include "daemon/worker.h"
#include "gated_store.h"
#include "platform/ble_central.h"
#include "platform/credential_store.h"
#include "settings/config.h"
#include "temp_env.h"

#include <QThread>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> logged() {
  std::vector<std::string> out;
  for (auto& l : drain_log_queue(LOG_QUEUE_CAPACITY)) out.push_back(l.substr(11));
  return out;
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

class WorkerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drain_log_queue(LOG_QUEUE_CAPACITY);
    links.serial = [this](const std::string& port, int baud, PollSource& source,
                          const LinkEvents&) {
      const bool demo = dynamic_cast<DemoSource*>(&source) != nullptr;
      runs.push_back("serial " + port + " " + std::to_string(baud) + (demo ? " demo" : ""));
      sources.push_back(&source);
      next();
    };
    links.ble = [this](PollSource& source, const LinkEvents&) {
      runs.push_back("ble");
      sources.push_back(&source);
      next();
    };
  }
  void next() {
    auto step = steps.at(runs.size() - 1);
    step();
  }
  void store(const std::string& text) {
    testing::write_file(std::filesystem::path(dir.str()) / "tolvo" / "config.json", text);
  }

  testing::TempDir dir;
  // Has to follow dir, whose path it reads: members are initialised in declaration order.
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str()};
  Event stop, wake, reload;
  LinkRunners links;  // the fakes the worker runs in place of the real links
  std::vector<std::string> runs;
  // Kept for comparing addresses: equal pointers mean the same source was handed to both links.
  std::vector<PollSource*> sources;
  std::vector<std::function<void()>> steps;
};

// A non-empty serial argument beats the stored transport; an empty one falls through to it. The
// stored value is matched by case, so "USB" ends up on BLE, as does a missing entry.
TEST_F(WorkerLoopTest, ChoosesTheLinkFromCommandLineThenSettings) {
  struct Case {
    std::optional<std::string> serial;
    std::string stored;
    std::string run;
    std::string line;
  } cases[] = {
      {"COM3", R"({"transport": "ble"})", "serial COM3 115200", "Transport: USB serial (COM3)"},
      {std::nullopt, R"({"transport": "usb"})", "serial auto 115200",
       "Transport: USB serial (auto)"},
      {"", R"({"transport": "usb"})", "serial auto 115200", "Transport: USB serial (auto)"},
      {std::nullopt, R"({"transport": "USB"})", "ble", "Transport: BLE"},
      {std::nullopt, R"({})", "ble", "Transport: BLE"},
  };
  for (const auto& c : cases) {
    // runs, stop and the stored file carry over from the case before; a stop still set would end
    // the worker too early.
    runs.clear();
    steps = {[this] { stop.set(); }};
    stop.clear();
    store(c.stored);
    Args args;
    args.serial = c.serial;
    run_worker(args, std::nullopt, &stop, &wake, &reload, nullptr, links);
    EXPECT_THAT(runs, ElementsAre(c.run));
    EXPECT_THAT(logged(), ElementsAre(c.line));
  }
}

TEST_F(WorkerLoopTest, ReloadSwitchesToTheNewlySavedTransport) {
  store(R"({"transport": "ble"})");
  steps = {[this] {
             // Stored before reload is set, because the worker reads the file again once the link
             // has returned.
             store(R"({"transport": "usb"})");
             reload.set();
           },
           [this] { stop.set(); }};
  Args args;
  args.demo = true;
  run_worker(args, std::nullopt, &stop, &wake, &reload, nullptr, links);
  EXPECT_THAT(runs, ElementsAre("ble", "serial auto 115200 demo"));
  // One record source for both: the per-poll state outlives a transport switch.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0], sources[1]);
  // The worker consumes the reload; left set, it would end the next link at once.
  EXPECT_FALSE(reload.is_set());
  EXPECT_THAT(logged(), ElementsAre("Transport: BLE", "Transport setting changed — switching now",
                                    "Transport: USB serial (auto)"));
}

// A build without Bluetooth LE runs the USB link for transport "ble" and says why, once, however
// often the link is chosen again.
TEST_F(WorkerLoopTest, WithoutBluetoothTheUsbLinkRunsAndTheReasonIsLoggedOnce) {
  struct NoBluetooth {
    // Undone in the destructor, so the setting does not leak into later tests however this one
    // ends.
    NoBluetooth() { set_ble_available_for_testing(false); }
    ~NoBluetooth() { set_ble_available_for_testing(std::nullopt); }
  } no_bluetooth;
  store(R"({"transport": "ble"})");
  // The reload comes without a changed file, which still makes the worker log the switch and
  // choose again.
  steps = {[this] { reload.set(); }, [this] { stop.set(); }};
  Args args;
  args.demo = true;
  run_worker(args, std::nullopt, &stop, &wake, &reload, nullptr, links);
  EXPECT_THAT(runs, ElementsAre("serial auto 115200 demo", "serial auto 115200 demo"));
  EXPECT_THAT(
      logged(),
      ElementsAre("Bluetooth LE is not available in this build — using USB serial",
                  "Transport: USB serial (auto)", "Transport setting changed — switching now",
                  "Transport: USB serial (auto)"));
}

// With both events set the worker returns without handling the reload, so the event is still set
// afterwards. Nothing is stored here, which gives BLE.
TEST_F(WorkerLoopTest, StopWinsOverReload) {
  steps = {[this] {
    reload.set();
    stop.set();
  }};
  run_worker(Args{}, std::nullopt, &stop, &wake, &reload, nullptr, links);
  EXPECT_THAT(runs, ElementsAre("ble"));
  EXPECT_TRUE(reload.is_set());
}

// An exception from a link does not end the worker: it logs the message with the retry notice and
// chooses again from the stored settings. A reload that arrived meanwhile is handled on the way,
// so the second run uses the new transport.
TEST_F(WorkerLoopTest, AnErrorLeavingALinkIsLoggedAndTheChoiceStartsAgain) {
  const std::string error_line =
      "Transport error: Bluetooth adapter is powered off — retrying in 2s";
  struct Case {
    const char* name;
    bool saved_during_retry;  // a new transport saved while the link is failing
    std::vector<std::string> runs;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing saved", false, {"ble", "ble"}, {"Transport: BLE", error_line, "Transport: BLE"}},
      {"a transport change saved",
       true,
       {"ble", "serial auto 115200"},
       {"Transport: BLE", error_line, "Transport setting changed — switching now",
        "Transport: USB serial (auto)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs.clear();
    stop.clear();
    reload.clear();
    store(R"({"transport": "ble"})");
    steps = {[this, &c] {
               if (c.saved_during_retry) {
                 store(R"({"transport": "usb"})");
                 // Set before the throw, so the worker meets the error and the reload together.
                 reload.set();
               }
               throw std::runtime_error("Bluetooth adapter is powered off");
             },
             [this] { stop.set(); }};
    run_worker(Args{}, std::nullopt, &stop, &wake, &reload, nullptr, links);
    EXPECT_THAT(runs, ElementsAreArray(c.runs));
    EXPECT_THAT(logged(), ElementsAreArray(c.lines));
    EXPECT_FALSE(reload.is_set());
  }
}

// The step sets no event at all. Without a reload event a link that returns has nothing to switch
// to, so the loop ends even though stop is clear.
TEST_F(WorkerLoopTest, HeadlessLoopEndsWhenTheLinkReturnsWithoutReload) {
  steps = {[] {}};
  run_worker(Args{}, std::nullopt, &stop, &wake, nullptr, nullptr, links);
  EXPECT_THAT(runs, ElementsAre("ble"));
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

// The worker on a thread of its own as in the daemon, its links blocking until a stop or a
// reload as the real ones do, while the window saves on this thread.
class WorkerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drain_log_queue(LOG_QUEUE_CAPACITY);
    // The token goes to a store of the test's own that answers at once.
    keyring->open();
    set_credential_store_for_testing(keyring);
    links.serial = [this](const std::string& port, int, PollSource&, const LinkEvents& events) {
      hold("serial " + port, events.stop, events.wake, events.reload);
    };
    links.ble = [this](PollSource&, const LinkEvents& events) {
      hold("ble", events.stop, events.wake, events.reload);
    };
  }
  void TearDown() override { reset_credential_store_for_testing(); }

  void hold(const std::string& name, Event* stop, Event* wake, Event* reload) {
    note([&] { runs.push_back(name); });
    while (!stop->is_set() && !reload->is_set()) {
      if (wake->wait_for(0.05)) {
        wake->clear();
        note([&] { ++wakes; });
      }
    }
  }
  void note(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), done);
  }
  // A save from the settings window: the file first, then the callback.
  void save(SaveContext& ctx, const std::string& transport, int brightness) {
    Settings cfg = load_settings();
    cfg.transport = transport;
    cfg.brightness = brightness;
    cfg.github_token = "tok";
    save_settings(cfg);
    save_callback(ctx)(load_settings());
  }

  LinkRunners links;  // the fakes the worker runs in place of the real links
  std::shared_ptr<testing::GatedStore> keyring = std::make_shared<testing::GatedStore>();
  testing::TempDir dir;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str()};
  Event stop, wake, reload;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> runs;  // guarded by mutex
  int wakes = 0;                  // guarded by mutex
};

// Each round makes two saves: one with the current transport, which has to wake the running link,
// and one with the other, which has to replace it. Runs and log lines are compared at the end as
// whole sequences, so an extra restart or message also fails.
TEST_F(WorkerThreadTest, SavesWakeTheRunningLinkAndTransportChangesSwitchIt) {
  constexpr int kSwitches = 10;
  SaveContext ctx;
  ctx.wake_event = &wake;
  ctx.reload_event = &reload;
  ctx.last_transport = "ble";
  ctx.assembler = std::make_shared<AssemblerHandle>();
  save(ctx, "ble", 100);
  // The save above set wake with no link running; cleared here, it does not count as a wake of the
  // first link.
  wake.clear();

  std::unique_ptr<QThread> worker(
      QThread::create([this, args = ctx.args, assembler = ctx.assembler] {
        run_worker(args, std::nullopt, &stop, &wake, &reload, assembler, links);
      }));
  worker->setObjectName("tolvo-worker");
  worker->start();
  struct StopOnExit {  // a failed assertion below must not leave the worker running
    QThread* thread;
    Event* stop;
    // Declared after worker and so destroyed before it: the thread has ended by the time the
    // QThread object is deleted.
    ~StopOnExit() {
      stop->set();
      thread->wait();
    }
  } stop_on_exit{worker.get(), &stop};
  ASSERT_TRUE(wait_until([&] { return runs.size() == 1; }));

  std::vector<std::string> expected_runs = {"ble"};
  std::vector<std::string> expected_log = {
      "Settings saved: transport=ble brightness=100 github=set", "Transport: BLE"};
  for (int i = 1; i <= kSwitches; ++i) {
    // Odd rounds go from ble to usb and even ones back, so round 1 saves "ble" and then "usb", and
    // round 10 ends on "ble".
    const std::string transport = i % 2 ? "usb" : "ble";
    const std::string current = i % 2 ? "ble" : "usb";
    int seen_wakes;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Read before the save: taken afterwards, it could already include the new wake, and the
      // wait below would run out.
      seen_wakes = wakes;
    }
    save(ctx, current, i);  // same transport: the running link is only woken
    ASSERT_TRUE(wait_until([&] { return wakes > seen_wakes; })) << i;
    save(ctx, transport, i);
    // The first run plus one per switch: round 1 waits for 2 runs, round 10 for 11.
    ASSERT_TRUE(wait_until([&] { return runs.size() == static_cast<std::size_t>(i) + 1; })) << i;
    expected_runs.push_back(transport == "usb" ? "serial auto" : "ble");
    const std::string b = std::to_string(i);
    expected_log.push_back("Settings saved: transport=" + current + " brightness=" + b +
                           " github=set");
    // Both save lines are expected ahead of the switch, which holds because _on_save logs before
    // it sets reload.
    expected_log.push_back("Settings saved: transport=" + transport + " brightness=" + b +
                           " github=set");
    expected_log.push_back("Transport setting changed — switching now");
    expected_log.push_back(transport == "usb" ? "Transport: USB serial (auto)" : "Transport: BLE");
  }
  stop.set();
  ASSERT_TRUE(worker->wait(60000));

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(runs, expected_runs);
  // Nothing has drained the queue since SetUp, so this compares 2 + 10 × 4 = 42 lines at once.
  EXPECT_EQ(logged(), expected_log);
  EXPECT_FALSE(reload.is_set());
}

}  // namespace
}  // namespace tolvo
