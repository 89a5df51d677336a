#pragma once

// Reading what the Copilot credit fetcher prints on the console.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tolvo::testing {

// The "[copilot_stats] " lines that `call` printed to standard output.
template <typename F>
std::vector<std::string> console_lines(F&& call) {
  ::testing::internal::CaptureStdout();
  call();
  std::istringstream in(::testing::internal::GetCapturedStdout());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[copilot_stats] ", 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace tolvo::testing
