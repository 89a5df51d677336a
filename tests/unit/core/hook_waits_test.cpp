/*
 * Checks how hook events of many sessions become the list of sessions waiting for the user, and
 * how that list becomes one status line and a set of notices. Steps are turned into events and fed
 * to a HookWaits object with a clock the test chooses; what take() or expire() reports is then
 * compared with what pending() holds. That list is the input of both hook_wait_line() and
 * hook_notices_due(). The latter also needs a memory carried from call to call, which keeps a wait
 * from being told twice.
 */
#include "core/hook_waits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/notices.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr double T0 = 1773144000.0;  // 2026-03-10T12:00:00Z
constexpr HookKind P = HookKind::PERMISSION;
constexpr HookKind Q = HookKind::QUESTION;
constexpr HookKind D = HookKind::DONE;
constexpr HookKind W = HookKind::WORK;
constexpr HookKind E = HookKind::END;

// One event of session `session`, made `at` seconds after T0, taken `taken` seconds after T0;
// its id is the session and the time, so a replacement shows.
struct Step {
  HookKind kind;
  const char* session;
  double at;
  double taken;
  const char* project = "tolvo";
};

// The id drops the fraction of a second while the event's time keeps it: session s1 at 0.5 gets
// the id "s1@0" and the time T0 + 0.5. Step only borrows the session's characters, so a name built
// at run time must outlive this call.
HookEvent event_of(const Step& s) {
  return {s.kind,    s.session,
          s.project, s.kind == P ? "Claude needs your permission to use Bash" : "",
          T0 + s.at, std::string(s.session) + "@" + std::to_string(static_cast<long long>(s.at))};
}

std::vector<std::string> ids_of(const std::vector<HookEvent>& waits) {
  std::vector<std::string> out;
  for (const HookEvent& w : waits) out.push_back(w.id);
  return out;
}

// The age limit includes its boundary: an event made at 0 and taken at 1800 is refused, one made
// at 1 is 1799 s old and kept. An event stamped 100 but taken at 50 counts as made at 50, so work
// at 60 is newer and clears it; left at 100, the wait would outrank that work.
TEST(HookWaits, EventsSetReplaceAndClearTheirSessionsWaitOnly) {
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::vector<bool> changed;         // what take() said at each step
    std::vector<std::string> pending;  // ids, newest first, after the last step
    std::optional<std::string> line;
  } cases[] = {
      {"a permission prompt sets", {{P, "a", 0, 1}}, {true}, {"a@0"}, "Claude needs you — tolvo"},
      {"a question sets", {{Q, "a", 0, 1}}, {true}, {"a@0"}, "Claude needs you — tolvo"},
      {"a finished turn sets", {{D, "a", 0, 1}}, {true}, {"a@0"}, "Claude is done — tolvo"},
      {"work of a session that waits for nothing changes nothing",
       {{W, "a", 0, 1}},
       {false},
       {},
       std::nullopt},
      {"a newer event replaces the older",
       {{P, "a", 0, 1}, {D, "a", 10, 11}},
       {true, true},
       {"a@10"},
       "Claude is done — tolvo"},
      {"the same event again changes nothing",
       {{P, "a", 0, 1}, {P, "a", 0, 1}},
       {true, false},
       {"a@0"},
       "Claude needs you — tolvo"},
      {"work clears", {{P, "a", 0, 1}, {W, "a", 5, 6}}, {true, true}, {}, std::nullopt},
      {"the session's end clears",
       {{D, "a", 0, 1}, {E, "a", 5, 6}},
       {true, true},
       {},
       std::nullopt},
      {"work of another session leaves the wait",
       {{P, "a", 0, 1}, {W, "b", 5, 6}, {E, "c", 6, 7}},
       {true, false, false},
       {"a@0"},
       "Claude needs you — tolvo"},
      {"an event that arrives 30 minutes old sets nothing",
       {{P, "a", 0, 1800}},
       {false},
       {},
       std::nullopt},
      {"one that arrives a second younger does",
       {{P, "a", 1, 1800}},
       {true},
       {"a@1"},
       "Claude needs you — tolvo"},
      {"an overtaken prompt does not undo the work after it",
       {{W, "a", 10, 11}, {P, "a", 5, 12}},
       {false, false},
       {},
       std::nullopt},
      {"an overtaken clear does not clear the newer wait",
       {{P, "a", 10, 11}, {W, "a", 5, 12}},
       {true, false},
       {"a@10"},
       "Claude needs you — tolvo"},
      {"several sessions: one line, newest first",
       {{P, "a", 0, 1}, {D, "b", 20, 21}, {Q, "c", 10, 22}},
       {true, true, true},
       {"b@20", "c@10", "a@0"},
       "Claude needs you — 3 sessions"},
      {"down to one session again",
       {{P, "a", 0, 1}, {D, "b", 20, 21}, {W, "b", 30, 31}},
       {true, true, true},
       {"a@0"},
       "Claude needs you — tolvo"},
      {"an event stamped later than now counts as made now",
       {{P, "a", 100, 50}, {W, "a", 60, 60}},
       {true, true},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row needs a new object, because a session's last event counts even when no wait came of
    // it: work at 10 sets nothing, yet it makes the prompt at 5 too old.
    HookWaits waits;
    std::vector<bool> changed;
    for (const Step& s : c.steps) changed.push_back(waits.take({event_of(s)}, T0 + s.taken));
    EXPECT_THAT(changed, ElementsAreArray(c.changed)) << c.what;
    EXPECT_THAT(ids_of(waits.pending()), ElementsAreArray(c.pending)) << c.what;
    // One wait names its project, several give a count. With b done at 20, c asking at 10 and a
    // prompting at 0, the newest is b, yet the line says the user is needed.
    EXPECT_EQ(hook_wait_line(waits.pending()), c.line) << c.what;
  }
}

