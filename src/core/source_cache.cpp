/*
 * Keeps borrowed cache clocks under one mutex, so that force_refresh zeroes only those that have
 * not yet left and are still alive.
 */
#include "core/source_cache.h"

#include <algorithm>

namespace tolvo {

void SourceCacheGroup::join(SourceCacheClock* cache) {
  std::lock_guard<std::mutex> lock(mutex_);
  caches_.push_back(cache);
}

void SourceCacheGroup::leave(SourceCacheClock* cache) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(caches_, cache);
}

void SourceCacheGroup::force_refresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto* c : caches_) c->at.store(0.0);
}

}  // namespace tolvo
