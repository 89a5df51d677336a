/*
 * Feeds made-up usage records to a notifier and checks which notice summaries come out and what is
 * left in the state file. Separate notifiers share nothing here but files under a temporary home,
 * so consecutive runs in one test act as program restarts. Settings are saved before the run they
 * should affect.
 */
#include "shell/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json_input.h"
#include "settings/config.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double T0 = 1773144000.0;  // 2026-03-10T12:00:00Z

struct RecordingSender : NoticeSender {
  std::vector<std::string> summaries;
  void send(const Notice& n) override { summaries.push_back(n.summary); }
};

// The window ends `minutes` after the send time, which is `at` seconds past T0. Records meant for
// one window must agree on that end: 100 minutes at 0 s and 99 minutes at 60 s both give T0 + 6000
// s.
SentRecord sent(long long session, long long minutes, double at, std::uint64_t sequence) {
  SentRecord s;
  s.record.session_percent = session;
  s.record.session_reset_minutes = minutes;
  s.record.session_status = "allowed";
  s.sent_at = T0 + at;
  s.sequence = sequence;
  return s;
}

class NotifierTest : public ::testing::Test {
 protected:
  // Declared first because the members below build their values from its path, and members
  // initialise in declaration order.
  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.str()};
  testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  std::string state = (home.path() / "state" / "tolvo" / "notices.json").string();

  // Builds a new Notifier on each call, so anything remembered between calls came through the
  // state file.
  std::vector<std::string> run(const std::vector<SentRecord>& records) {
    auto sender = std::make_shared<RecordingSender>();
    Notifier notifier(sender, state);
    for (const SentRecord& r : records) notifier.observe(r);
    return sender->summaries;
  }
};

TEST_F(NotifierTest, ARestartReadsTheStateFileAndRepeatsNothing) {
  EXPECT_THAT(run({sent(70, 100, 0, 1), sent(85, 99, 60, 2)}),
              ElementsAre("Session limit at 80 %"));
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat((home.path() / "state" / "tolvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same window after the restart: 80 was told; 95 is new.
  EXPECT_THAT(run({sent(88, 97, 180, 1)}), IsEmpty());
  EXPECT_THAT(run({sent(96, 96, 240, 1)}), ElementsAre("Session limit at 95 %"));
}

// A state file that is no memory of ours is read as nothing remembered, never a failure, and is
// replaced by a good one at the next record.
TEST_F(NotifierTest, ABrokenStateFileRemembersNothing) {
  const std::string deep = std::string(100000, '[');
  // Well-formed but oversized, and it names the very window of the record below with 95 reached.
  // Were it believed, the 80 % notice would be held back.
  const std::string large =
      "{\"session\":{\"reset_at\":" + std::to_string(static_cast<long long>(T0) + 6000) +
      ",\"reached\":95}, \"pad\":\"" + std::string(70000, 'x') + "\"}";
  for (const std::string& text : {std::string("{{{"), std::string("\xff\xfe"), deep, large,
                                  std::string("[1,2]"), std::string()}) {
    std::filesystem::create_directories(std::filesystem::path(state).parent_path());
    testing::write_file(state, text);
    EXPECT_THAT(run({sent(85, 100, 0, 1)}), ElementsAre("Session limit at 80 %"))
        << text.substr(0, 20);
    // The threshold passed is stored, not the 85 % measured.
    EXPECT_EQ(notice_memory_from_json(parse_json(testing::read_file(state))).session.reached, 80);
    // Also frees the path after the last case, since a directory is created there next.
    std::filesystem::remove(state);
  }
  // A folder where the file should be: nothing read, nothing saved, still told.
  std::filesystem::create_directories(state);
  EXPECT_THAT(run({sent(85, 100, 0, 1)}), ElementsAre("Session limit at 80 %"));
}

TEST_F(NotifierTest, SwitchedOffItTellsNothingButKeepsUp) {
  save_settings([] {
    Settings s;
    s.notifications = false;
    return s;
  }());
  EXPECT_THAT(run({sent(85, 100, 0, 1)}), IsEmpty());
  save_settings(Settings{});
  EXPECT_THAT(run({sent(86, 99, 60, 1)}), IsEmpty());  // 80 was seen while off
  EXPECT_THAT(run({sent(96, 98, 120, 1)}), ElementsAre("Session limit at 95 %"));

  Settings s;
  s.notice_thresholds = {50};
  save_settings(s);
  // 400 minutes at 300 s ends at T0 + 24300 s, not T0 + 6000 s, so this is a new window: the reset
  // is told first, then the 50 passed by 60 %.
  EXPECT_THAT(run({sent(60, 400, 300, 1)}),
              ElementsAre("Session limit reset — full speed again", "Session limit at 50 %"));
}

// Demo records pass by: nothing told, nothing remembered for the real records that follow.
TEST_F(NotifierTest, MutedForDemoRecordsItTellsAndRemembersNothing) {
  set_desktop_notices_muted(true);
  EXPECT_THAT(run({sent(85, 100, 0, 1), sent(96, 99, 60, 2)}), IsEmpty());
  // The mute is not tied to one notifier, so it must be lifted before the next run.
  set_desktop_notices_muted(false);
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_THAT(run({sent(85, 100, 0, 1)}), ElementsAre("Session limit at 80 %"));
}

}  // namespace
}  // namespace tolvo
