#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "shell/autostart.h"
#include "shell/autostart_detail.h"
#include "temp_env.h"

namespace tolvo {
namespace {

// A Run key in memory, with an error to hand back on demand.
class FakeRunKey : public RunKey {
 public:
  std::map<std::string, std::string> values;
  bool fail = false;

  Result read(const std::string& name, std::string& value) override {
    if (fail) return Result::error;
    auto it = values.find(name);
    if (it == values.end()) return Result::not_found;
    value = it->second;
    return Result::ok;
  }
  Result write(const std::string& name, const std::string& value) override {
    if (fail) return Result::error;
    values[name] = value;
    return Result::ok;
  }
  Result remove(const std::string& name) override {
    if (fail) return Result::error;
    // erase returns how many entries went, 0 or 1 for a map, so a missing name gives not_found.
    return values.erase(name) ? Result::ok : Result::not_found;
  }
};

// The login start runs the program hidden to the tray, its path quoted as the system's store
// reads it back: a space, a quote or a sign the store gives a meaning must stay in the path.
TEST(AutostartCommand, IsTheQuotedExecutablePathThenMinimized) {
  const std::pair<std::string, std::string> cases[] = {
#ifdef _WIN32
      {"C:\\Program Files\\Tolvo\\tolvo-daemon.exe",
       "\"C:\\Program Files\\Tolvo\\tolvo-daemon.exe\" --minimized"},
#else
      {"/usr/bin/tolvo-daemon", R"("/usr/bin/tolvo-daemon" --minimized)"},
      // Desktop-entry rules: %% for a percent sign (else a field code), and inside the quotes a
      // backslash before $ ` " \, each backslash then doubled as a string value's escape.
      {"/home/a b/Tolvo 100%/tolvo-daemon", R"("/home/a b/Tolvo 100%%/tolvo-daemon" --minimized)"},
      {R"(/opt/$x`y"z\w/t)", R"("/opt/\\$x\\`y\\"z\\\\w/t" --minimized)"},
#endif
  };
  for (const auto& [path, command] : cases) {
    EXPECT_EQ(detail::build_autostart_command_for(path), command) << path;
  }
#ifndef _WIN32
  EXPECT_EQ(detail::_build_autostart_command(),
            "\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\" --minimized");
#endif
}

TEST(AutostartRunKey, WritesReadsAndDeletesTheTolvoValue) {
  FakeRunKey key;
  key.values["Other"] = "\"C:\\other.exe\"";
  EXPECT_FALSE(detail::is_autostart_enabled_in(key));

  EXPECT_TRUE(detail::set_autostart_in(key, true, "\"C:\\a b\\tolvo-daemon.exe\""));
  EXPECT_EQ(key.values.at("Tolvo"), "\"C:\\a b\\tolvo-daemon.exe\"");
  EXPECT_TRUE(detail::is_autostart_enabled_in(key));

  // Saving again rewrites the value, so a moved program is found again.
  EXPECT_TRUE(detail::set_autostart_in(key, true, "\"D:\\tolvo-daemon.exe\""));
  EXPECT_EQ(key.values.at("Tolvo"), "\"D:\\tolvo-daemon.exe\"");

  EXPECT_TRUE(detail::set_autostart_in(key, false, "unused"));
  EXPECT_FALSE(key.values.count("Tolvo"));
  EXPECT_FALSE(detail::is_autostart_enabled_in(key));
  EXPECT_EQ(key.values.at("Other"), "\"C:\\other.exe\"");

  // Turning off what is already off succeeds.
  EXPECT_TRUE(detail::set_autostart_in(key, false, "unused"));
}

TEST(AutostartRunKey, EmptyValueReadsAsOffAndErrorsAreFalse) {
  FakeRunKey key;
  key.values["Tolvo"] = "";
  EXPECT_FALSE(detail::is_autostart_enabled_in(key));

  key.values["Tolvo"] = "\"C:\\tolvo-daemon.exe\"";
  key.fail = true;
  EXPECT_FALSE(detail::is_autostart_enabled_in(key));
  EXPECT_FALSE(detail::set_autostart_in(key, true, "x"));
  EXPECT_FALSE(detail::set_autostart_in(key, false, "x"));
}

#ifdef __linux__
// The real store on Linux: ~/.config/autostart/tolvo.desktop (under $XDG_CONFIG_HOME).
TEST(AutostartXdgEntry, SaveWritesTheEntryWithItsExecLineAndOffRemovesIt) {
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.str());
  testing::ScopedEnv config_env("XDG_CONFIG_HOME", home.str() + "/config");
  const std::filesystem::path entry = home.path() / "config" / "autostart" / "tolvo.desktop";
  ASSERT_TRUE(autostart_supported());
  EXPECT_FALSE(is_autostart_enabled());

  ASSERT_TRUE(set_autostart(true));
  const std::string text = testing::read_file(entry);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_THAT(text, ::testing::StartsWith("[Desktop Entry]\nType=Application\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nExec=\"" + exe + "\" --minimized\n"));
  EXPECT_TRUE(is_autostart_enabled());
  // Saved again, the entry is rewritten whole: one Exec line, the current one.
  ASSERT_TRUE(set_autostart(true));
  EXPECT_EQ(testing::read_file(entry), text);

  ASSERT_TRUE(set_autostart(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(is_autostart_enabled());
  EXPECT_TRUE(set_autostart(false));  // already off

  // A folder that cannot be made: false, nothing thrown.
  std::filesystem::remove_all(home.path() / "config");
  testing::write_file(home.path() / "config", "a file where the folder should be");
  EXPECT_FALSE(set_autostart(true));
  EXPECT_FALSE(is_autostart_enabled());
}
#endif

}  // namespace
}  // namespace tolvo
