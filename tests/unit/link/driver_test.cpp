#include "link/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/sent_record.h"
#include "core/stopped.h"
#include "platform/ble_central.h"
#include "platform/http.h"
#include "platform/serial_port.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Lines = std::vector<std::string>;

Lines logged() {
  Lines out;
  for (auto& l : drain_log_queue(LOG_QUEUE_CAPACITY)) out.push_back(l.substr(11));
  return out;
}

// A failure of the scripted transport, and a stop of it.
struct PortGone : std::runtime_error, TransportFailure {
  using std::runtime_error::runtime_error;
};

// The two rules the real links give: the serial one keeps the connection on a failure that is
// not the port's, the Bluetooth one ends it on any.
const SendStepRule KEEPS{"Port write error: ", "Poll error: ", false};
const SendStepRule ENDS{"Write error: ", "Write error: ", true};

// The poll loop over a scripted link: which turns it takes, in which order, for each way a
// connection ends. The transports' own texts are tested with the real links.
class ScriptedLink : public Link {
 public:
  explicit ScriptedLink(const SendStepRule& rule = KEEPS) : Link(rule) {}

  Lines calls;
  std::function<void(int n)> on_send;  // n from 1; may throw
  std::function<bool(int tick)> up;    // per tick, from 1; may throw
  std::function<void()> on_pause;
  bool open_fails = false;
  int sends = 0;
  int ticks = 0;

  bool find() override { return note("find"), true; }
  void open() override {
    note("open");
    if (open_fails) throw ConnectionLost("no port");
  }
  bool connected() const override { return true; }
  void send(const std::string& record) override {
    note("send " + record);
    if (on_send) on_send(++sends);
  }
  bool wait_tick() override { return note("tick"), false; }
  bool still_up() override { return up ? up(++ticks) : true; }
  void close() override { note("close"); }
  void pause() override {
    note("pause");
    if (on_pause) on_pause();
  }
  void reconnecting() override { note("reconnecting"); }

 private:
  void note(std::string call) { calls.push_back(std::move(call)); }
};

// Records "r1", "r2", …; `fail` may make building one throw. Each record, built or failed,
// leaves the interval that follows it.
class CountingSource : public PollSource {
 public:
  std::function<void(int n)> fail;
  std::function<long long(int n)> seconds = [](int) { return 5; };  // three ticks
  std::function<void(const PollRecord&)> on_delivered;
  std::function<UsageFigures(int n)> usage = [](int) { return UsageFigures::LIVE; };
  std::function<bool(int tick)> news;  // per tick of the waits, from 1
  Lines delivered_texts;
  int made = 0;
  int ticks = 0;

  bool tick() override { return news ? news(++ticks) : false; }

  PollRecord next() override {
    ++made;
    set_interval(seconds(made));
    if (fail) fail(made);
    Record fields;
    fields.session_percent = made;
    return {"r" + std::to_string(made), "Desk", fields, usage(made)};
  }
  void delivered(const PollRecord& record) override {
    delivered_texts.push_back(record.text);
    if (on_delivered) on_delivered(record);
  }
};

class RunLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { drain_log_queue(LOG_QUEUE_CAPACITY); }
  Event stop, reload;
  LinkEvents events{&stop, nullptr, &reload};
  ScriptedLink link;
  CountingSource source;
};

TEST_F(RunLinkTest, WholeIntervalsAsTheSourceSaysThenADropThenAStopDuringThePause) {
  source.seconds = [](int n) { return n == 1 ? 5 : 2; };  // three ticks, then one
  link.up = [](int tick) { return tick < 5; };            // gone at the third wait's tick
  link.on_pause = [this] { stop.set(); };
  run_link(link, source, events);
  EXPECT_THAT(link.calls, ElementsAre("find", "open", "send r1", "tick", "tick", "tick", "send r2",
                                      "tick", "send r3", "tick", "close", "reconnecting", "pause"));
  EXPECT_THAT(source.delivered_texts, ElementsAre("r1", "r2", "r3"));
  EXPECT_THAT(logged(), ElementsAre("Sending: r1", "Sending: r2", "Sending: r3"));
}

