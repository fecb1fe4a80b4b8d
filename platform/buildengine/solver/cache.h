#pragma once
// The solver's cache: from a vertex's cache key to the committed snapshots of its outputs.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::buildengine::solver {

struct CacheRecord {
  std::string key;
  std::vector<std::string> outputs;  // committed snapshot names, one per output
  std::chrono::system_clock::time_point created;
  std::string vertex;  // the digest of the vertex whose result it is ("" when not known)
};

/// Thread-safe store of cache records.
class CacheStore {
 public:
  virtual ~CacheStore() = default;
  virtual std::optional<std::vector<std::string>> Lookup(const std::string& key) = 0;
  /// Records the outputs of key, the cache key of the vertex with digest vertex.
  virtual void Save(const std::string& key, std::vector<std::string> outputs, const std::string& vertex) = 0;
  void Save(const std::string& key, std::vector<std::string> outputs) { Save(key, std::move(outputs), ""); }
  virtual std::vector<CacheRecord> Records() = 0;
  /// Forgets every record (the snapshots are the caller's to remove).
  virtual void Clear() = 0;
  /// Forgets the record of key.
  virtual void Remove(const std::string& key) = 0;
};

/// A cache that lives as long as the process.
class MemoryCache final : public CacheStore {
 public:
  std::optional<std::vector<std::string>> Lookup(const std::string& key) override;
  using CacheStore::Save;
  void Save(const std::string& key, std::vector<std::string> outputs, const std::string& vertex) override;
  std::vector<CacheRecord> Records() override;
  void Clear() override;
  void Remove(const std::string& key) override;

 private:
  std::mutex mu_;
  std::unordered_map<std::string, CacheRecord> records_;
};

}  // namespace platform::buildengine::solver
