#include "core/source_cache.h"

#include <vector>

namespace tolvo {
namespace {
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<SourceCacheClock*>& registry() {
  static std::vector<SourceCacheClock*> caches;
  return caches;
}
}  // namespace

void register_source_cache(SourceCacheClock* cache) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().push_back(cache);
}

void force_refresh() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  for (auto* c : registry()) c->at.store(0.0);
}

}  // namespace tolvo