TEST(HookWaits, AWaitIsOverThirtyMinutesAfterItsEvent) {
  HookWaits waits;
  // Both events go in as one batch at 601, but each wait runs from its own event's time: a ends at
  // 0 + 1800, b at 600 + 1800 = 2400.
  ASSERT_TRUE(waits.take({event_of({P, "a", 0, 1}), event_of({D, "b", 600, 601})}, T0 + 601));
  EXPECT_FALSE(waits.expire(T0 + 1799));
  EXPECT_THAT(ids_of(waits.pending()), ElementsAre("b@600", "a@0"));
  EXPECT_TRUE(waits.expire(T0 + 1800));
  EXPECT_THAT(ids_of(waits.pending()), ElementsAre("b@600"));
  EXPECT_FALSE(waits.take({}, T0 + 2399));
  EXPECT_TRUE(waits.take({}, T0 + 2400));  // a tick without events still ends what is over
  EXPECT_THAT(waits.pending(), IsEmpty());
  EXPECT_EQ(waits.sessions(), 0u);
  // A prompt answered within the half hour: the work clears it before it is over.
  ASSERT_TRUE(waits.take({event_of({P, "c", 3000, 3000})}, T0 + 3000));
  EXPECT_TRUE(waits.take({event_of({W, "c", 3100, 3100})}, T0 + 3100));
  // Session c's wait would have ended at 3000 + 1800 = 4800; the work at 3100 already removed it,
  // so no change is reported.
  EXPECT_FALSE(waits.expire(T0 + 4800));
}

TEST(HookWaits, AtMostSixtyFourSessionsTheOldestWithoutAWaitGoingFirst) {
  HookWaits waits;
  // Session "w0" waits from the start; 70 more sessions only work.
  waits.take({event_of({P, "w0", 0, 0})}, T0);
  for (int i = 1; i <= 70; ++i) {
    const std::string id = "s" + std::to_string(i);
    EXPECT_FALSE(waits.take({event_of({W, id.c_str(), double(i), double(i)})}, T0 + i)) << i;
  }
  // 71 sessions came in for 64 places, so the seven oldest without a wait, s1 to s7, are gone,
  // while w0 stays although it is older than all of them.
  EXPECT_EQ(waits.sessions(), HOOK_WAIT_SESSIONS);
  EXPECT_THAT(ids_of(waits.pending()), ElementsAre("w0@0"));
  // The forgotten session s1's late prompt (older than its forgotten work) is taken as new;
  // s70's is still turned away.
  EXPECT_TRUE(waits.take({event_of({P, "s1", 0.5, 71})}, T0 + 71));
  EXPECT_FALSE(waits.take({event_of({P, "s70", 69, 72})}, T0 + 72));

  // All waiting: the oldest wait goes, and that is a change.
  HookWaits full;
  for (int i = 0; i < 64; ++i) {
    const std::string id = "p" + std::to_string(i);
    full.take({event_of({P, id.c_str(), double(i), 100})}, T0 + 100);
  }
  EXPECT_EQ(full.pending().size(), 64u);
  EXPECT_TRUE(full.take({event_of({D, "new", 99, 100})}, T0 + 100));
  const std::vector<HookEvent> pending = full.pending();
  ASSERT_EQ(pending.size(), 64u);
  EXPECT_EQ(pending.front().id, "new@99");
  // The oldest wait, p0, made room for the new session, so the count stays at 64.
  EXPECT_EQ(pending.back().id, "p1@1");
  EXPECT_EQ(hook_wait_line(pending), "Claude needs you — 64 sessions");
}

