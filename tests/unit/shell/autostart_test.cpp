#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "shell/autostart.h"
#include "shell/autostart_detail.h"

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
    return values.erase(name) ? Result::ok : Result::not_found;
  }
};

TEST(AutostartCommand, IsTheExecutablePathInQuotes) {
  EXPECT_EQ(detail::build_autostart_command_for("C:\\Program Files\\Tolvo\\tolvo-daemon.exe"),
            "\"C:\\Program Files\\Tolvo\\tolvo-daemon.exe\"");
#ifndef _WIN32
  EXPECT_EQ(detail::_build_autostart_command(),
            "\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\"");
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

}  // namespace
}  // namespace tolvo
