#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/source_cache.h"

namespace tolvo {
namespace {

// Caches are registered for the life of the process, so the test's caches live as long.
SourceCache<long> g_polled;
SourceCache<std::string> g_other;

// The worker's poll as the sources do it: fetch when not fresh, else use the stored data.
struct Poller {
  SourceCache<long>& cache;
  long fetches = 0;
  long poll(double now, double ttl) {
    if (!cache.fresh("inputs", now, ttl)) cache.store(++fetches, "inputs", now);
    return *cache.data;
  }
};

TEST(SourceCache, FreshOnlyForTheSameInputsAndStrictlyWithinTheTtl) {
  SourceCache<std::string>& c = g_other;
  EXPECT_FALSE(c.fresh("", 0.0, 1e9));  // nothing stored yet
  c.store("v", "h", 1000.0);
  EXPECT_TRUE(c.fresh("h", 1299.9, 300.0));
  EXPECT_FALSE(c.fresh("h", 1300.0, 300.0));
  EXPECT_FALSE(c.fresh("other", 1000.0, 300.0));
  force_refresh();
  EXPECT_FALSE(c.fresh("h", 1000.0, 300.0));
  EXPECT_EQ(c.data, "v");  // the data stays for a source that keeps it on failure
  EXPECT_EQ(c.hash, "h");
}

// The window's save expires the caches on the UI thread while the worker polls them: each
// expiry makes the worker's next poll fetch again, exactly once, and no poll in between fetches.
TEST(SourceCache, ForceRefreshFromAnotherThreadMakesTheNextPollFetch) {
  constexpr int kRefreshes = 200;
  constexpr double kTtl = 300.0;
  Poller worker{g_polled};
  force_refresh();
  g_polled.data.reset();

  std::mutex mutex;
  std::condition_variable cv;
  long polls = 0;
  std::atomic<bool> stop{false};
  std::thread worker_thread([&] {
    // The clock stands still: only an expiry can make the cache stale.
    while (!stop.load()) {
      worker.poll(1000.0, kTtl);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++polls;
      }
      cv.notify_all();
    }
  });

  auto wait_for_polls = [&](long target) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return polls >= target; });
  };
  ASSERT_TRUE(wait_for_polls(1));
  for (int i = 0; i < kRefreshes; ++i) {
    force_refresh();
    long seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = polls;
    }
    // The poll running now may have started before the expiry; the one after it has not.
    ASSERT_TRUE(wait_for_polls(seen + 2));
  }
  stop.store(true);
  worker_thread.join();

  EXPECT_EQ(worker.fetches, kRefreshes + 1);
  EXPECT_EQ(*g_polled.data, kRefreshes + 1);
  EXPECT_EQ(worker.poll(1000.0 + kTtl - 1, kTtl), kRefreshes + 1);
  EXPECT_EQ(worker.poll(1000.0 + kTtl, kTtl), kRefreshes + 2);
}

// Caches are created on whatever thread first touches a source, while an expiry may run.
constexpr int kMadePerThread = 50;
std::optional<SourceCache<int>> g_made[2][kMadePerThread];  // made in place by the test below

TEST(SourceCache, RegisteringWhileExpiringReachesEveryCache) {
  std::atomic<bool> done{false};
  std::thread expirer([&] {
    while (!done.load()) force_refresh();
  });
  std::thread makers[2];
  for (int t = 0; t < 2; ++t) {
    makers[t] = std::thread([t] {
      for (auto& c : g_made[t]) {
        if (!c) c.emplace();  // once per process: a registered cache is never replaced
        c->store(1, "h", 1000.0);
      }
    });
  }
  for (auto& m : makers) m.join();
  done.store(true);
  expirer.join();
  force_refresh();
  for (const auto& row : g_made) {
    for (const auto& c : row) {
      ASSERT_TRUE(c.has_value());
      EXPECT_FALSE(c->fresh("h", 1000.0, 300.0));
    }
  }
}

}  // namespace
}  // namespace tolvo