TEST(HookWaits, ThePlaceIsTheProjectOrTheSessionsShortForm) {
  HookEvent wait{D, "0f6e2b9c-4d1a-4b7e-9a55-1c2d3e4f5a6b", "", "", T0, "x"};
  // With no project, the place falls back to the first eight characters of the session id.
  EXPECT_EQ(hook_wait_line({wait}), "Claude is done — 0f6e2b9c");
  wait.project = "tolvo-daemon-with-a-long-name";
  EXPECT_EQ(hook_wait_line({wait}, 12), "Claude is done — tolvo-daemon");
  wait.project = "\u00e9t\u00e9-caf\u00e9";  // cut on characters, not bytes
  EXPECT_EQ(hook_wait_line({wait}, 4), "Claude is done — \u00e9t\u00e9-");
  // Events without a session or with a time that is no number set nothing.
  HookWaits waits;
  EXPECT_FALSE(waits.take({HookEvent{P, "", "tolvo", "", T0, "y"}}, T0));
  // Comparisons such as "age >= limit" are false for NaN, so a wait with such a time would never
  // be seen to end; it has to be turned away on arrival.
  EXPECT_FALSE(waits.take({HookEvent{P, "a", "tolvo", "", std::nan(""), "z"}}, T0));
  EXPECT_THAT(waits.pending(), IsEmpty());
}

TEST(HookNotices, EachWaitIsToldOnceAndNeverWhenOld) {
  const HookEvent perm{P, "a", "tolvo", "Claude needs your permission to use Bash", T0, "e1"};
  const HookEvent done{D, "b", "", "", T0 + 5, "e2"};
  const HookEvent idle{D, "c", "web", "Claude is waiting for your input", T0 + 6, "e3"};
  EXPECT_EQ(hook_wait_notice(perm),
            (Notice{"Claude needs you", "Claude needs your permission to use Bash — tolvo"}));
  EXPECT_EQ(hook_wait_notice(done), (Notice{"Claude is done", "Claude is done — b"}));
  EXPECT_EQ(hook_wait_notice(idle),
            (Notice{"Claude is done", "Claude is waiting for your input — web"}));

  HookNoticeMemory memory;
  // Every call shares the one memory, so the checks below depend on their order. Despite the name,
  // the lambda gathers bodies.
  auto summaries = [&](const std::vector<HookEvent>& pending, double now) {
    std::vector<std::string> out;
    for (const Notice& n : hook_notices_due(memory, pending, now)) out.push_back(n.body);
    return out;
  };
  EXPECT_THAT(summaries({perm}, T0 + 1), ElementsAre(perm.message + " — tolvo"));
  EXPECT_THAT(summaries({perm}, T0 + 3), IsEmpty());
  EXPECT_THAT(summaries({done, perm}, T0 + 6), ElementsAre("Claude is done — b"));
  EXPECT_THAT(summaries({}, T0 + 7), IsEmpty());
  EXPECT_THAT(memory.told, IsEmpty());  // nothing kept of what no longer waits
  HookEvent replaced = perm;
  replaced.id = "e4";
  EXPECT_THAT(summaries({replaced}, T0 + 8), ElementsAre(perm.message + " — tolvo"));
  HookEvent old = idle;
  // Exactly the limit old at the clock T0 used below, which already counts as too old. The other
  // wait, e4, stays silent because the call before told it.
  old.at = T0 - HOOK_WAIT_SECONDS;
  EXPECT_THAT(summaries({replaced, old}, T0), IsEmpty());
}

}  // namespace
}  // namespace tolvo