// The source's news ends the wait after the tick it came in, without the wake's line; a drop
// in the same tick comes first, and a stop leaves the source unasked.
TEST_F(RunLinkTest, NewsOfTheSourceEndsTheWaitAfterItsTick) {
  source.seconds = [](int) { return 10; };  // five ticks
  source.news = [](int tick) { return tick == 2 || tick == 4; };
  link.up = [](int tick) { return tick != 4; };  // the drop of tick 4 hides its news
  link.on_pause = [this] { stop.set(); };
  run_link(link, source, events);
  EXPECT_THAT(link.calls, ElementsAre("find", "open", "send r1", "tick", "tick", "send r2", "tick",
                                      "tick", "close", "reconnecting", "pause"));
  EXPECT_EQ(source.ticks, 3);
  EXPECT_THAT(logged(), ElementsAre("Sending: r1", "Sending: r2"));

  ScriptedLink stopping;
  CountingSource quiet;
  quiet.news = [](int) { return true; };
  stopping.up = [this](int) { return stop.set(), true; };
  stop.clear();
  run_link(stopping, quiet, events);
  EXPECT_EQ(quiet.ticks, 0);
  EXPECT_EQ(quiet.made, 1);
}

TEST_F(RunLinkTest, AStopThatComesWithADropEndsWithoutReconnecting) {
  link.up = [this](int) {
    stop.set();
    return false;
  };
  run_link(link, source, events);
  EXPECT_THAT(link.calls, ElementsAre("find", "open", "send r1", "tick", "close"));
}

// A failed send step, whether building the record or writing it failed: an API error keeps the
// connection, a failure of the transport or the operating system ends it, any other failure
// ends it only where the link's rule says so. Each is logged once, in the rule's words.
TEST_F(RunLinkTest, SendFailuresAreSortedByKindAndTheLinksRule) {
  using Thrower = std::function<void()>;
  struct Case {
    const char* name;
    Thrower error;
    bool in_record;  // else in the write
    const SendStepRule* rule;
    std::string line;
    bool ends;
  } cases[] = {
      {"API error", [] { throw HttpError("HTTP request failed: timed out"); }, true, &ENDS,
       "API error: HTTP request failed: timed out", false},
      {"request cut short by a stop", [] { throw HttpAborted("abandoned"); }, true, &KEEPS,
       "API error: abandoned", false},
      {"port gone in the write", [] { throw PortGone("gone"); }, false, &KEEPS,
       "Port write error: gone", true},
      {"serial port error", [] { throw SerialError("device lost"); }, false, &KEEPS,
       "Port write error: device lost", true},
      {"radio error", [] { throw BleError("GATT write failed"); }, false, &ENDS,
       "Write error: GATT write failed", true},
      {"system error while building",
       [] { throw std::system_error(std::make_error_code(std::errc::io_error), "disk"); }, true,
       &KEEPS, "Port write error: disk: " + std::make_error_code(std::errc::io_error).message(),
       true},
      {"other error, kept", [] { throw std::runtime_error("assembly broke"); }, true, &KEEPS,
       "Poll error: assembly broke", false},
      {"other error in the write, kept", [] { throw std::invalid_argument("odd"); }, false, &KEEPS,
       "Poll error: odd", false},
      {"other error, ended", [] { throw std::runtime_error("assembly broke"); }, true, &ENDS,
       "Write error: assembly broke", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drain_log_queue(LOG_QUEUE_CAPACITY);
    stop.clear();
    ScriptedLink scripted(*c.rule);
    CountingSource counting;
    counting.seconds = [](int) { return 2; };
    const auto fail_first = [&c, this](int n) {
      if (n == 1) c.error();
      if (n == 2) stop.set();  // sent, then the loop ends
    };
    if (c.in_record) {
      counting.fail = fail_first;
    } else {
      scripted.on_send = fail_first;
    }
    scripted.on_pause = [this] { stop.set(); };
    run_link(scripted, counting, events);
    const Lines sent_first = c.in_record ? Lines{} : Lines{"send r1"};
    Lines expected = {"find", "open"};
    expected.insert(expected.end(), sent_first.begin(), sent_first.end());
    if (c.ends) {
      expected.insert(expected.end(), {"close", "reconnecting", "pause"});
    } else {
      expected.insert(expected.end(), {"tick", "send r2", "close"});
    }
    EXPECT_THAT(scripted.calls, ElementsAreArray(expected));
    // Only a delivered record commits its rename.
    EXPECT_EQ(counting.delivered_texts, c.ends ? Lines{} : Lines{"r2"});
    const Lines lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
  }
}

// The window shows what the device was sent: a record whose write failed never reaches it.
TEST_F(RunLinkTest, OnlyARecordThatWentOutIsHandedToTheWindow) {
  const std::uint64_t before = latest_sent_record() ? latest_sent_record()->sequence : 0;
  std::vector<long long> seen;
  link.on_send = [&](int n) {
    if (n == 2) throw std::invalid_argument("odd");  // kept: the connection goes on
    if (n == 3) stop.set();
  };
  source.on_delivered = [&](const PollRecord&) {
    const auto sent = latest_sent_record();
    ASSERT_TRUE(sent);
    seen.push_back(*sent->record.session_percent);
  };
  run_link(link, source, events);
  EXPECT_THAT(seen, ElementsAre(1, 3));
  const auto last = sent_record_after(before);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->sequence, before + 2);
  EXPECT_FALSE(sent_record_after(last->sequence));
}

