#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/source_cache.h"

namespace tolvo {
namespace {

// The caches of one owner, expired together by a settings save.
SourceCacheGroup g_group;
SourceCache<long> g_polled{g_group};
SourceCache<std::string> g_other{g_group};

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
  g_group.force_refresh();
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
  g_group.force_refresh();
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
    g_group.force_refresh();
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

// Caches join and leave their group on whatever thread makes them, while an expiry may run.
TEST(SourceCache, JoiningAndLeavingWhileExpiringReachesEveryLiveCache) {
  constexpr int kMadePerThread = 50;
  SourceCacheGroup group;
  std::optional<SourceCache<int>> made[2][kMadePerThread];
  std::atomic<bool> done{false};
  std::thread expirer([&] {
    while (!done.load()) group.force_refresh();
  });
  std::thread makers[2];
  for (int t = 0; t < 2; ++t) {
    makers[t] = std::thread([&, t] {
      for (auto& c : made[t]) {
        // One that comes and goes first: a cache that left is never touched again.
        std::optional<SourceCache<int>> passing(std::in_place, group);
        passing.reset();
        c.emplace(group);
        c->store(1, "h", 1000.0);
      }
    });
  }
  for (auto& m : makers) m.join();
  done.store(true);
  expirer.join();
  group.force_refresh();
  for (const auto& row : made) {
    for (const auto& c : row) {
      ASSERT_TRUE(c.has_value());
      EXPECT_FALSE(c->fresh("h", 1000.0, 300.0));
    }
  }
}

// The fetch-or-cache sequence every source uses: a fresh entry is reused, a stale one or one
// for other inputs is fetched anew, and a failing fetch stores nothing.
TEST(SourceCache, GetOrFetchReusesFreshDataAndKeepsTheEntryWhenTheFetchFails) {
  SourceCacheGroup group;
  SourceCache<std::string> cache(group);
  int fetches = 0;
  auto fetch = [&] { return "v" + std::to_string(++fetches); };
  EXPECT_EQ(cache.get_or_fetch("a", 1000.0, 60.0, fetch), "v1");
  EXPECT_EQ(cache.get_or_fetch("a", 1059.9, 60.0, fetch), "v1");
  EXPECT_EQ(cache.get_or_fetch("b", 1059.9, 60.0, fetch), "v2");  // other inputs
  EXPECT_EQ(cache.get_or_fetch("b", 1119.9, 60.0, fetch), "v3");  // 60 s after the store

  auto failing = [&]() -> std::string { throw std::runtime_error("service down"); };
  EXPECT_THROW(cache.get_or_fetch("b", 1200.0, 60.0, failing), std::runtime_error);
  EXPECT_EQ(cache.data, "v3");
  EXPECT_EQ(cache.at.load(), 1119.9);
  group.force_refresh();
  EXPECT_EQ(cache.get_or_fetch("b", 1120.0, 60.0, fetch), "v4");
}

}  // namespace
}  // namespace tolvo
