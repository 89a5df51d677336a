#include "platform_base/log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "temp_env.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(LogFolder, FollowsEachSystemsConvention) {
  TempDir home;
  struct Case {
    const char* var;
    std::optional<std::string> value;
    fs::path expected;
  };
#ifdef _WIN32
  ScopedEnv profile("USERPROFILE", home.str());
  const fs::path fallback = home.path() / "AppData" / "Local" / "Tolvo" / "logs";
  const Case cases[] = {
      {"LOCALAPPDATA", std::nullopt, fallback},
      {"LOCALAPPDATA", "", fallback},
      {"LOCALAPPDATA", (home.path() / "Local").string(), home.path() / "Local" / "Tolvo" / "logs"},
  };
#else
  ScopedEnv h("HOME", home.str());
  const fs::path fallback = home.path() / ".local" / "state" / "tolvo";
  const Case cases[] = {
      {"XDG_STATE_HOME", std::nullopt, fallback},
      {"XDG_STATE_HOME", "", fallback},
      {"XDG_STATE_HOME", "relative/dir", fallback},
      {"XDG_STATE_HOME", "/opt/state", "/opt/state/tolvo"},
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv e(c.var, c.value);
    EXPECT_EQ(fs::path(log_folder()), c.expected);
    EXPECT_EQ(fs::path(log_file_path()), c.expected / "tolvo-daemon.log");
  }
}

// Ten-byte lines (with their line feeds) into files of at most 30
// bytes: three lines to a file, two older files kept.
TEST(LogFile, RotatesAtTheSizeBoundKeepingTheNewestFiles) {
  TempDir dir;
  const fs::path path = dir.path() / "logs" / "tolvo-daemon.log";
  LogFile file(path.string(), 30, 2);
  auto line = [](int n) { return "line " + std::to_string(10 + n) + "  "; };  // 9 + "\n"
  auto lines = [&](int from, int to) {
    std::string out;
    for (int n = from; n <= to; ++n) out += line(n) + "\n";
    return out;
  };
  for (int n = 0; n < 3; ++n) EXPECT_EQ(file.append(line(n)), std::nullopt);
  EXPECT_EQ(read_file(path), lines(0, 2));  // exactly at the bound: no rotation yet
  EXPECT_FALSE(fs::exists(path.string() + ".1"));

  EXPECT_EQ(file.append(line(3)), std::nullopt);
  EXPECT_EQ(read_file(path), lines(3, 3));
  EXPECT_EQ(read_file(path.string() + ".1"), lines(0, 2));

  for (int n = 4; n < 10; ++n) EXPECT_EQ(file.append(line(n)), std::nullopt);
  EXPECT_EQ(read_file(path), lines(9, 9));
  EXPECT_EQ(read_file(path.string() + ".1"), lines(6, 8));
  EXPECT_EQ(read_file(path.string() + ".2"), lines(3, 5));
  EXPECT_FALSE(fs::exists(path.string() + ".3"));  // lines 0 to 2, the oldest, are gone

  // A line longer than the bound goes whole into a file of its own.
  const std::string long_line(50, 'y');
  EXPECT_EQ(file.append(long_line), std::nullopt);
  EXPECT_EQ(read_file(path), long_line + "\n");
  EXPECT_EQ(read_file(path.string() + ".1"), lines(9, 9));
  EXPECT_EQ(file.append(line(10)), std::nullopt);
  EXPECT_EQ(read_file(path), lines(10, 10));
  EXPECT_EQ(read_file(path.string() + ".1"), long_line + "\n");
}

// A file that cannot be written (here: its folder's name is taken by a file) is reported at the
// first failed line only, and again after it worked once more.
TEST(LogFile, AFailureIsReportedOnceUntilAWriteSucceeds) {
  TempDir dir;
  const fs::path folder = dir.path() / "logs";
  write_file(folder, "not a folder");
  LogFile file((folder / "tolvo-daemon.log").string());

  const std::optional<std::string> first = file.append("one");
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(*first, HasSubstr("Log file not written — "));
  EXPECT_EQ(file.append("two"), std::nullopt);

  fs::remove(folder);
  EXPECT_EQ(file.append("three"), std::nullopt);
  EXPECT_EQ(read_file(folder / "tolvo-daemon.log"), "three\n");

  fs::remove_all(folder);
  write_file(folder, "not a folder");
  EXPECT_TRUE(file.append("four").has_value());
}

}  // namespace
}  // namespace tolvo
