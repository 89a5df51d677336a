#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <climits>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "child_process.h"
#include "core/events.h"
#include "core/log.h"
#include "core/utf8.h"
#include "fifo_wait.h"
#include "gated_store.h"
#include "platform/credential_store.h"
#include "platform_base/small_file.h"
#include "platform/stop_signals.h"
#include "platform_base/file_read.h"
#include "platform_base/paths.h"
#include "settings/config.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

using testing::CONFIG_FOLDER;
using testing::CONFIG_HOME_VAR;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { drain_log_queue(LOG_QUEUE_CAPACITY); }
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (auto& l : drain_log_queue(LOG_QUEUE_CAPACITY)) out.push_back(l.substr(11));  // no time
    return out;
  }
  fs::path file() const { return fs::path(dir.str()) / CONFIG_FOLDER / "config.json"; }
  void store(const std::string& text) { write_file(file(), text); }
  // The settings file's object as it is on disk.
  Json on_disk() const { return Json::parse(read_file(file())); }
  // The keys of a record, in its order.
  static std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> out;
    for (auto& [key, value] : record.items()) out.push_back(key);
    return out;
  }
  // What a folder holds, by name.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  ScopedEnv xdg{CONFIG_HOME_VAR, dir.str()};
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndIsNotCreated) {
  EXPECT_EQ(load_settings(), Settings{});
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(file().parent_path()));
}

