#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace tolvo {

// The part of a source cache that another thread touches: its fetch time. `force_refresh`
// on the UI thread zeroes it while the worker reads and writes it, so it is atomic.
struct SourceCacheClock {
  std::atomic<double> at{0.0};  // seconds since the epoch of the stored fetch; 0.0 at start
};

// Registers a cache with `force_refresh`. Caches live for the life of the process.
void register_source_cache(SourceCacheClock* cache);

// One source's cache: fetch time, data (absent at start) and a hash of the inputs that
// produced it. Only the worker touches `data` and `hash`.
template <typename T>
struct SourceCache : SourceCacheClock {
  std::optional<T> data;
  std::string hash;

  SourceCache() { register_source_cache(this); }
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
};

// Sets the fetch time of every registered source cache to 0, so that the next read of each
// fetches anew; data and hashes stay.
void force_refresh();

}  // namespace tolvo