// With the record go the wait before the next one and whether its rate limits are a copy: what
// the window needs to tell a live figure from a stale one.
TEST_F(RunLinkTest, TheWindowIsToldTheIntervalAndWhetherTheRateLimitsAreACopy) {
  source.seconds = [](int n) { return n == 1 ? 2 : 6; };
  source.usage = [](int n) {
    return n == 2 ? UsageFigures::COPY_AFTER_REFUSAL : UsageFigures::LIVE;
  };
  std::vector<std::pair<long long, UsageFigures>> seen;
  source.on_delivered = [&](const PollRecord&) {
    const auto sent = latest_sent_record();
    ASSERT_TRUE(sent);
    seen.emplace_back(sent->interval, sent->usage);
    if (seen.size() == 3) stop.set();
  };
  run_link(link, source, events);
  EXPECT_THAT(seen, ElementsAre(std::pair{2LL, UsageFigures::LIVE},
                                std::pair{6LL, UsageFigures::COPY_AFTER_REFUSAL},
                                std::pair{6LL, UsageFigures::LIVE}));
}

TEST_F(RunLinkTest, AFailedRenameCommitCostsOnlyTheRename) {
  source.on_delivered = [this](const PollRecord& record) {
    if (record.text == "r1") throw std::runtime_error("disk full");
    stop.set();
  };
  run_link(link, source, events);
  EXPECT_THAT(link.calls,
              ElementsAre("find", "open", "send r1", "tick", "tick", "tick", "send r2", "close"));
  EXPECT_THAT(logged(),
              ElementsAre("Sending: r1", "Device rename not saved: disk full", "Sending: r2"));
}

TEST_F(RunLinkTest, AReportedConnectionErrorClosesAndPausesBeforeTheNextAttempt) {
  link.open_fails = true;
  link.on_pause = [this] { stop.set(); };
  run_link(link, source, events);
  EXPECT_THAT(link.calls, ElementsAre("find", "open", "close", "reconnecting", "pause"));
}

// An error that is no reported connection failure leaves the loop; a stop, whichever layer
// raised it, ends the loop quietly. The connection closes on every way out.
TEST_F(RunLinkTest, OtherErrorsLeaveAndStopsEndQuietlyBothClosing) {
  using Thrower = std::function<void()>;
  struct Case {
    const char* name;
    Thrower error;
    bool in_send;  // else in the wait
    bool leaves;
    Lines tail;
  } cases[] = {
      {"error in the wait",
       [] { throw std::runtime_error("fatal"); },
       false,
       true,
       {"tick", "close"}},
      {"port error in the wait", [] { throw SerialError("gone"); }, false, true, {"tick", "close"}},
      {"serial stop in the wait",
       [] { throw SerialStopped("write stopped"); },
       false,
       false,
       {"tick", "close"}},
      {"radio stop in the wait", [] { throw BleInterrupted(); }, false, false, {"tick", "close"}},
      {"radio stop in the write",
       [] { throw BleInterrupted(); },
       true,
       false,
       {"send r1", "close"}},
      {"serial stop in the write",
       [] { throw SerialStopped("write stopped"); },
       true,
       false,
       {"send r1", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drain_log_queue(LOG_QUEUE_CAPACITY);
    ScriptedLink scripted;
    CountingSource counting;
    if (c.in_send) {
      scripted.on_send = [&c](int) { c.error(); };
    } else {
      scripted.up = [&c](int) -> bool {
        c.error();
        return true;
      };
    }
    if (c.leaves) {
      EXPECT_ANY_THROW(run_link(scripted, counting, events));
    } else {
      EXPECT_NO_THROW(run_link(scripted, counting, events));
    }
    ASSERT_GE(scripted.calls.size(), c.tail.size());
    EXPECT_EQ(Lines(scripted.calls.end() - c.tail.size(), scripted.calls.end()), c.tail);
    // A stop is no failure: nothing about it is logged.
    for (const std::string& line : logged()) EXPECT_EQ(line.rfind("Sending: ", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace tolvo
