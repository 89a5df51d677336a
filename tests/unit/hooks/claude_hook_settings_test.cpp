/*
 * Checks that installing, updating and removing Tolvo's hook entries in a Claude Code settings
 * file leaves the user's own text as it was, byte for byte. The fixture supplies a path in a
 * temporary folder; the tests write a settings text there, call the install, status and uninstall
 * functions, and compare the file and its backup with what they expect. The expected text is made
 * by editing USER_SETTINGS as plain text, so indentation and member order are compared too. The
 * last test needs no file and covers how a hook command is quoted and recognised.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json_input.h"
#include "hooks/claude_hook_settings.h"
#include "platform_base/file_read.h"
#include "platform_base/paths.h"
#include "temp_env.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// our_entry pastes this into JSON unescaped, so it must hold no quote or backslash.
const std::string CMD = "/opt/tolvo/bin/tolvo-hook";

// Settings as Claude Code writes them (two spaces, a member order of its own, the user's own
// hooks for the same events and for others).
const std::string USER_SETTINGS = R"json({
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash(npm run test:*)",
      "Read(~/.zshrc)"
    ],
    "deny": []
  },
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "jq -r '.tool_input.command' >> ~/.claude/bash-log.txt"
          }
        ]
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "afplay /System/Library/Sounds/Glass.aiff",
            "timeout": 5
          }
        ]
      }
    ]
  },
  "statusLine": {
    "type": "command",
    "command": "~/.claude/statusline.sh",
    "padding": 0
  },
  "feedbackSurveyState": {
    "lastShownTime": 1754089004345
  },
  "env": {
    "DISABLE_TELEMETRY": "1",
    "GREETING": "Grüße — ✓"
  }
}
)json";

// Ends at the closing brace without comma or newline, because those depend on what follows and are
// left to the caller.
std::string our_entry(const std::string& command, const std::string& indent) {
  return indent + "{\n" + indent + "  \"hooks\": [\n" + indent + "    {\n" + indent +
         "      \"type\": \"command\",\n" + indent + "      \"command\": \"" + command + "\"\n" +
         indent + "    }\n" + indent + "  ]\n" + indent + "}";
}

// USER_SETTINGS with Tolvo's entries added where they belong: after the user's own entry of
// Stop, and for the other events as new lists at the end of "hooks".
std::string user_settings_installed(const std::string& command) {
  // Both anchors below must occur in USER_SETTINGS byte for byte: find would otherwise give npos
  // and replace would throw. The timeout ties the first one to the Stop entry, as PreToolUse has
  // none.
  std::string s = USER_SETTINGS;
  const std::string stop_end = "            \"timeout\": 5\n          }\n        ]\n      }\n";
  // The anchor's last newline is cut off so that the comma lands right behind the closing brace
  // and our entry starts on the next line.
  s.replace(s.find(stop_end), stop_end.size(),
            stop_end.substr(0, stop_end.size() - 1) + ",\n" + our_entry(command, "      ") + "\n");
  // "statusLine" is part of the anchor to pin it to the end of the "hooks" object, where the list
  // that closes is the one of Stop.
  const std::string hooks_end = "    ]\n  },\n  \"statusLine\"";
  std::string added = "    ]";
  // The order has to be the one in which the install appends missing events, since the texts are
  // compared byte for byte.
  for (const char* event : {"Notification", "UserPromptSubmit", "SessionEnd"})
    added +=
        ",\n    \"" + std::string(event) + "\": [\n" + our_entry(command, "      ") + "\n    ]";
  s.replace(s.find(hooks_end), hooks_end.size(), added + "\n  },\n  \"statusLine\"");
  return s;
}

// Permission bits as std::filesystem has them (on Windows: read-only or not).
void set_mode(const fs::path& p, unsigned mode) {
  fs::permissions(p, static_cast<fs::perms>(mode));
}
#ifndef _WIN32
unsigned mode_of(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
}
#endif

class ClaudeHookSettings : public ::testing::Test {
 protected:
  // The replace hook is global and the lambdas put there refer to locals of a test, so it has to
  // be emptied before another test runs.
  void TearDown() override { set_before_replace_hook_for_testing({}); }
  std::string settings() const { return read_file(path_); }
  TempDir dir_;
  fs::path path_ = dir_.path() / ".claude" / "settings.json";
  std::string p_ = path_.string();
};

// The backup is compared again after an uninstall and two more installs, since a later install
// must not put an already changed file in its place.
TEST_F(ClaudeHookSettings, InstallAddsOnlyOursAndASecondInstallWritesNothing) {
  fs::create_directories(path_.parent_path());
  write_file(path_, USER_SETTINGS);
  set_mode(path_, 0600);

  const HookSettingsOutcome first = install_claude_hooks(p_, CMD);
  EXPECT_EQ(first.result, HookSettingsResult::CHANGED) << first.message;
  EXPECT_EQ(settings(), user_settings_installed(CMD));
  EXPECT_EQ(read_file(p_ + ".tolvo-backup"), USER_SETTINGS);
#ifndef _WIN32
  EXPECT_EQ(mode_of(path_), 0600u);
#endif

  // Equal text would not show a rewrite, so the identity of the file is kept and compared after
  // the second install.
  const FileIdentity written = identify_file(p_);
  const HookSettingsOutcome second = install_claude_hooks(p_, CMD);
  EXPECT_EQ(second.result, HookSettingsResult::UNCHANGED) << second.message;
  EXPECT_EQ(settings(), user_settings_installed(CMD));
  EXPECT_EQ(identify_file(p_), written);  // not even rewritten with the same bytes
  EXPECT_EQ(claude_hook_status(p_, CMD).state, HookInstallState::INSTALLED);

  // The backup is the user's file from before Tolvo's first change, whatever came later.
  ASSERT_EQ(uninstall_claude_hooks(p_).result, HookSettingsResult::CHANGED);
  EXPECT_EQ(read_file(p_ + ".tolvo-backup"), USER_SETTINGS);
  // With another command installed first, the entries already exist when CMD follows, so that call
  // has to replace a path and not just add entries.
  ASSERT_EQ(install_claude_hooks(p_, "/usr/bin/tolvo-hook").result, HookSettingsResult::CHANGED);
  ASSERT_EQ(install_claude_hooks(p_, CMD).result, HookSettingsResult::CHANGED);  // moved
  EXPECT_EQ(read_file(p_ + ".tolvo-backup"), USER_SETTINGS);
}

// Install followed by uninstall has to be an exact round trip, down to the end of the file: the
// empty object without a final newline comes back without one.
TEST_F(ClaudeHookSettings, UninstallGivesTheUsersFileBack) {
  // Each file as Claude Code writes it, before any install.
  const std::vector<std::string> originals = {
      USER_SETTINGS,
      "{}\n",
      "{}",
      // A hook of the user's in the same event, and one in the same entry as ours will be.
      "{\n  \"hooks\": {\n    \"Notification\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"type\": \"command\",\n            \"command\": \"notify-send Claude\"\n"
      "          }\n        ]\n      }\n    ]\n  },\n  \"includeCoAuthoredBy\": false\n}\n",
  };
  for (const std::string& original : originals) {
    SCOPED_TRACE(original);
    fs::create_directories(path_.parent_path());
    // The rounds share one folder; without this the backup of the round before would still lie
    // there and the install would not be a first one.
    fs::remove(p_ + ".tolvo-backup");
    write_file(path_, original);
    ASSERT_EQ(install_claude_hooks(p_, CMD).result, HookSettingsResult::CHANGED);
    EXPECT_EQ(claude_hook_status(p_, CMD).state, HookInstallState::INSTALLED);
    const HookSettingsOutcome out = uninstall_claude_hooks(p_);
    EXPECT_EQ(out.result, HookSettingsResult::CHANGED) << out.message;
    EXPECT_EQ(settings(), original);
    EXPECT_EQ(claude_hook_status(p_, CMD).state, HookInstallState::NOT_INSTALLED);
    EXPECT_EQ(uninstall_claude_hooks(p_).result, HookSettingsResult::UNCHANGED);
    EXPECT_EQ(settings(), original);
  }
}

// Here the round trip is not exact: the uninstall drops the "hooks" member together with its
// comma, and "model" is what remains.
TEST_F(ClaudeHookSettings, AHooksObjectLeftEmptyByUninstallGoes) {
  // Where the user's "hooks" was empty before, JSON does not tell it from one we emptied.
  fs::create_directories(path_.parent_path());
  write_file(path_, "{\n  \"hooks\": {},\n  \"model\": \"opus\"\n}\n");
  ASSERT_EQ(install_claude_hooks(p_, CMD).result, HookSettingsResult::CHANGED);
  ASSERT_EQ(uninstall_claude_hooks(p_).result, HookSettingsResult::CHANGED);
  EXPECT_EQ(settings(), "{\n  \"model\": \"opus\"\n}\n");
}

// Ownership goes by the program's name and not by CMD: two other paths, one of them quoted because
// of its space, count as ours. Install brings them down to one current command for each event it
// serves, and uninstall takes out the rest as well.
TEST_F(ClaudeHookSettings, OursAreFoundWhereverTheyWereInstalledFrom) {
  // An older install elsewhere, entered twice for Stop and once inside the user's own entry.
  const std::string before = R"json({
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "say done"
          },
          {
            "type": "command",
            "command": "'/home/ada/old place/tolvo-hook'"
          }
        ]
      },
      {
        "hooks": [
          {
            "type": "command",
            "command": "/usr/local/bin/tolvo-hook"
          }
        ]
      }
    ],
    "PostToolUse": [
      {
        "matcher": "Edit",
        "hooks": [
          {
            "type": "command",
            "command": "/usr/local/bin/tolvo-hook"
          }
        ]
      }
    ]
  }
}
)json";
  fs::create_directories(path_.parent_path());
  write_file(path_, before);
  EXPECT_EQ(claude_hook_status(p_, CMD).state, HookInstallState::OUTDATED);
  ASSERT_EQ(install_claude_hooks(p_, CMD).result, HookSettingsResult::CHANGED);
  const Json doc = parse_json(settings());
  const Json& stop = doc["hooks"]["Stop"];
  ASSERT_EQ(stop.size(), 1u) << settings();  // the second copy went with its emptied entry
  EXPECT_EQ(stop[0]["hooks"][0]["command"], "say done");
  // The first copy is rewritten where it stands, as the second hook of the user's entry.
  EXPECT_EQ(stop[0]["hooks"][1]["command"], CMD);
  // Entries of events we do not install for are left for --uninstall; ours are there once.
  EXPECT_EQ(doc["hooks"]["PostToolUse"][0]["hooks"][0]["command"], "/usr/local/bin/tolvo-hook");
  for (const char* event : TOLVO_HOOK_EVENTS) {
    std::size_t ours = 0;
    for (const Json& entry : doc["hooks"][event])
      for (const Json& h : entry["hooks"]) ours += h["command"] == CMD;
    EXPECT_EQ(ours, 1u) << event;
  }
  // The old path under PostToolUse does not make this OUTDATED, because that event is not among
  // those installed for.
  EXPECT_EQ(claude_hook_status(p_, CMD).state, HookInstallState::INSTALLED);

  ASSERT_EQ(uninstall_claude_hooks(p_).result, HookSettingsResult::CHANGED);
  // PostToolUse is gone although install left it alone: uninstall looks beyond the events
  // installed for. The entry it empties goes too, matcher included, and so does the list left
  // empty after that.
  EXPECT_EQ(settings(), R"json({
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "say done"
          }
        ]
      }
    ]
  }
}
)json");
}

TEST_F(ClaudeHookSettings, MissingFileAndFolderAreCreated) {
  ASSERT_FALSE(fs::exists(path_.parent_path()));
  EXPECT_EQ(claude_hook_status(p_, CMD).state, HookInstallState::NOT_INSTALLED);
  const HookSettingsOutcome out = install_claude_hooks(p_, CMD);
  ASSERT_EQ(out.result, HookSettingsResult::CHANGED) << out.message;
  EXPECT_EQ(claude_hook_status(p_, CMD).state, HookInstallState::INSTALLED);
  EXPECT_FALSE(fs::exists(p_ + ".tolvo-backup"));  // there was nothing to keep
  EXPECT_EQ(install_claude_hooks(p_, CMD).result, HookSettingsResult::UNCHANGED);
}

// The refusal has to come before any write: the text stays, no backup appears, and the message
// gives the reason along with the words "nothing changed".
TEST_F(ClaudeHookSettings, WhatCannotBeChangedSafelyIsLeftAsItIs) {
  struct Case {
    std::string name;
    std::string text;
    unsigned mode;
    std::string why;
  };
  // The rows go from text that cannot be parsed, over JSON of the wrong shape, to a file that may
  // not be written. In "too deep" the brackets balance, so the 300 nested lists are refused for
  // their depth alone, with the same message as malformed text.
  const std::vector<Case> cases = {
      {"malformed", "{\n  \"model\": \"opus\",\n", 0600, "is not valid JSON"},
      {"a list", "[]\n", 0600, "holds no JSON object"},
      {"hooks not an object", "{\"hooks\": [1]}\n", 0600, "\"hooks\" in"},
      {"an event not a list", "{\"hooks\": {\"Stop\": {\"hooks\": []}}}\n", 0600,
       "the hooks of Stop in"},
      {"too deep", "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}", 0600,
       "is not valid JSON"},
      {"read-only", USER_SETTINGS, 0444, "is read-only"},
  };
  fs::create_directories(path_.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(p_);
    write_file(path_, c.text);
    set_mode(path_, c.mode);
    const HookSettingsOutcome in = install_claude_hooks(p_, CMD);
    EXPECT_EQ(in.result, HookSettingsResult::FAILED);
    EXPECT_NE(in.message.find(c.why), std::string::npos) << in.message;
    EXPECT_NE(in.message.find("nothing changed"), std::string::npos) << in.message;
    EXPECT_EQ(settings(), c.text);
    EXPECT_FALSE(fs::exists(p_ + ".tolvo-backup"));
    // Gives write permission back so that the next round and the steps after the loop can replace
    // the file.
    set_mode(path_, 0600);
  }
  // Uninstall likewise, with ours in a file that became read-only.
  fs::remove(p_);
  write_file(path_, user_settings_installed(CMD));
  set_mode(path_, 0444);
  EXPECT_EQ(uninstall_claude_hooks(p_).result, HookSettingsResult::FAILED);
  EXPECT_EQ(settings(), user_settings_installed(CMD));
  set_mode(path_, 0600);
  // The folder in this path does not exist, which counts as NOT_INSTALLED. A file that is there
  // but cannot be parsed gives UNREADABLE instead, as the last check shows.
  EXPECT_EQ(claude_hook_status(dir_.str() + "/nowhere/x/../settings.json", CMD).state,
            HookInstallState::NOT_INSTALLED);
  write_file(path_, "{");
  EXPECT_EQ(claude_hook_status(p_, CMD).state, HookInstallState::UNREADABLE);
}

#ifndef _WIN32
TEST_F(ClaudeHookSettings, AReadOnlyFolderIsNotWrittenIn) {
  fs::create_directories(path_.parent_path());
  ::chmod(path_.parent_path().c_str(), 0555);
  const HookSettingsOutcome out = install_claude_hooks(p_, CMD);
  ::chmod(path_.parent_path().c_str(), 0700);
  EXPECT_EQ(out.result, HookSettingsResult::FAILED);
  EXPECT_NE(out.message.find("is read-only"), std::string::npos) << out.message;
  // Empty means more than no settings.json: no temporary file and no backup may be left behind
  // either.
  EXPECT_TRUE(fs::is_empty(path_.parent_path()));
}

// A rename onto the link's own path would put a plain file in its place and cut it off from the
// target, so the write has to go to the target. Its mode is 0640 here so that a fixed 0600 would
// show.
TEST_F(ClaudeHookSettings, ALinkIsWrittenThroughAndItsModeKept) {
  const fs::path real = dir_.path() / "dotfiles" / "claude-settings.json";
  fs::create_directories(real.parent_path());
  fs::create_directories(path_.parent_path());
  write_file(real, USER_SETTINGS);
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, path_);
  ASSERT_EQ(install_claude_hooks(p_, CMD).result, HookSettingsResult::CHANGED);
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read_file(real), user_settings_installed(CMD));
  EXPECT_EQ(mode_of(real), 0640u);
  ASSERT_EQ(uninstall_claude_hooks(p_).result, HookSettingsResult::CHANGED);
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read_file(real), USER_SETTINGS);
}
#endif

// Another program may save the file between our read and our replace. The test hook runs at that
// moment and plays the other writer, first once and then at each try.
TEST_F(ClaudeHookSettings, AChangeMadeBetweenReadAndWriteIsMergedNotOverwritten) {
  fs::create_directories(path_.parent_path());
  write_file(path_, USER_SETTINGS);
  // Claude Code saves the file (a new model, through its own rename) just before our replace.
  int calls = 0;
  const std::string theirs = [] {
    std::string s = USER_SETTINGS;
    s.replace(s.find("\"opus\""), 6, "\"sonnet\"");
    return s;
  }();
  // Ours in place, and another model each time.
  auto with_model = [](const std::string& model) {
    std::string s = user_settings_installed(CMD);
    s.replace(s.find("\"opus\""), 6, "\"" + model + "\"");
    return s;
  };
  set_before_replace_hook_for_testing([&](const std::string& target) {
    if (++calls == 1) write_file_atomically(target, theirs, 0600);
  });
  const HookSettingsOutcome out = install_claude_hooks(p_, CMD);
  EXPECT_EQ(out.result, HookSettingsResult::CHANGED) << out.message;
  // The first try finds the file changed and starts again from the new text; the second meets no
  // change and gets through.
  EXPECT_EQ(calls, 2);
  std::string expected = user_settings_installed(CMD);
  expected.replace(expected.find("\"opus\""), 6, "\"sonnet\"");
  EXPECT_EQ(settings(), expected);

  // A writer that changes it under every try wins: its last version stays.
  write_file(path_, with_model("v0"));
  int n = 0;
  // Writes a new version before each replace, v1 at the first try, so no try still finds the text
  // it read.
  set_before_replace_hook_for_testing([&](const std::string& target) {
    write_file_atomically(target, with_model("v" + std::to_string(++n)), 0600);
  });
  const HookSettingsOutcome busy = uninstall_claude_hooks(p_);
  EXPECT_EQ(busy.result, HookSettingsResult::FAILED);
  EXPECT_NE(busy.message.find("changed under each of"), std::string::npos) << busy.message;
  // Uninstall gave up after five tries, and as a write came before each replace, v5 is what lies
  // on disk.
  EXPECT_EQ(n, 5);
  EXPECT_EQ(settings(), with_model("v5"));
}

TEST(HookCommand, OursIsRecognisedByItsProgramFileName) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/bin/tolvo-hook", true},
      {"tolvo-hook", true},
      {"  /usr/bin/tolvo-hook --verbose", true},
      {"'/home/ada/my tools/tolvo-hook'", true},
      {"'/home/ada/it'\\''s/tolvo-hook'", true},
      {"\"C:\\Program Files\\Tolvo\\tolvo-hook.exe\"", true},
      {"C:\\Tolvo\\TOLVO-HOOK.EXE", true},
      {"\"C:/Program Files/Tolvo/tolvo-hook.exe\"", true},
      {"/usr/bin/tolvo-hooks", false},
      {"/usr/bin/TOLVO-HOOK", false},
      {"notify-send tolvo-hook", false},
      {"/opt/tolvo-hook/run.sh", false},
      {"'/home/ada/tolvo-hook dir/notify'", false},
      {"", false},
  };
  for (const auto& [command, ours] : cases)
    EXPECT_EQ(is_tolvo_hook_command(command), ours) << command;
  // Whatever the folder, the command made for it is recognised again.
  for (const std::string folder : {"/usr/bin", "/home/ada/my tools", "/home/ada/it's",
                                   "/tmp/$x;`y`", "C:\\Program Files\\Tolvo"}) {
    const std::string program = folder + "/tolvo-hook";
    // A command that was not recognised later could be neither updated nor removed, so quoting and
    // recognising have to agree.
    EXPECT_TRUE(is_tolvo_hook_command(hook_command(program))) << hook_command(program);
  }
#ifdef _WIN32
  // Git Bash would eat the backslashes, and cmd and Bash alike split at the space.
  EXPECT_EQ(hook_command("C:\\Program Files\\Tolvo\\tolvo-hook.exe"),
            "\"C:/Program Files/Tolvo/tolvo-hook.exe\"");
#else
  EXPECT_EQ(hook_command("/usr/local/bin/tolvo-hook"), "/usr/local/bin/tolvo-hook");
  EXPECT_EQ(hook_command("/home/ada/my tools/tolvo-hook"), "'/home/ada/my tools/tolvo-hook'");
#endif
}

}  // namespace
}  // namespace tolvo
