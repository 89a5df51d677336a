#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvo {

// The part of a source cache that another thread touches: its fetch time. `force_refresh`
// on the UI thread zeroes it while the worker reads and writes it, so it is atomic.
struct SourceCacheClock {
  std::atomic<double> at{0.0};  // seconds since the epoch of the stored fetch; 0.0 at start
};

// The caches one owner keeps, so that a settings save can expire them together from another
// thread. The group outlives its caches; each cache joins on creation and leaves when it dies.
class SourceCacheGroup {
 public:
  SourceCacheGroup() = default;
  SourceCacheGroup(const SourceCacheGroup&) = delete;
  SourceCacheGroup& operator=(const SourceCacheGroup&) = delete;

  // Sets the fetch time of every cache of the group to 0, so that the next read of each
  // fetches anew; data and hashes stay. Safe on any thread.
  void force_refresh();

  void join(SourceCacheClock* cache);
  void leave(SourceCacheClock* cache);

 private:
  std::mutex mutex_;
  std::vector<SourceCacheClock*> caches_;
};

// One source's cache: fetch time, data (absent at start) and a hash of the inputs that
// produced it. Only the worker touches `data` and `hash`.
template <typename T>
struct SourceCache : SourceCacheClock {
  std::optional<T> data;
  std::string hash;

  explicit SourceCache(SourceCacheGroup& group) : group_(group) { group_.join(this); }
  ~SourceCache() { group_.leave(this); }
  SourceCache(const SourceCache&) = delete;
  SourceCache& operator=(const SourceCache&) = delete;

  // Fresh: data present, same inputs, and younger than the time-to-live (strictly).
  bool fresh(const std::string& input_hash, double now, double ttl) const {
    return data.has_value() && hash == input_hash && (now - at.load()) < ttl;
  }
  void store(T value, std::string input_hash, double now) {
    data = std::move(value);
    hash = std::move(input_hash);
    at.store(now);
  }

  // The stored data while it is fresh for these inputs; otherwise what `fetch()` returns,
  // stored as fetched at `now`. A fetch that throws stores nothing: the exception reaches the
  // caller and the old entry stays as it was.
  template <typename Fetch>
  const T& get_or_fetch(const std::string& input_hash, double now, double ttl, Fetch&& fetch) {
    if (!fresh(input_hash, now, ttl)) store(std::forward<Fetch>(fetch)(), input_hash, now);
    return *data;
  }

 private:
  SourceCacheGroup& group_;
};

}  // namespace tolvo
