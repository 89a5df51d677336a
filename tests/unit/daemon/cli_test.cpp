#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cli.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;

TEST(ParseArgs, SerialTakesAnOptionalPort) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> serial;
    // What serial_override() gives: `--serial=` stores an empty string yet yields no override,
    // while a bare `--serial` yields "auto", even when another option follows it.
    std::optional<std::string> override_port;
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{"--serial"}, "auto", "auto"},
      {{"--serial", "--demo"}, "auto", "auto"},
      {{"--serial", "COM3"}, "COM3", "COM3"},
      {{"--serial=/dev/ttyACM0"}, "/dev/ttyACM0", "/dev/ttyACM0"},
      {{"--serial="}, "", std::nullopt},
      {{"--headless", "--serial", "/dev/pts/4", "--demo"}, "/dev/pts/4", "/dev/pts/4"},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_args(c.argv);
    ASSERT_FALSE(r.exit_status) << r.err;
    EXPECT_EQ(r.args.serial, c.serial);
    EXPECT_EQ(r.args.serial_override(), c.override_port);
  }
}

TEST(ParseArgs, FlagsAndBaud) {
  ParseResult r = parse_args({"--demo", "--serial-baud", "9600", "--headless"});
  ASSERT_FALSE(r.exit_status);
  EXPECT_TRUE(r.args.demo);
  EXPECT_TRUE(r.args.headless);
  EXPECT_FALSE(r.args.minimized);
  EXPECT_EQ(r.args.serial_baud, 9600);
  // The login start's flag, whole or abbreviated as any long option may be.
  for (const char* flag : {"--minimized", "--min"}) {
    ParseResult m = parse_args({flag, "--demo"});
    ASSERT_FALSE(m.exit_status) << m.err;
    EXPECT_TRUE(m.args.minimized) << flag;
  }
  EXPECT_EQ(parse_args({"--serial-baud=57600"}).args.serial_baud, 57600);
  EXPECT_EQ(parse_args({}).args.serial_baud, 115200);
}

TEST(ParseArgs, VersionAndHelpEndWithStatusZero) {
  ParseResult v = parse_args({"--version"});
  EXPECT_EQ(v.exit_status, 0);
  EXPECT_EQ(v.out, "Tolvo daemon 1.0.0\n");
  for (const char* h : {"-h", "--help"}) {
    ParseResult r = parse_args({h});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.out, HasSubstr("usage: tolvo-daemon"));
    EXPECT_THAT(r.out, HasSubstr("Tolvo daemon"));
    EXPECT_THAT(r.out, HasSubstr("Send randomized fake data instead of polling Anthropic API."));
  }
}

TEST(ParseArgs, MalformedCommandLinesEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},       {"--serial-baud", "fast"},
      {"--serial-baud"}, {"--serial-baud=12x"},
      {"extra"},         {"--demo=yes"},
      {"--minimized=1"},
  };
  for (const auto& argv : bad) {
    ParseResult r = parse_args(argv);
    EXPECT_EQ(r.exit_status, 2) << argv[0];
    EXPECT_THAT(r.err, HasSubstr("usage: tolvo-daemon"));
    EXPECT_THAT(r.err, HasSubstr("tolvo-daemon: error: "));
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
}  // namespace tolvo
