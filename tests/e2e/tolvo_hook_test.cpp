// The built tolvo-hook as Claude Code runs it: a child process with the hook's JSON on standard
// input, and no daemon anywhere. Whatever the input, it ends with status 0 and prints nothing;
// what it leaves in the spool is what the payload says.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/json.h"
#include "hooks/claude_hook_settings.h"
#include "hooks/hook_spool.h"
#include "temp_env.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The test build supplies the folder through a macro, so the program must already be built there
// before these tests start.
const std::string HOOK = std::string(TOLVO_BUILD_DIR) + "/tolvo-hook";
constexpr auto LIMIT = std::chrono::seconds(30);

// GoogleTest builds a new fixture for every test, so the spool, the settings and the input files
// of one test are not seen by another.
class TolvoHook : public ::testing::Test {
 protected:
  // HOME and XDG_STATE_HOME both point into the temporary folder. Without them --install would
  // edit the settings of whoever runs the tests, and events would land in their real spool.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", dir_.str()}, {"XDG_STATE_HOME", (dir_.path() / "state").string()}};
  }
  // Must stay in step with XDG_STATE_HOME in env(): the tests look here for what the child process
  // wrote under that folder.
  std::string spool() const { return (dir_.path() / "state" / "tolvo" / "hooks").string(); }

  struct Run {
    std::optional<int> status;
    std::string out, err;
  };
  // tolvo-hook with `input_path` as its standard input, through the shell as Claude Code
  // starts it.
  Run run_with_input(const std::string& input_path, const std::string& program = HOOK) {
    // After -c and its script, sh takes the next arguments as $0 and $1. Both paths therefore
    // arrive as quoted values and are not parsed again as shell text. With exec the hook replaces
    // the shell, so the process waited for is the hook itself.
    ChildProcess child("/bin/sh", {"-c", "exec \"$0\" < \"$1\"", program, input_path}, env());
    Run r;
    r.status = child.wait(LIMIT);
    r.out = child.out();
    r.err = child.err();
    return r;
  }
  // Each call overwrites the same input.json. A regular file gives the hook an end of input right
  // after the text, unlike the FIFO used further down.
  Run run_with(const std::string& input) {
    const fs::path file = dir_.path() / "input.json";
    write_file(file, input);
    return run_with_input(file.string());
  }
  Run run_args(const std::vector<std::string>& args) {
    ChildProcess child(HOOK, args, env());
    Run r;
    r.status = child.wait(LIMIT);
    r.out = child.out();
    r.err = child.err();
    return r;
  }

  TempDir dir_;
};

// The values are pasted in without JSON escaping, so a caller must pass text already escaped for
// JSON. The cwd ends in "desk", which is the project name expected in the spool file.
std::string notification(const std::string& session, const std::string& type,
                         const std::string& message) {
  return R"({"session_id":")" + session +
         R"(","transcript_path":"/home/ada/.claude/projects/x/s.jsonl","cwd":"/home/ada/src/desk",)"
         R"("permission_mode":"default","hook_event_name":"Notification","message":")" +
         message + R"(","title":"Claude Code","notification_type":")" + type + "\"}";
}

TEST_F(TolvoHook, EveryInputEndsQuietlyWithStatusZeroAndOnlyEventsReachTheSpool) {
  // An empty kind means that the input must leave nothing in the spool.
  struct Case {
    std::string name;
    std::string input;
    std::optional<HookKind> kind;
  };
  // Trailing spaces keep this valid JSON, so its size is the one reason left to drop it: exactly
  // one byte more than HOOK_PAYLOAD_MAX. The unpadded payload must fit in that size, or the
  // unsigned subtraction would wrap around.
  std::string huge = notification("s-big", "permission_prompt", "m");
  huge += std::string(HOOK_PAYLOAD_MAX + 1 - huge.size(), ' ');
  // The binary case gives its length, 7, because the text starts with a NUL byte and would
  // otherwise be read as an empty string.
  const std::vector<Case> cases = {
      {"permission",
       notification("s-1", "permission_prompt", "Claude needs your permission to use Bash"),
       HookKind::PERMISSION},
      {"stop",
       R"({"session_id":"s-2","cwd":"/w/api","hook_event_name":"Stop","stop_hook_active":false})",
       HookKind::DONE},
      {"prompt",
       R"({"session_id":"s-3","cwd":"/w/api","hook_event_name":"UserPromptSubmit","prompt":"go"})",
       HookKind::WORK},
      {"empty", "", std::nullopt},
      {"malformed", "{\"session_id\":\"s-4\",", std::nullopt},
      {"unknown event", R"({"session_id":"s-5","hook_event_name":"PreCompact"})", std::nullopt},
      {"binary", std::string("\x00\xff\xfe\x1b[2J", 7), std::nullopt},
      {"over the bound", huge, std::nullopt},
      {"a megabyte", std::string(1 << 20, '['), std::nullopt},
  };
  // All cases share one spool. Taking the events also removes them, so each case starts from an
  // empty spool and the counts below belong to it alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = run_with(c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::vector<HookEvent> taken = take_hook_events(spool());
    if (!c.kind) {
      EXPECT_TRUE(taken.empty());
      continue;
    }
    // Stops the whole test, not just this case, since taken[0] is read next.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].kind, *c.kind);
    EXPECT_FALSE(taken[0].id.empty());
    EXPECT_GT(taken[0].at, 0);
  }
}

