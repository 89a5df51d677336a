/*
 * Takes one Event through a timeout, a set from another thread that outlasts the wait, and a
 * clear.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/events.h"

namespace tolvo {

TEST(Event, SetClearAndTimedWait) {
  Event e;
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait_for(0.01));
  std::thread t([&] { e.set(); });
  EXPECT_TRUE(e.wait_for(5.0));
  t.join();
  EXPECT_TRUE(e.is_set());
  e.clear();
  EXPECT_FALSE(e.is_set());
}

}  // namespace tolvo