// The window writes the keys in its order, a device-name operation in the table's; both with the
// same layout.
TEST_F(ConfigTest, SaveWritesTheExactLayoutOwnerOnly) {
  const std::string name = "Caf\xc3\xa9 \xe2\x80\x94 desk";
  Settings expected;
  expected.device_name = name;
  expected.enabled_apps = {"usage"};
  const std::string top =
      "{\n"
      "  \"github_token\": \"\",\n"
      "  \"copilot_org\": \"\",\n"
      "  \"copilot_enterprise\": \"\",\n"
      "  \"copilot_allowance\": 3000,\n"
      "  \"brightness\": 100,\n"
      "  \"transport\": \"ble\",\n"
      "  \"poll_interval\": 60,\n"
      "  \"power_save\": false,\n"
      "  \"enabled_apps\": [\n"
      "    \"usage\"\n"
      "  ],\n";
  const std::string names =
      "  \"device_name\": \"Caf\\u00e9 \\u2014 desk\",\n"
      "  \"pending_name\": \"\",\n"
      "  \"today_show_cost\": true,\n"
      "  \"today_show_cache\": true,\n";
  // The keys added after the first 17 follow them in both orders.
  const std::string notices =
      "  \"notifications\": true,\n"
      "  \"notice_thresholds\": [\n"
      "    80,\n"
      "    95\n"
      "  ]\n";
  const struct {
    const char* writer;
    std::function<void()> save;
    std::string text;
  } cases[] = {
      {"window save", [&] { save_settings(expected); },
       top + names +
           "  \"remote_claude_hosts\": [],\n"
           "  \"ci_focus_fail\": true,\n"
           "  \"ci_focus_action\": true,\n"
           "  \"ci_focus_success\": false,\n" +
           notices + "}"},
      {"rename commit",
       [&] {
         store(R"({"enabled_apps": ["usage"], "pending_name": ")" + name + R"("})");
         _commit_pending_rename();
       },
       top +
           "  \"ci_focus_success\": false,\n"
           "  \"ci_focus_fail\": true,\n"
           "  \"ci_focus_action\": true,\n" +
           names + "  \"remote_claude_hosts\": [],\n" + notices + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    fs::remove_all(file().parent_path());
    c.save();
    EXPECT_EQ(read_file(file()), c.text);
#ifndef _WIN32  // Windows keeps no owner/group/other bits
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    // No temporary file stays; the lock file beside the settings does.
    EXPECT_THAT(names_in(file().parent_path()),
                ElementsAre("config.json", "config.json.tolvo-lock"));
    EXPECT_EQ(load_settings(), expected);
  }
  logged();
}

#ifndef _WIN32
// A first save under `umask 000`: the folders it has to make are the owner's alone, like the
// files in them, so no one else can put a config.json of theirs there.
TEST_F(ConfigTest, TheFirstSaveMakesOwnerOnlyFoldersWhateverTheUmask) {
  ScopedEnv deeper{CONFIG_HOME_VAR, dir.str() + "/made/config"};
  const mode_t old_umask = ::umask(0);
  save_settings(Settings{});
  ::umask(old_umask);
  const std::string settings = "made/config/" + std::string(CONFIG_FOLDER);
  for (const std::string& folder : {std::string("made"), std::string("made/config"), settings}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(stat((dir.str() + "/" + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  struct stat st {};
  ASSERT_EQ(stat((dir.str() + "/" + settings + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
#endif

TEST_F(ConfigTest, MalformedFileGivesDefaultsAndStaysUntouched) {
  for (const std::string bad : {"{not json", "[1, 2]", "\"text\"", ""}) {
    store(bad);
    EXPECT_EQ(load_settings(), Settings{}) << bad;
    EXPECT_EQ(read_file(file()), bad);
  }
}

TEST_F(ConfigTest, NestingTooDeepIsAMalformedFileOnEveryRead) {
  // Deep enough that copying or writing out the value recursively would overflow the stack.
  const std::string deep = std::string(300'000, '[') + "\"usage\"" + std::string(300'000, ']');
  // A million levels fit below the file's size cap only unclosed.
  const std::string deeper = std::string(1'000'000, '[');
  for (const char* key : {"enabled_apps", "remote_claude_hosts", "copilot_org"}) {
    for (const std::string* value : {&deep, &deeper}) {
      SCOPED_TRACE(std::string(key) + (value == &deep ? " closed" : " unclosed"));
      const std::string text = std::string("{\"") + key + "\": " + *value + "}";
      store(text);
      EXPECT_EQ(load_settings(), Settings{});
      EXPECT_EQ(configured_device_name(), DEVICE_NAME);
      EXPECT_EQ(read_file(file()), text);
    }
  }
}

#ifndef _WIN32  // Windows file names cannot hold a line break
// The settings folder comes from outside: a line break in it stays inside the one log line.
TEST_F(ConfigTest, ASettingsPathWithALineBreakForgesNoLogLine) {
  ScopedEnv odd{CONFIG_HOME_VAR, dir.str() + "/a\n[00:00:00] Sent OK"};
  const fs::path settings = dir.path() / "a\n[00:00:00] Sent OK" / CONFIG_FOLDER / "config.json";
  fs::create_directories(settings);  // no regular file: refused with a line that names it
  EXPECT_EQ(load_settings(), Settings{});
  EXPECT_THAT(logged(), ElementsAre("Settings file " + dir.str() + "/a\\x0a[00:00:00] Sent OK/" +
                                    CONFIG_FOLDER +
                                    "/config.json is not a regular file — using "
                                    "defaults"));
}
#endif

using testing::finishes_without_a_writer;

TEST_F(ConfigTest, WhatIsNoRegularFileOrTooLargeGivesDefaultsWithOneLogLine) {
  const std::string not_regular =
      "Settings file " + file().string() + " is not a regular file — using defaults";
  // Valid settings, just too many of them: a name of a megabyte.
  const std::string big =
      R"({"poll_interval": 30, "device_name": ")" + std::string(1 << 20, 'n') + R"("})";
  struct Case {
    const char* name;
    std::function<void()> place;
    std::string line;
  };
  std::vector<Case> cases = {
      {"a folder", [&] { fs::create_directory(file()); }, not_regular},
      {"a file past the cap", [&] { store(big); },
       "Settings file " + file().string() + " is larger than 1048576 bytes — using defaults"},
  };
#ifndef _WIN32  // FIFOs, and links an unprivileged program may make, are POSIX's
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, not_regular});
  cases.push_back({"a link to a FIFO", [&] { fs::create_symlink(fifo, file()); }, not_regular});
  cases.push_back(
      {"a link to a device", [&] { fs::create_symlink("/dev/null", file()); }, not_regular});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file().parent_path());
    fs::remove(file());
    c.place();
    Settings first, second;
    EXPECT_TRUE(finishes_without_a_writer(file(), [&] {
      first = load_settings();
      second = load_settings();
    }));
    EXPECT_EQ(first, Settings{});
    EXPECT_EQ(second, Settings{});
    // Said once while the file stays as it is, not on every read.
    EXPECT_THAT(logged(), ElementsAre(c.line));
    // Settings that can be read again end the refusal; a later refusal is said again.
    fs::remove(file());
    store(R"({"poll_interval": 30})");
    EXPECT_EQ(load_settings().poll_interval, 30);
  }
}

// UTF-16 as PowerShell 5 writes it (`>`: little-endian with its mark, CRLF line ends) or
// big-endian: read in its UTF-8 form, and the next save writes UTF-8 with the values kept. What
// has the mark but is no UTF-16 gives the defaults, said once while the file stays as it is.
TEST_F(ConfigTest, UTF16SettingsAreReadAndSavedBackAsUTF8) {
  const std::string utf8 =
      "{\r\n  \"poll_interval\": 120,\r\n  \"device_name\": "
      "\"B\xC3\xBCro \xE6\x9D\xB1\xF0\x9F\x98\x80\"\r\n}\r\n";
  // UTF-16 of the text above, code unit by code unit.
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = next_code_point(utf8, i);
    if (cp >= 0x10000) {
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  auto utf16 = [&](bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (std::uint16_t u : units) {
      const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    store(utf16(big_endian));
    const Settings cfg = load_settings();
    EXPECT_EQ(cfg.poll_interval, 120);
    EXPECT_EQ(cfg.device_name, "B\xC3\xBCro \xE6\x9D\xB1\xF0\x9F\x98\x80");
    EXPECT_EQ(configured_device_name(), "B\xC3\xBCro \xE6\x9D\xB1\xF0\x9F\x98\x80");
    Settings changed = cfg;
    changed.brightness = 40;
    save_settings(changed);
    const std::string saved = read_file(file());
    EXPECT_EQ(Json::parse(saved)["device_name"], "B\xC3\xBCro \xE6\x9D\xB1\xF0\x9F\x98\x80");
    EXPECT_EQ(Json::parse(saved)["poll_interval"], 120);
    EXPECT_EQ(Json::parse(saved)["brightness"], 40);
    EXPECT_TRUE(is_valid_utf8(saved));
    EXPECT_THAT(logged(), ::testing::IsEmpty());
  }
  const std::string refused =
      "Settings file " + file().string() + " is not UTF-8 JSON — using defaults";
  const std::string broken[] = {utf16(false).substr(0, 9), utf16(false) + "\x3D\xD8"};
  for (const std::string& bytes : broken) {
    store(bytes);
    EXPECT_EQ(load_settings(), Settings{});
    EXPECT_EQ(load_settings(), Settings{});
    EXPECT_EQ(read_file(file()), bytes);
    EXPECT_THAT(logged(), ElementsAre(refused));
    store(R"({"poll_interval": 30})");
    EXPECT_EQ(load_settings().poll_interval, 30);
  }
}

TEST_F(ConfigTest, ALinkedSettingsFileIsSavedWhereTheLinkPointsAndStaysALink) {
#ifdef _WIN32
  GTEST_SKIP() << "making a link needs a privilege on Windows (and Wine makes none); the "
                  "windows stage checks a link made by the host";
#endif
  const fs::path dotfiles = dir.path() / "dotfiles";
  const fs::path real = dotfiles / "tolvo" / "settings.json";
  const struct {
    const char* name;
    std::function<void()> link;
  } cases[] = {
      {"absolute", [&] { fs::create_symlink(real, file()); }},
      {"relative", [&] { fs::create_symlink("../dotfiles/tolvo/settings.json", file()); }},
      {"two links",
       [&] {
         fs::create_symlink("tolvo/settings.json", dotfiles / "current.json");
         fs::create_symlink(dotfiles / "current.json", file());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dotfiles);
    fs::remove_all(file().parent_path());
    fs::create_directories(real.parent_path());
    fs::create_directories(file().parent_path());
    write_file(real, R"({"device_name": "Desk", "pending_name": "Lab"})");
    c.link();

    _commit_pending_rename();  // a read-merge-write
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(Json::parse(read_file(real))["device_name"], "Lab");
    Settings cfg = load_settings();
    cfg.poll_interval = 120;
    save_settings(cfg);  // a whole save, as the window makes
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(Json::parse(read_file(real))["poll_interval"], 120);
    EXPECT_EQ(load_settings().poll_interval, 120);
    EXPECT_THAT(names_in(real.parent_path()), ElementsAre("settings.json"));
    logged();
  }
}

// The typed settings read each value by its row; a device-name operation, which rewrites the
// file from what it read, keeps every value that fits its key as stored and drops other keys.
TEST_F(ConfigTest, UnknownKeysAreIgnoredAndValuesTakenAsStored) {
  store(R"({"zzz": 1, "brightness": 55.9, "transport": "USB", "copilot_org": "acme",
            "pending_name": "Lab"})");
  const Settings cfg = load_settings();
  EXPECT_EQ(cfg.brightness, 55);
  EXPECT_EQ(cfg.transport, "USB");
  EXPECT_EQ(cfg.copilot_org, "acme");
  _commit_pending_rename();
  const Json saved = on_disk();
  EXPECT_FALSE(saved.contains("zzz"));
  EXPECT_EQ(saved["brightness"], 55.9);
  EXPECT_EQ(saved["transport"], "USB");
  EXPECT_EQ(saved["copilot_org"], "acme");
  EXPECT_EQ(keys_of(saved), keys_of(record_of(Settings{})));
  logged();
}

TEST_F(ConfigTest, ValuesOfTheWrongTypeFallBackToTheirDefault) {
  store(R"({"poll_interval": "fast", "brightness": true, "device_name": 7,
            "remote_claude_hosts": ["a", 3, "b"], "power_save": 1, "pending_name": "Lab"})");
  const Settings cfg = load_settings();
  EXPECT_EQ(cfg.poll_interval, 60);
  EXPECT_EQ(cfg.brightness, 100);
  EXPECT_EQ(cfg.device_name, DEVICE_NAME);
  EXPECT_THAT(cfg.remote_claude_hosts, ElementsAre("a", "b"));
  EXPECT_TRUE(cfg.power_save);
  _commit_pending_rename();
  const Json saved = on_disk();
  EXPECT_EQ(saved["poll_interval"], 60);
  EXPECT_EQ(saved["brightness"], 100);
  EXPECT_EQ(saved["remote_claude_hosts"], Json::array({"a", "b"}));
  EXPECT_EQ(saved["power_save"], 1);
  logged();
}

TEST_F(ConfigTest, NumbersNoWholeNumberCanHoldFallBackToTheirDefault) {
  // Past the 64-bit range in both directions, as integers and as floats; the last ones in range.
  store(R"({"poll_interval": 18446744073709551615, "brightness": 1e19,
            "copilot_allowance": -1e300, "pending_name": "Lab"})");
  Settings cfg = load_settings();
  EXPECT_EQ(cfg.poll_interval, 60);
  EXPECT_EQ(cfg.brightness, 100);
  EXPECT_EQ(cfg.copilot_allowance, 3000);
  _commit_pending_rename();
  Json saved = on_disk();
  EXPECT_EQ(saved["poll_interval"], 60);
  EXPECT_EQ(saved["brightness"], 100);
  EXPECT_EQ(saved["copilot_allowance"], 3000);
  store(R"({"poll_interval": 9223372036854775807, "brightness": -9223372036854775808,
            "copilot_allowance": 9.1e18, "pending_name": "Lab"})");
  cfg = load_settings();
  EXPECT_EQ(cfg.poll_interval, 9223372036854775807LL);
  EXPECT_EQ(cfg.brightness, LLONG_MIN);
  EXPECT_EQ(cfg.copilot_allowance, 9'100'000'000'000'000'000LL);
  _commit_pending_rename();
  saved = on_disk();
  EXPECT_EQ(saved["poll_interval"], 9223372036854775807LL);
  EXPECT_EQ(saved["brightness"], LLONG_MIN);
  EXPECT_EQ(saved["copilot_allowance"], 9.1e18);
  logged();
}

TEST_F(ConfigTest, EnabledAppsAreFilteredToKnownScreens) {
  struct Case {
    std::string stored;
    Json expected;
  } cases[] = {
      {R"({"enabled_apps": ["usage", "weather", "usage"]})", Json::array({"usage", "usage"})},
      {R"({"enabled_apps": ["copilot", "today"]})", Json::array({"copilot", "today"})},
      {R"({"enabled_apps": null})", Json::array()},
      {R"({"enabled_apps": false})", Json::array()},
      {R"({"enabled_apps": 0})", Json::array()},
      {R"({"enabled_apps": []})", Json::array()},
      {R"({})", record_of(Settings{})["enabled_apps"]},
  };
  for (const auto& c : cases) {
    store(c.stored);
    EXPECT_EQ(Json(load_settings().enabled_apps), c.expected) << c.stored;
  }
}

// Settings go where the user's folder is, whatever letters its name has: the variable's value
// is UTF-8 text to the program on every system.
TEST(ConfigDir, SettingsLandInAFolderWithANonAsciiName) {
  TempDir base;
  const std::string named = base.str() + "/Jos\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac";
  const fs::path expected = base.path() / fs::path(u8"Jos\u00e9 \u6771\u4eac") / CONFIG_FOLDER;
  ScopedEnv x(CONFIG_HOME_VAR, named);
  Settings cfg;
  cfg.poll_interval = 90;
  save_settings(cfg);
  EXPECT_TRUE(fs::is_regular_file(expected / "config.json")) << config_path();
  EXPECT_EQ(load_settings().poll_interval, 90);
}

TEST(ConfigDir, FollowsXdgConfigHomeOnlyWhenAbsolute) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps settings under APPDATA, not XDG_CONFIG_HOME";
#endif
  TempDir home;
  ScopedEnv h("HOME", home.str());
  const std::string fallback = home.str() + "/.config/tolvo";
  struct Case {
    std::optional<std::string> xdg;
    std::string expected;
  } cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {"relative/dir", fallback},
      {"/opt/conf", "/opt/conf/tolvo"},
  };
  for (const auto& c : cases) {
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(config_dir(), c.expected);
    EXPECT_EQ(config_path(), c.expected + "/config.json");
  }
}

TEST_F(ConfigTest, ConfiguredDeviceNameIgnoresThePendingName) {
  struct Case {
    std::string stored;
    std::string expected;
  } cases[] = {
      {R"({})", "Tolvo Controller"},
      {R"({"device_name": "   "})", "Tolvo Controller"},
      {R"({"device_name": ""})", "Tolvo Controller"},
      {R"({"device_name": "  Desk  ", "pending_name": "New"})", "Desk"},
  };
  for (const auto& c : cases) {
    store(c.stored);
    EXPECT_EQ(configured_device_name(), c.expected) << c.stored;
  }
}

TEST_F(ConfigTest, AHandEditedLongNameIsScannedForAndCommittedAsTheDeviceTakesIt) {
  const std::string long_name = "Desk of the " + std::string(40, 'x');  // 52 characters
  const std::string taken = long_name.substr(0, 24);
  store(R"({"device_name": ")" + long_name + R"("})");
  EXPECT_EQ(configured_device_name(), taken);

  // The record carried the name cut as the device takes it; that delivers the rename.
  store(R"({"device_name": "Desk", "pending_name": ")" + long_name + R"("})");
  _commit_pending_rename(taken);
  EXPECT_EQ(load_settings().pending_name, "");
  EXPECT_EQ(configured_device_name(), taken);
}

TEST_F(ConfigTest, CommitPendingRename) {
  // Nothing pending (white space only): the file is not written.
  store(R"({"device_name": "Desk", "pending_name": "  ", "extra": 1})");
  _commit_pending_rename();
  EXPECT_EQ(read_file(file()), R"({"device_name": "Desk", "pending_name": "  ", "extra": 1})");

  // Pending equal to the stripped device name: cleared and saved, no log line; the extra key
  // is dropped by that save.
  store(R"({"device_name": " Desk ", "pending_name": "Desk", "extra": 1})");
  _commit_pending_rename();
  EXPECT_EQ(load_settings().pending_name, "");
  EXPECT_EQ(load_settings().device_name, " Desk ");
  EXPECT_THAT(read_file(file()), ::testing::Not(HasSubstr("extra")));
  EXPECT_TRUE(logged().empty());

  // A real rename.
  store(R"({"device_name": "Desk", "pending_name": " Lab "})");
  _commit_pending_rename();
  EXPECT_EQ(load_settings().device_name, "Lab");
  EXPECT_EQ(load_settings().pending_name, "");
  EXPECT_THAT(logged(), ElementsAre("Device renamed to 'Lab' — will reconnect under the new name"));
}

TEST_F(ConfigTest, CommitOnlyTheNameTheDeliveredRecordCarried) {
  // The user queued "Newer" after the record carrying "Lab" was built: "Newer" waits.
  store(R"({"device_name": "Desk", "pending_name": "Newer"})");
  _commit_pending_rename(std::string("Lab"));
  EXPECT_EQ(load_settings().device_name, "Desk");
  EXPECT_EQ(load_settings().pending_name, "Newer");
  _commit_pending_rename(std::string("Newer"));
  EXPECT_EQ(load_settings().device_name, "Newer");
  EXPECT_EQ(load_settings().pending_name, "");
}

TEST_F(ConfigTest, AdoptDeviceName) {
  store(R"({"device_name": "Tolvo Controller"})");
  _adopt_device_name("Tolvo Controller");
  EXPECT_EQ(read_file(file()), R"({"device_name": "Tolvo Controller"})");
  EXPECT_TRUE(logged().empty());

  store(R"({"device_name": "Tolvo Controller", "pending_name": "Lab"})");
  _adopt_device_name("Tolvo Controller");
  EXPECT_EQ(load_settings().pending_name, "");
  EXPECT_THAT(logged(), ElementsAre("Saved device name reset to 'Tolvo Controller' (was "
                                    "'Tolvo Controller')"));

  store(R"({"device_name": "Desk"})");
  _adopt_device_name("Tolvo Controller");
  EXPECT_EQ(load_settings().device_name, "Tolvo Controller");
  EXPECT_THAT(logged(), ElementsAre("Saved device name reset to 'Tolvo Controller' (was 'Desk')"));
}

TEST_F(ConfigTest, DeviceNameSavesKeepTheStoredTokenForm) {
  store(R"({"github_token": "keyring:tolvo-daemon:github_token", "pending_name": "Lab"})");
  _commit_pending_rename();
  EXPECT_EQ(load_settings_stored().github_token, "keyring:tolvo-daemon:github_token");
}

// The window saves while the worker reads the settings and commits renames, and another reader
// reads the file without our lock (sharing it for deletion, as our readers do): every save
// lands, and every read sees one whole save, never a torn or partial file.
TEST_F(ConfigTest, ConcurrentSavesReadsAndRenamesNeverSeeAPartialFile) {
  constexpr int SAVES = 60;
  const std::vector<std::string> keys = keys_of(record_of(Settings{}));
  // The two copilot fields are saved together, so a read that mixes two saves shows.
  auto one_save = [](const Settings& cfg) {
    const std::string& org = cfg.copilot_org;
    const std::string& ent = cfg.copilot_enterprise;
    return org.empty() ? ent.empty() : ent == "ent" + org.substr(3);
  };

  // The token lives in a store that answers at once; the marker stays as it is through every save.
  auto keyring = std::make_shared<testing::GatedStore>();
  keyring->open();
  keyring->put("tolvo-daemon", "github_token", "tok");
  set_credential_store_for_testing(keyring);
  struct RestoreStore {
    ~RestoreStore() { reset_credential_store_for_testing(); }
  } restore;

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, bad_files{0};
  std::vector<std::string> failed_saves;  // the window thread's only
  std::thread window([&] {
    for (int i = 0; i < SAVES; ++i) {
      Settings cfg = load_settings_stored();
      cfg.copilot_org = "org" + std::to_string(i);
      cfg.copilot_enterprise = "ent" + std::to_string(i);
      cfg.pending_name = "name" + std::to_string(i);
      cfg.github_token = "keyring:tolvo-daemon:github_token";
      try {
        save_settings(cfg);
      } catch (const std::exception& e) {
        failed_saves.push_back(e.what());
      }
    }
    done.store(true);
  });
  std::thread worker([&] {
    for (int i = 0;; ++i) {
      if (!one_save(load_settings())) bad_reads.fetch_add(1);
      if (i % 3 == 0) _commit_pending_rename();
      if (i % 7 == 0) _adopt_device_name("Tolvo " + std::to_string(i));
      if (configured_device_name().empty()) bad_reads.fetch_add(1);
      if (done.load()) break;
    }
  });
  std::thread other_program([&] {
    while (!done.load()) {
#ifdef _WIN32
      // Where Windows has no POSIX rename (Wine, FAT), a file is replaced only while no handle
      // is open on it: a reader that never lets go would hold every save up, as none of ours
      // does. The pause is far longer than a read.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
      const SmallFileRead read = read_small_file(path_to_utf8(file()), 1 << 20);
      const std::string& text = read.data;
      if (read.status == SmallFileRead::Status::MISSING) continue;  // nothing saved yet
      if (read.status != SmallFileRead::Status::OK || text.empty()) {
        bad_files.fetch_add(1);
        continue;
      }
      Json raw = Json::parse(text, nullptr, false);
      if (raw.is_discarded() || !raw.is_object()) {
        bad_files.fetch_add(1);
        continue;
      }
      for (const auto& key : keys) {
        if (!raw.contains(key)) bad_files.fetch_add(1);
      }
    }
  });
  window.join();
  worker.join();
  other_program.join();

  EXPECT_THAT(failed_saves, ::testing::IsEmpty());
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(bad_files.load(), 0);
  // The device-name operations rewrite the file under the same lock as they read it, so none
  // of them undid the window's last save.
  _commit_pending_rename();
  EXPECT_EQ(keys_of(on_disk()), keys);
  const Settings cfg = load_settings();
  EXPECT_EQ(cfg.copilot_org, "org" + std::to_string(SAVES - 1));
  EXPECT_EQ(cfg.copilot_enterprise, "ent" + std::to_string(SAVES - 1));
  EXPECT_EQ(cfg.pending_name, "");
  EXPECT_EQ(cfg.github_token, "tok");
#ifndef _WIN32  // Windows keeps no owner/group/other bits
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// A reader (ours, or a sync tool's that shares the file for deletion) holds the settings file
// open across a save: the save replaces it at once, and the reader goes on reading the version
// it opened.
TEST_F(ConfigTest, ASaveReplacesTheFileWhileAReaderHoldsItOpen) {
  const std::string old_text = R"({"brightness": 30})";
  store(old_text);
  const int fd = open_read_only(path_to_utf8(file()));
  ASSERT_GE(fd, 0);
  struct CloseReader {
    int fd;
    ~CloseReader() { close_file(fd); }
  } close_reader{fd};
  Settings cfg = load_settings_stored();
  cfg.brightness = 70;
  try {
    save_settings(cfg);
  } catch (const std::system_error& e) {
    if (std::string(e.what()).find("this system cannot replace a file that is open") !=
        std::string::npos)
      GTEST_SKIP() << "no rename with POSIX semantics here (Wine, FAT): an open file is "
                      "replaced only once it is closed";
    FAIL() << e.what();
  }
  EXPECT_EQ(load_settings().brightness, 70);
  std::string seen(old_text.size() + 8, '\0');
  const std::int64_t n = read_at_offset(fd, seen.data(), seen.size(), 0);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, old_text);
  EXPECT_THAT(names_in(file().parent_path()), ElementsAre("config.json", "config.json.tolvo-lock"));
}

// The window saves a new token while the keyring is locked and its unlock prompt waits for the
// user. Meanwhile the worker goes on: it reads the settings, commits a delivered rename and reads
// the token, which is not available until the store answers. The window's record then settles
// its names against the rename the worker committed instead of undoing it.
TEST_F(ConfigTest, ASaveWaitingOnTheCredentialStoreHoldsUpNoOtherSettingsAccess) {
  using namespace std::chrono_literals;
  const std::string marker = "keyring:tolvo-daemon:github_token";
  auto keyring = std::make_shared<testing::GatedStore>();
  set_credential_store_for_testing(keyring, 500ms);
  struct RestoreStore {
    ~RestoreStore() { reset_credential_store_for_testing(); }
  } restore;
  store(R"({"github_token": ")" + marker + R"(", "device_name": "Desk", "pending_name": "Lab"})");

  std::thread window([&] {
    Settings cfg = load_settings_stored();
    cfg.github_token = "ghp_new";
    cfg.brightness = 40;
    save_settings(cfg, [](Settings& record, const Settings& stored) {
      record.device_name = stored.device_name;
      record.pending_name = stored.pending_name;
    });
  });
  struct Finish {
    testing::GatedStore& keyring;
    std::thread& window;
    ~Finish() {
      keyring.open();
      if (window.joinable()) window.join();
    }
  } finish{*keyring, window};
  ASSERT_TRUE(keyring->wait_for_caller());

  EXPECT_EQ(configured_device_name(), "Desk");
  _commit_pending_rename("Lab");
  EXPECT_EQ(load_settings_stored().device_name, "Lab");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_settings().github_token, "");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("[token_crypt] keyring read failed: no answer from the credential store"));
  EXPECT_THAT(keyring->answered(), ::testing::IsEmpty());  // the prompt is still open

  keyring->open();
  window.join();
  const Settings saved = load_settings_stored();
  EXPECT_EQ(saved.github_token, marker);
  EXPECT_EQ(saved.brightness, 40);
  EXPECT_EQ(saved.device_name, "Lab");
  EXPECT_EQ(saved.pending_name, "");
  EXPECT_EQ(load_settings().github_token, "ghp_new");
  // The read given up while the prompt was open never reached the store.
  EXPECT_THAT(keyring->answered(), ElementsAre("set", "get"));
  EXPECT_THAT(logged(), ElementsAre("Device renamed to 'Lab' — will reconnect under the new name"));
}

// Clears the seam of the file writes however a test ends.
struct ReplaceHook {
  explicit ReplaceHook(std::function<void(const std::string&)> hook) {
    set_before_replace_hook_for_testing(std::move(hook));
  }
  ~ReplaceHook() { set_before_replace_hook_for_testing({}); }
};

// A text editor (or another daemon) saves the file between our read and our rename, without our
// lock: each of our read-merge-writes reads that version again and merges into it, so neither
// the editor's change nor ours is lost.
TEST_F(ConfigTest, AWriteByAnotherProgramBeforeOurRenameIsMergedIntoNotOverwritten) {
  struct Case {
    const char* what;
    std::string stored;
    std::string theirs;  // what the other program saves, in place
    std::function<void()> ours;
    Json expected;  // the keys that must hold afterwards
  } cases[] = {
      {"rename commit",
       R"({"device_name": "Desk", "pending_name": "Lab", "brightness": 100})",
       R"({"device_name": "Desk", "pending_name": "Lab", "brightness": 42})",
       [] { _commit_pending_rename("Lab"); },
       {{"device_name", "Lab"}, {"pending_name", ""}, {"brightness", 42}}},
      {"device name reset",
       R"({"device_name": "Desk", "brightness": 100})",
       R"({"device_name": "Desk", "brightness": 42})",
       [] { _adopt_device_name("Tolvo Controller"); },
       {{"device_name", "Tolvo Controller"}, {"brightness", 42}}},
      {"window save",
       R"({"device_name": "Desk", "pending_name": "Lab", "brightness": 100})",
       R"({"device_name": "Lab", "pending_name": "", "brightness": 100})",
       [] {
         Settings cfg = load_settings_stored();
         cfg.brightness = 40;
         save_settings(cfg, [](Settings& record, const Settings& stored) {
           record.device_name = stored.device_name;
           record.pending_name = stored.pending_name;
         });
       },
       {{"device_name", "Lab"}, {"pending_name", ""}, {"brightness", 40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.stored);
    int looks = 0;
    ReplaceHook hook([&](const std::string& target) {
      if (looks++ == 0) write_file(target, c.theirs);
    });
    c.ours();
    EXPECT_EQ(looks, 2);  // the first merge was refused, the second written
    const Json saved = Json::parse(read_file(file()));
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(saved[key], value) << key;
    EXPECT_EQ(names_in(file().parent_path()),
              std::vector<std::string>({"config.json", "config.json.tolvo-lock"}));
  }
  logged();
}

// A file that changes under every try is left to the other program: the save fails as a full
// disk would (the rename stays queued) and never writes its older merge over the file.
TEST_F(ConfigTest, AFileThatKeepsChangingIsNeverOverwritten) {
  store(R"({"device_name": "Desk", "pending_name": "Lab"})");
  int looks = 0;
  std::string last;
  ReplaceHook hook([&](const std::string& target) {
    // Another program's save by rename, a new version each time.
    last = R"({"device_name": "Desk", "pending_name": "Lab", "brightness": )" +
           std::to_string(++looks) + "}";
    write_file(target + ".theirs", last);
    fs::rename(target + ".theirs", target);
  });
  EXPECT_THROW(_commit_pending_rename("Lab"), std::runtime_error);
  EXPECT_GT(looks, 1);
  EXPECT_EQ(read_file(file()), last);
  EXPECT_EQ(names_in(file().parent_path()),
            std::vector<std::string>({"config.json", "config.json.tolvo-lock"}));
  EXPECT_THAT(logged(), ::testing::IsEmpty());  // no rename announced
}

// Another process holds the settings lock when the program is told to stop: the save waiting
// for it gives up at once and writes nothing, rather than waiting the lock out and then writing
// without it.
#ifdef _WIN32
TEST_F(ConfigTest, AStopEndsTheWaitForAHeldLockAndAbandonsTheSave) {
  GTEST_SKIP() << "the lock is held by a POSIX shell's flock, which Windows does not have";
}
#else
TEST_F(ConfigTest, AStopEndsTheWaitForAHeldLockAndAbandonsTheSave) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::function<void()> save;
  } cases[] = {
      {"window save",
       [] {
         Settings cfg = load_settings_stored();
         cfg.brightness = 40;
         save_settings(cfg);
       }},
      {"rename commit", [] { _commit_pending_rename("Lab"); }},
      {"device name reset", [] { _adopt_device_name("Tolvo Controller"); }},
  };
  const std::string stored = R"({"device_name": "Desk", "pending_name": "Lab"})";
  store(stored);
  const std::string lock = file().string() + ".tolvo-lock";
  testing::ChildProcess holder(
      "/bin/sh", {"-c", "exec 9>\"$0\" && flock -x 9 && echo held && exec sleep 600", lock});
  ASSERT_TRUE(holder.wait_for_output("held", 30s)) << holder.err();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Event stop;
    watch_stop_event(&stop);
    auto saving = std::async(std::launch::async, c.save);
    std::this_thread::sleep_for(100ms);  // well into the wait (not needed for the outcome)
    stop.set();
    EXPECT_THROW(saving.get(), std::runtime_error);
    watch_stop_event(nullptr);
    EXPECT_EQ(read_file(file()), stored);
    EXPECT_EQ(names_in(file().parent_path()),
              std::vector<std::string>({"config.json", "config.json.tolvo-lock"}));
  }
  EXPECT_THAT(logged(), ::testing::IsEmpty());
  // The same saves once the lock is free again.
  holder.signal(SIGKILL);
  holder.wait(30s);
  _commit_pending_rename("Lab");
  EXPECT_EQ(load_settings().device_name, "Lab");
}
#endif