TEST_F(TolvoHook, TheSpoolFileSaysWhatThePayloadSays) {
  ASSERT_EQ(run_with(notification("3f1c2a9e", "permission_prompt",
                                  "Claude needs your permission to use Bash\\u001b[31m"))
                .status,
            0);
  // The folder is listed before take_hook_events() is called, because taking the events would
  // remove the file to be examined.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(spool())) files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the permissions along with setuid, setgid
  // and sticky, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(spool().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string text = read_file(files[0]);
  // One unbroken substring also fixes the order of the four fields. The project is the last part
  // of the payload's cwd.
  EXPECT_THAT(text, HasSubstr(R"("kind":"permission","session":"3f1c2a9e","project":"desk",)"
                              R"("message":"Claude needs your permission to use Bash [31m")"));
  EXPECT_THAT(text, Not(HasSubstr("transcript_path")));
  const std::vector<HookEvent> taken = take_hook_events(spool());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].message, "Claude needs your permission to use Bash [31m");
}

TEST_F(TolvoHook, StandardInputThatNeverClosesEndsTheWaitAndWhatCameIsTaken) {
  const fs::path fifo = dir_.path() / "stdin";
  // Opening a FIFO only for writing would block until a reader came. With O_RDWR on Linux the open
  // returns at once, and O_CLOEXEC keeps the descriptor out of the child.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing here for the whole run: the hook never sees the end of its input.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string payload = notification("s-open", "idle_prompt", "Claude is waiting");
  // The short payload waits in the pipe's buffer until the hook starts to read.
  ASSERT_EQ(::write(writer, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  const Run r = run_with_input(fifo.string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  const std::vector<HookEvent> taken = take_hook_events(spool());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].kind, HookKind::DONE);
  EXPECT_EQ(taken[0].session, "s-open");

  // Nothing at all written: it ends all the same, with nothing left.
  const Run silent = run_with_input(fifo.string());
  ::close(writer);
  // The writer is closed only after the second run, so that run too saw no end of input. The first
  // run had already drained the payload from the FIFO.
  EXPECT_EQ(silent.status, 0);
  EXPECT_EQ(silent.out + silent.err, "");
  EXPECT_TRUE(take_hook_events(spool()).empty());
}

TEST_F(TolvoHook, ADaemonThatTakesNothingOrASpoolThatCannotBeMadeCostsItNothing) {
  // No daemon has taken anything for long: the spool is full and the event is dropped.
  for (std::size_t i = 0; i < HOOK_SPOOL_MAX_FILES; ++i)
    ASSERT_TRUE(put_hook_event(
        spool(), HookEvent{HookKind::WORK, "old" + std::to_string(i), "", "", 1, "i"}));
  const Run full = run_with(notification("s-new", "permission_prompt", "m"));
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.out + full.err, "");
  const std::vector<HookEvent> taken = take_hook_events(spool(), 1000);
  // The full count together with the check on each session shows that the new event was dropped
  // and did not push out an older one.
  EXPECT_EQ(taken.size(), HOOK_SPOOL_MAX_FILES);
  for (const HookEvent& e : taken) EXPECT_NE(e.session, "s-new");

  // The state folder's place is taken by a file: no spool at all.
  fs::remove_all(dir_.path() / "state");
  // A regular file in the path makes creating folders below it fail even for root, which
  // permission bits would not ensure.
  write_file(dir_.path() / "state", "not a folder");
  const Run blocked = run_with(notification("s-x", "permission_prompt", "m"));
  EXPECT_EQ(blocked.status, 0);
  EXPECT_EQ(blocked.out + blocked.err, "");
}

