// Where a second start finds the running daemon: one place per user and settings folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/instance_name.h"
#include "platform_base/settings_folder.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::StartsWith;

#ifdef _WIN32
TEST(InstanceSocketName, APipeOfTheUserOnePerSettingsFolder) {
  testing::TempDir appdata;
  testing::ScopedEnv appdata_env("APPDATA", appdata.str() + "\\a");
  const std::string a = instance_socket_name();
  EXPECT_THAT(a, StartsWith("tolvo-daemon-"));
  EXPECT_EQ(a.find('\\'), std::string::npos);  // a pipe name, not a path
  EXPECT_EQ(instance_socket_name(), a);
  testing::ScopedEnv other("APPDATA", appdata.str() + "\\b");
  EXPECT_NE(instance_socket_name(), a);
}
#else
TEST(InstanceSocketName, OnePerSettingsFolderInTheUsersRuntimeFolderWhenItHasRoom) {
  testing::TempDir home, runtime;
  testing::ScopedEnv home_env("HOME", home.str());
  testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.str());
  testing::ScopedEnv config_env("XDG_CONFIG_HOME", home.str() + "/a");
  const std::string a = instance_socket_name();
  EXPECT_THAT(a, StartsWith(runtime.str() + "/tolvo-daemon-"));
  EXPECT_EQ(instance_socket_name(), a);  // the same for every start
  {
    // Another settings folder (a test's own home, a second profile): another daemon's socket.
    testing::ScopedEnv other("XDG_CONFIG_HOME", home.str() + "/b");
    EXPECT_NE(instance_socket_name(), a);
  }
  // Without a runtime folder of its own: beside the settings file, never in the shared
  // temporary folder, where another user could take the name first.
  const std::string too_long = runtime.str() + "/" + std::string(120, 'r');
  for (const std::optional<std::string>& dir :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/run"), std::optional<std::string>(too_long)}) {
    SCOPED_TRACE(dir.value_or("(unset)"));
    testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", dir);
    EXPECT_EQ(instance_socket_name(), settings_folder() + "/tolvo-daemon.sock");
    // And none at all where that path is too long for a socket: a second start runs alone.
    testing::ScopedEnv deep("XDG_CONFIG_HOME", home.str() + "/" + std::string(120, 'c'));
    EXPECT_EQ(instance_socket_name(), "");
  }
}
#endif

}  // namespace
}  // namespace tolvo
