#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "child_process.h"
#include "core/events.h"
#include "platform_base/small_file.h"
#include "platform/stop_signals.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Another process holds the lock (and its own id in the file) until it is killed: no wait of
// ours takes it meanwhile, and the holder's death hands it over with no clean-up.
TEST(FileLock, AnotherProcessesHoldExcludesUntilItDies) {
  TempDir dir;
  const std::string path = (dir.path() / "some.lock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    FileLock lock = FileLock::acquire(path, 0ms);
    const bool ok = lock.held() && lock.set_content(std::to_string(::getpid()));
    (void)!::write(ready[1], ok ? "y" : "n", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');

  EXPECT_FALSE(FileLock::acquire(path, 0ms).held());
  EXPECT_FALSE(FileLock::acquire(path, 50ms).held());  // tried again, still taken
  const SmallFileRead content = read_small_file(path, 64);
  EXPECT_EQ(content.data, std::to_string(holder));

  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  FileLock mine = FileLock::acquire(path, 0ms);
  EXPECT_TRUE(mine.held());
}

// Within one process each FileLock is its own holder (a window's save and the worker are two
// threads); a released lock is free again, and one that is waited on is taken once let go.
TEST(FileLock, TwoHoldersInOneProcessExcludeEachOther) {
  TempDir dir;
  const std::string path = (dir.path() / "some.lock").string();
  FileLock first = FileLock::acquire(path, 0ms);
  ASSERT_TRUE(first.held());
  EXPECT_FALSE(FileLock::acquire(path, 0ms).held());

  std::thread let_go([&] {
    std::this_thread::sleep_for(100ms);
    first.release();
  });
  FileLock second = FileLock::acquire(path, 30s);  // cut short by the release
  let_go.join();
  EXPECT_TRUE(second.held());
  EXPECT_FALSE(first.held());

  FileLock moved = std::move(second);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(FileLock::acquire(path, 0ms).held());
  moved.release();
  EXPECT_TRUE(FileLock::acquire(path, 0ms).held());

  // A lock file that cannot be created gives no lock rather than an error.
  EXPECT_FALSE(FileLock::acquire((dir.path() / "missing" / "x.lock").string(), 0ms).held());
}

// Another process keeps the lock; the program's stop ends our wait for it at once, and says
// so, where a holder that merely outlasts the time-out does not.
TEST(FileLock, AStopEndsTheWaitForALockAnotherProcessHolds) {
  TempDir dir;
  const std::string path = (dir.path() / "some.lock").string();
  testing::ChildProcess holder(
      "/bin/sh", {"-c", "exec 9>\"$0\" && flock -x 9 && echo held && exec sleep 600", path});
  ASSERT_TRUE(holder.wait_for_output("held", 30s)) << holder.err();

  const FileLock timed_out = FileLock::acquire(path, 20ms);
  EXPECT_FALSE(timed_out.held());
  EXPECT_FALSE(timed_out.stopped());

  Event stop;
  watch_stop_event(&stop);
  auto waiting = std::async(std::launch::async, [&] { return FileLock::acquire(path, 60s); });
  std::this_thread::sleep_for(100ms);  // well into the wait (not needed for the outcome)
  stop.set();
  const FileLock stopped = waiting.get();
  EXPECT_FALSE(stopped.held());
  EXPECT_TRUE(stopped.stopped());
  // A free lock is still taken during a stop: only the wait is given up.
  const std::string free_path = (dir.path() / "free.lock").string();
  const FileLock free_lock = FileLock::acquire(free_path, 60s);
  EXPECT_TRUE(free_lock.held());
  EXPECT_FALSE(free_lock.stopped());
  watch_stop_event(nullptr);
}

}  // namespace
}  // namespace tolvo