// The window saves a new token while the keyring's unlock prompt is open, and the worker commits
// a rename of a file whose token is still bare. The commit goes ahead at once without the store
// (the save under way writes the token itself), and the token the window saved is the one that
// ends up in the store and the file.
TEST_F(ConfigTest, ARenameCommitDoesNotWaitForASaveThatIsWritingTheToken) {
  auto keyring = std::make_shared<testing::GatedStore>();
  set_credential_store_for_testing(keyring);
  struct RestoreStore {
    ~RestoreStore() { reset_credential_store_for_testing(); }
  } restore;
  store(R"({"github_token": "ghp_bare", "device_name": "Desk", "pending_name": "Lab"})");

  std::thread window([] {
    Settings cfg = load_settings_stored();
    cfg.github_token = "ghp_new";
    save_settings(cfg, [](Settings& record, const Settings& stored) {
      record.device_name = stored.device_name;
      record.pending_name = stored.pending_name;
    });
  });
  struct Finish {
    testing::GatedStore& keyring;
    std::thread& window;
    ~Finish() {
      keyring.open();
      if (window.joinable()) window.join();
    }
  } finish{*keyring, window};
  ASSERT_TRUE(keyring->wait_for_caller());

  _commit_pending_rename("Lab");
  EXPECT_EQ(load_settings_stored().device_name, "Lab");
  EXPECT_EQ(load_settings_stored().github_token, "ghp_bare");
  EXPECT_THAT(keyring->answered(), ::testing::IsEmpty());  // the prompt is still open

  keyring->open();
  window.join();
  EXPECT_EQ(load_settings_stored().github_token, "keyring:tolvo-daemon:github_token");
  EXPECT_EQ(load_settings_stored().device_name, "Lab");
  EXPECT_EQ(load_settings().github_token, "ghp_new");
  EXPECT_THAT(keyring->answered(), ElementsAre("set", "get"));
}

TEST(ResourcePath, FindsShippedAssetsFromTheBuildTree) {
  // Test programs live in <build>/tests; the build tree and the source tree both hold assets/.
  std::string p = resource_path({"assets"});
  EXPECT_TRUE(fs::is_directory(p)) << p;
  std::string missing = resource_path({"assets", "no-such-file"});
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_THAT(missing, HasSubstr((fs::path("assets") / "no-such-file").string()));
}

}  // namespace
}  // namespace tolvo
