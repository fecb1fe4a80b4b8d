/*
 * Keeps the records in a hash map behind one mutex that each method holds throughout, and hands
 * out copies, so callers never touch the map unlocked.
 */
#include "platform/buildengine/solver/cache.h"

namespace platform::buildengine::solver {

std::optional<std::vector<std::string>> MemoryCache::Lookup(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second.outputs;
}

// Replaces an earlier record of key, creation time included.
void MemoryCache::Save(const std::string& key, std::vector<std::string> outputs, const std::string& vertex) {
  std::lock_guard lock(mu_);
  records_[key] = CacheRecord{key, std::move(outputs), std::chrono::system_clock::now(), vertex};
}

// The records come in the hash map's order, which is unspecified.
std::vector<CacheRecord> MemoryCache::Records() {
  std::lock_guard lock(mu_);
  std::vector<CacheRecord> out;
  for (const auto& [k, r] : records_) out.push_back(r);
  return out;
}

void MemoryCache::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

void MemoryCache::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  records_.erase(key);
}

}  // namespace platform::buildengine::solver