TEST_F(TolvoHook, NeedsNoQtLibrary) {
  ChildProcess readelf("readelf", {"-d", HOOK});
  ASSERT_EQ(readelf.wait(LIMIT), 0) << readelf.err();
  // Shows that readelf did list dependencies, so the check for Qt below cannot pass on empty
  // output.
  EXPECT_THAT(readelf.out(), HasSubstr("(NEEDED)"));
  EXPECT_THAT(readelf.out(), Not(HasSubstr("Qt")));
  // readelf lists only direct dependencies; ldd also follows those of the libraries, so Qt pulled
  // in by another one is found too.
  ChildProcess ldd("ldd", {HOOK});
  ASSERT_EQ(ldd.wait(LIMIT), 0) << ldd.err();
  EXPECT_THAT(ldd.out(), Not(HasSubstr("libQt6")));
}

TEST_F(TolvoHook, InstallTwiceLeavesTheFileAsTheFirstInstallWroteIt) {
  const fs::path settings = dir_.path() / ".claude" / "settings.json";
  // Holds a Stop hook of the user's own, which must survive both install and uninstall. The text
  // is compared byte for byte at the end, so its spacing and key order matter.
  const std::string original =
      "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"type\": \"command\",\n            \"command\": \"say done\"\n          }\n"
      "        ]\n      }\n    ]\n  },\n  \"model\": \"opus\"\n}\n";
  fs::create_directories(settings.parent_path());
  write_file(settings, original);
  ::chmod(settings.c_str(), 0600);

  Run status = run_args({"--status"});
  // Status 1 means not installed, 0 in place, and 2 is kept for settings that cannot be parsed, as
  // the end of this test shows.
  EXPECT_EQ(status.status, 1);
  EXPECT_THAT(status.out, HasSubstr("Tolvo's hooks are not in"));

  const Run first = run_args({"--install"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("Tolvo's hooks added to"));
  const std::string installed = read_file(settings);
  EXPECT_THAT(installed, HasSubstr("\"command\": \"say done\""));
  // Expects the bare path, so the build folder must have no characters that need shell quoting or
  // JSON escaping.
  EXPECT_THAT(installed, HasSubstr("\"command\": \"" + HOOK + "\""));

  const Run second = run_args({"--install"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("nothing changed"));
  EXPECT_EQ(read_file(settings), installed);

  status = run_args({"--status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_THAT(status.out, HasSubstr("Tolvo's hooks are in place"));

  const Run removed = run_args({"--uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(read_file(settings), original);
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // Rewriting the settings twice must keep the mode set before the first install.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Install must refuse a file it cannot parse and leave its text alone, rather than replace it
  // with fresh settings.
  write_file(settings, "{ not json");
  const Run bad = run_args({"--install"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("is not valid JSON"));
  EXPECT_EQ(read_file(settings), "{ not json");
  EXPECT_EQ(run_args({"--status"}).status, 2);
  EXPECT_EQ(run_args({"--bogus"}).status, 2);
  const Run version = run_args({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("tolvo-hook ") + TOLVO_VERSION + "\n");
}

TEST_F(TolvoHook, TheInstalledCommandRunsFromAFolderWithShellCharacters) {
  // Copied where a shell would split or expand the path if it were not quoted.
  const fs::path folder = dir_.path() / "it's my $HOME; `x`";
  // The apostrophe matters most: it would end a plain single-quoted string early.
  fs::create_directories(folder);
  const fs::path copy = folder / "tolvo-hook";
  fs::copy_file(HOOK, copy);
  // Started directly because run_args() always runs HOOK, while the path to be installed here is
  // that of the copy.
  ChildProcess install(copy.string(), {"--install"}, env());
  ASSERT_EQ(install.wait(LIMIT), 0) << install.err();
  // The expected text comes from hook_command() itself, so this shows only that the command was
  // stored, in its JSON-escaped form. Whether the quoting works is shown by running it below.
  const std::string command = hook_command(copy.string());
  EXPECT_THAT(read_file(dir_.path() / ".claude" / "settings.json"),
              HasSubstr(Json(command).dump()));
  // The command as Claude Code runs it: through sh, the payload on standard input.
  const fs::path input = dir_.path() / "input.json";
  write_file(input, R"({"session_id":"s-q","hook_event_name":"Stop"})");
  // The command is joined into the script unquoted, so the shell must parse it as it stands. Only
  // the input path is passed separately, as $0.
  ChildProcess hook("/bin/sh", {"-c", command + " < \"$0\"", input.string()}, env());
  EXPECT_EQ(hook.wait(LIMIT), 0);
  EXPECT_EQ(hook.out() + hook.err(), "");
  const std::vector<HookEvent> taken = take_hook_events(spool());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].session, "s-q");
}

}  // namespace
}  // namespace tolvo
