/*
 * Checks the way of a hook event from the JSON Claude Code passes to a hook, through a folder of
 * small files, to the reader that collects them. The HookPayload tests cover the first step, which
 * turns one payload into a HookEvent or refuses it. The HookSpool tests cover put_hook_event,
 * which adds a file for an event, and take_hook_events, which returns the events in order of time
 * and removes the files. Their fixture replaces the clock, so a test sets the time used for file
 * names by assigning to clock_.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/json_input.h"
#include "hooks/hook_spool.h"
#include "platform_base/clock.h"
#include "temp_env.h"

namespace tolvo {

// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// HookEvent; inside the unnamed namespace below it would not be found.
void PrintTo(const HookEvent& e, std::ostream* os) {
  *os << "{kind " << static_cast<int>(e.kind) << ", session \"" << e.session << "\", project \""
      << e.project << "\", message \"" << e.message << "\", at " << e.at << ", id \"" << e.id
      << "\"}";
}

namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* SESSION = "3f1c2a9e-77d1-4c1b-9a55-0c6f1b2d8e41";

// A hook object as Claude Code writes it: the common members, then the event's own.
std::string payload(const std::string& event, const std::string& extra,
                    const std::string& cwd = "/home/ada/src/tolvo") {
  // The arguments are pasted in as raw JSON text. A backslash in cwd must therefore come already
  // doubled, and extra has to begin with a comma, since it follows the event name directly.
  return std::string(R"({"session_id":")") + SESSION +
         R"(","transcript_path":"/home/ada/.claude/projects/-home-ada-src-tolvo/3f1c2a9e.jsonl",)"
         R"("cwd":")" +
         cwd + R"(","permission_mode":"default","hook_event_name":")" + event + "\"" + extra + "}";
}

std::string notification(const std::string& type, const std::string& message) {
  return payload("Notification", R"(,"message":")" + message +
                                     R"(","title":"Claude Code","notification_type":")" + type +
                                     "\"");
}

TEST(HookPayload, EachEventOfClaudeCodeBecomesItsKind) {
  struct Case {
    std::string payload;
    HookKind kind;
    std::string project;
    std::string message;
    std::string session = SESSION;
  };
  // Stop and idle_prompt both come out as DONE, and the two tool events as WORK. The project is
  // the last part of cwd: /home/ada/src/desk/ gives desk, while the root folder and a missing cwd
  // give an empty text.
  const std::vector<Case> cases = {
      {notification("permission_prompt", "Claude needs your permission to use Bash"),
       HookKind::PERMISSION, "tolvo", "Claude needs your permission to use Bash"},
      {notification("elicitation_dialog", "Claude has a question"), HookKind::QUESTION, "tolvo",
       "Claude has a question"},
      {notification("idle_prompt", "Claude is waiting for your input"), HookKind::DONE, "tolvo",
       "Claude is waiting for your input"},
      {payload("Stop", R"(,"stop_hook_active":false)"), HookKind::DONE, "tolvo", ""},
      // Only Notification's message is taken: a prompt is the user's own text and stays out.
      {payload("UserPromptSubmit", R"(,"prompt":"rewrite the parser","message":"not this")"),
       HookKind::WORK, "tolvo", ""},
      {payload("PreToolUse", R"(,"tool_name":"Bash","tool_input":{"command":"ls"})"),
       HookKind::WORK, "tolvo", ""},
      {payload("PostToolUse", R"(,"tool_name":"Bash","tool_response":{"stdout":""})"),
       HookKind::WORK, "tolvo", ""},
      {payload("SessionEnd", R"(,"reason":"clear")"), HookKind::END, "tolvo", ""},
      // The working folder as each system writes it, with and without a trailing separator.
      {payload("Stop", "", R"(C:\\Users\\ada\\src\\desk)"), HookKind::DONE, "desk", ""},
      {payload("Stop", "", "/home/ada/src/desk/"), HookKind::DONE, "desk", ""},
      {payload("Stop", "", "/"), HookKind::DONE, "", ""},
      {R"({"session_id":"s1","hook_event_name":"Stop"})", HookKind::DONE, "", "", "s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Time and id are not read from the payload but handed in, and have to come back unchanged.
    const std::optional<HookEvent> e = hook_event_from_payload(c.payload, 1767225600.5, "id-7");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (HookEvent{c.kind, c.session, c.project, c.message, 1767225600.5, "id-7"}));
  }
}

TEST(HookPayload, MalformedHostileOrUnusedInputGivesNothing) {
  // One level over the parser's limit. It goes into a member that no event uses, which shows that
  // unused parts are bounded too.
  const std::string deep =
      std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']');
  // Valid JSON one byte over the bound: white space after the object.
  std::string huge = payload("Stop", "");
  // The subtraction is unsigned, so HOOK_PAYLOAD_MAX has to be larger than the bare payload.
  huge += std::string(HOOK_PAYLOAD_MAX + 1 - huge.size(), ' ');
  // The rows go from text that is no JSON object, over a missing, empty or mistyped session id or
  // event name, to events and notification types that are not used. The name "stop" is refused
  // because event names are matched with their case.
  const std::vector<std::string> cases = {
      "",
      "not json",
      "[]",
      R"("Stop")",
      "{}",
      payload("Stop", "").substr(0, 60),  // cut short
      R"({"session_id":"s1"})",
      R"({"session_id":"s1","hook_event_name":7})",
      R"({"hook_event_name":"Stop"})",
      R"({"session_id":42,"hook_event_name":"Stop"})",
      R"({"session_id":"","hook_event_name":"Stop"})",
      R"({"session_id":"\u0007\u0001","hook_event_name":"Stop"})",  // nothing left once cleaned
      notification("auth_success", "Signed in"),
      payload("Notification", R"(,"message":"no type")"),
      payload("Notification", R"(,"message":"m","notification_type":3)"),
      payload("SubagentStop", ""),
      payload("PreCompact", R"(,"trigger":"auto")"),
      payload("stop", ""),
      payload("Stop", R"(,"nested":)" + deep),
      huge,
      // Raw bytes JSON does not allow: a control character, ill-formed UTF-8.
      payload("Notification", ",\"message\":\"bell\x07\",\"notification_type\":\"idle_prompt\""),
      payload("Notification",
              ",\"message\":\"bad \xC3\x28\",\"notification_type\":\"idle_prompt\""),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 200));
    EXPECT_FALSE(hook_event_from_payload(c, 1, "id"));
  }
  // At the bound exactly the object is still taken.
  std::string at_bound = payload("Stop", "");
  at_bound += std::string(HOOK_PAYLOAD_MAX - at_bound.size(), ' ');
  EXPECT_TRUE(hook_event_from_payload(at_bound, 1, "id"));
}

// The limits count bytes, but a cut may not split a character, so a text can end up a little
// shorter than its limit.
TEST(HookPayload, TextsAreCleanedAndCutOnCharacterBoundaries) {
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\\u20ac";  // 3 bytes each once decoded
  std::string long_folder = "/home/ada/";
  for (int i = 0; i < 50; ++i) long_folder += "\xC3\xBC";  // ü, 2 bytes
  std::string long_session(300, 'a');
  struct Case {
    std::string payload;
    std::string session, project, message;
  };
  // In the first row each control character becomes one space, also the C1 ones that take two
  // bytes in UTF-8. The carriage return and the NUL at the end leave two spaces, as the result is
  // not trimmed.
  const std::vector<Case> cases = {
      // Every control character (C0, DEL, C1; escapes and line breaks too) becomes a space, so
      // no text can move a terminal's cursor or forge a second log line.
      {payload(
           "Notification",
           R"(,"message":"a\u001b[31mb\nc\td\u007fe\u0085f\u009bg\r\u0000","notification_type":"permission_prompt")",
           "/home/ada/src/evil\\u001b]0;x\\u0007name"),
       SESSION, "evil ]0;x name", "a [31mb c d e f g  "},
      {payload("Notification",
               R"(,"message":")" + euros + R"(","notification_type":"permission_prompt")"),
       SESSION, "tolvo",
       [] {
         std::string s;
         // The division rounds down to whole signs: a limit of 100 bytes would hold 33 of them, or
         // 99 bytes.
         for (std::size_t i = 0; i < HOOK_MESSAGE_MAX / 3; ++i) s += "\xE2\x82\xAC";
         return s;
       }()},
      {payload("Stop", "", long_folder), SESSION, std::string(), ""},
      {R"({"session_id":")" + long_session + R"(","hook_event_name":"Stop"})",
       std::string(HOOK_SESSION_MAX, 'a'), "", ""},
  };
  std::string cut_project;
  for (std::size_t i = 0; i < HOOK_PROJECT_MAX / 2; ++i) cut_project += "\xC3\xBC";
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(n);
    const std::optional<HookEvent> e = hook_event_from_payload(c.payload, 1, "id");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->session, c.session);
    // The third row holds an empty text in place of its project, and cut_project is compared
    // instead. A row added before it would need this index changed.
    EXPECT_EQ(e->project, n == 2 ? cut_project : c.project);
    EXPECT_EQ(e->message, c.message);
    EXPECT_LE(e->message.size(), HOOK_MESSAGE_MAX);
  }
}

class HookSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads clock_ at each call, so an assignment in a test takes effect at once. The lambda holds
    // this, which is why TearDown has to remove it before the fixture goes.
    set_clock_for_testing([this] { return clock_; });
  }
  void TearDown() override { set_clock_for_testing({}); }

  // The error code makes a missing folder an empty list instead of an exception. Sorting is needed
  // because directory order is unspecified.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The event's own time is fixed at 1000.25, far from clock_, so an order seen by a test cannot
  // come from it.
  static HookEvent event(const std::string& session, HookKind kind = HookKind::PERMISSION) {
    return HookEvent{kind,    session,        "tolvo", "Claude needs your permission to use Bash",
                     1000.25, "id-" + session};
  }

  // In microseconds and padded to 17 digits this is 01767225600000000, the start of the hand-made
  // file names below.
  double clock_ = 1767225600;
  TempDir dir_;
  fs::path folder_ = dir_.path() / "state" / "tolvo" / "hooks";
};

TEST_F(HookSpool, EventsComeBackWholeOldestFirstAndLeaveTheFolderEmpty) {
  // Put out of order: the names carry the time of the put, and the take sorts by them.
  const std::vector<std::pair<double, HookEvent>> puts = {
      {clock_ + 3, event("c", HookKind::END)},
      {clock_ + 1, event("a", HookKind::DONE)},
      {clock_ + 2, event("b", HookKind::QUESTION)},
  };
  for (const auto& [at, e] : puts) {
    clock_ = at;
    ASSERT_TRUE(put_hook_event(folder_.string(), e));
  }
  // Many in the same microsecond, after those: no name is taken twice.
  clock_ = puts[0].first + 1;
  // The clock does not move in this loop, so the time alone cannot keep the names apart.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(put_hook_event(folder_.string(), event("d" + std::to_string(i))));
  EXPECT_EQ(names().size(), 23u);
  const std::vector<HookEvent> taken = take_hook_events(folder_.string());
  ASSERT_EQ(taken.size(), 23u);
  // Only these three have a definite place; the twenty after them share one time, so their order
  // is not checked.
  EXPECT_EQ(taken[0], event("a", HookKind::DONE));
  EXPECT_EQ(taken[1], event("b", HookKind::QUESTION));
  EXPECT_EQ(taken[2], event("c", HookKind::END));
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(take_hook_events(folder_.string()).empty());
}

TEST_F(HookSpool, AFloodIsCappedAndTakenInBoundedSteps) {
  std::size_t put = 0;
  for (std::size_t i = 0; i < HOOK_SPOOL_MAX_FILES + 40; ++i) {
    clock_ += 0.001;
    if (put_hook_event(folder_.string(), event(std::to_string(100000 + i)))) ++put;
  }
  // The puts up to the cap succeed and the 40 after it return false; the oldest events are not
  // pushed out, as the next take shows.
  EXPECT_EQ(put, HOOK_SPOOL_MAX_FILES);
  const std::vector<HookEvent> first = take_hook_events(folder_.string(), 10);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.front().session, "100000");
  EXPECT_EQ(first.back().session, "100009");
  EXPECT_EQ(names().size(), HOOK_SPOOL_MAX_FILES - 10);
  // Room again: the next event is taken in.
  EXPECT_TRUE(put_hook_event(folder_.string(), event("late")));
  const std::vector<HookEvent> rest = take_hook_events(folder_.string(), 1000);
  // The cap less the ten taken plus the late one. With a limit of 1000 on the take, this holds as
  // long as the cap is at most 1009.
  ASSERT_EQ(rest.size(), HOOK_SPOOL_MAX_FILES - 9);
  EXPECT_EQ(rest.back().session, "late");
}

// A take has to return the usable events and clear out the rest, or broken files would stay in the
// folder and be met again at the next take.
TEST_F(HookSpool, WhatIsNotAnEventOfOursIsRemovedUnread) {
  ASSERT_TRUE(put_hook_event(folder_.string(), event("good1")));
  clock_ += 1;
  // The text of a real event: the copies under a wrong name and behind the link are thus valid,
  // and it is not their content that rules them out.
  const std::string good_text = [&] {
    const std::vector<std::string> n = names();
    return read_file(folder_ / n.at(0));
  }();
  // Hand-made entries, named to sort among the real ones.
  write_file(folder_ / "01767225600000000-1-a.json", good_text.substr(0, good_text.size() / 2));
  write_file(folder_ / "01767225600000000-1-b.json", std::string(HOOK_SPOOL_FILE_MAX + 1, ' '));
  write_file(folder_ / "01767225600000000-1-c.json",
             R"({"kind":"bell","session":"s","project":"","message":"","at":1,"id":"x"})");
  write_file(folder_ / "01767225600000000-1-d.json", "[1,2]");
  write_file(folder_ / "notes.txt", good_text);
  // An event written by someone else than tolvo-hook is cleaned all the same.
  write_file(
      folder_ / "01767225600000000-1-e.json",
      R"({"kind":"question","session":"s\u001b[2J","project":"p\n","message":"m\u0085","at":5,"id":"i"})");
  const fs::path outside = dir_.path() / "outside.json";
  write_file(outside, good_text);
  std::error_code ec;
  // With the error code, a system that does not let the user make links skips this part instead of
  // failing the test.
  fs::create_symlink(outside, folder_ / "01767225600000000-1-f.json", ec);
  const bool have_link = !ec;
  ASSERT_TRUE(put_hook_event(folder_.string(), event("good2")));

  const std::vector<HookEvent> taken = take_hook_events(folder_.string());
  // The hand-made question and the two real events. The question comes first because its name
  // sorts before that of good1.
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0], (HookEvent{HookKind::QUESTION, "s [2J", "p ", "m ", 5, "i"}));
  EXPECT_EQ(taken[1].session, "good1");
  EXPECT_EQ(taken[2].session, "good2");
  EXPECT_TRUE(names().empty());
  if (have_link) {
    EXPECT_EQ(read_file(outside), good_text);  // the link went, not its target
  }
}

// A file under a hidden .tmp name may still be in the making, so a take neither returns nor
// removes it while it is young.
TEST_F(HookSpool, AWriterBetweenItsWriteAndItsRenameIsLeftAlone) {
  fs::create_directories(folder_);
  const fs::path pending = folder_ / ".01767225600000000-7-ab.tmp";
  write_file(pending, "{");
  // The file system stamps the file from the real clock and not from clock_, so the take has to be
  // given the real time for the file to look new.
  const double written =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  clock_ = written;
  EXPECT_TRUE(take_hook_events(folder_.string()).empty());
  EXPECT_TRUE(fs::exists(pending));
  // Its writer never came back: an hour later it is removed.
  clock_ = written + 3600;
  EXPECT_TRUE(take_hook_events(folder_.string()).empty());
  EXPECT_FALSE(fs::exists(pending));
}

#ifndef _WIN32
// With umask 0 nothing is masked out, so the modes seen here are those the code sets and not a
// product of the umask.
TEST_F(HookSpool, FolderAndFilesAreTheOwnersOnlyWhateverTheUmask) {
  const mode_t old = ::umask(0);
  // Kept in a variable so that the old umask is back before a failing ASSERT_TRUE can leave the
  // test.
  const bool put = put_hook_event(folder_.string(), event("s"));
  ::umask(old);
  ASSERT_TRUE(put);
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::vector<std::string> n = names();
  ASSERT_EQ(n.size(), 1u);
  ASSERT_EQ(::stat((folder_ / n[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A folder made open to others by hand is closed again before use.
  ::chmod(folder_.c_str(), 0777);
  ASSERT_TRUE(put_hook_event(folder_.string(), event("t")));
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Put and take both refuse a linked folder and leave alone what is in it. For a folder of another
// owner, which takes root to set up, the put is checked.
TEST_F(HookSpool, AFolderThatIsALinkOrAnotherUsersIsNotUsed) {
  const fs::path real = dir_.path() / "real";
  fs::create_directories(real);
  fs::create_directories(folder_.parent_path());
  fs::create_directory_symlink(real, folder_);
  EXPECT_FALSE(put_hook_event(folder_.string(), event("s")));
  EXPECT_TRUE(fs::is_empty(real));
  // A well-formed event, so that an empty result means the folder was refused and not that there
  // was nothing to take.
  write_file(real / "01767225600000000-1-a.json",
             R"({"kind":"done","session":"s","project":"","message":"","at":1,"id":"x"})");
  EXPECT_TRUE(take_hook_events(folder_.string()).empty());
  EXPECT_FALSE(fs::is_empty(real));

  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const fs::path foreign = dir_.path() / "foreign";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(put_hook_event(foreign.string(), event("s")));
  EXPECT_TRUE(fs::is_empty(foreign));
}

// Opening a FIFO for reading normally waits for a writer, so a take that opened this one before
// looking at its type could hang. The foreign file holds a valid event, which leaves its owner as
// the reason to refuse it.
TEST_F(HookSpool, AnotherUsersFileOrAFifoIsRemovedUnread) {
  ASSERT_TRUE(put_hook_event(folder_.string(), event("mine")));
  const std::string text = read_file(folder_ / names().at(0));
  const fs::path fifo = folder_ / "01767225600000000-1-fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bool foreign = false;
  if (::geteuid() == 0) {
    const fs::path theirs = folder_ / "01767225600000000-1-theirs.json";
    write_file(theirs, text);
    foreign = ::chown(theirs.c_str(), 65534, 65534) == 0;
  }
  const std::vector<HookEvent> taken = take_hook_events(folder_.string());
  ASSERT_EQ(taken.size(), 1u) << "a foreign file was " << (foreign ? "" : "not ") << "planted";
  EXPECT_EQ(taken[0].session, "mine");
  EXPECT_TRUE(names().empty());
}
#endif

}  // namespace
}  // namespace tolvo
