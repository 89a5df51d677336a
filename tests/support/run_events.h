#pragma once

// Fake programs that note "start" and "end" in one shared file as each run begins and ends (the
// stand-in ssh of the remote-host tests): how many ran at once.

#include <algorithm>
#include <sstream>
#include <string>

namespace tolvo::testing {

// The order in which the fake runs began and ended, read back as the most that ran at once.
inline int most_at_once(const std::string& events) {
  int running = 0, most = 0;
  std::istringstream in(events);
  for (std::string word; in >> word;) {
    running += word == "start" ? 1 : -1;
    most = std::max(most, running);
  }
  return most;
}

}  // namespace tolvo::testing
