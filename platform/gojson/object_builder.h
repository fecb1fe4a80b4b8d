#pragma once
// Filling a JSON object member by member in linear time. An ordered object looks keys up by a
// linear scan, so a decoder that sets each member by key spends quadratic time on wide objects;
// this appends new members and finds repeated ones through a hash index.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace platform::gojson {

/// Makes room for one more member at the end of `members`, growing it as a vector would, but
/// moving the members: a member's key is const, so the vector itself would copy them when it
/// grows, and copying a member copies the whole tree of its value.
void RoomForOneMore(nlohmann::ordered_json::object_t& members);

/// Appends key with value at the end of `members` without looking for the key (an ordered
/// object's own emplace scans every member): for keys known to be new, such as a map's keys or
/// a record's members, in amortised constant time.
void AppendMember(nlohmann::ordered_json::object_t& members, std::string key, nlohmann::ordered_json value);

class ObjectBuilder {
 public:
  /// Makes obj an empty object and fills it through Set.
  explicit ObjectBuilder(nlohmann::ordered_json& obj);

  /// Appends key with value, or replaces the value of a key already set (keeping its place).
  /// Returns whether the key was new.
  bool Set(std::string key, nlohmann::ordered_json value);

  /// Whether key has been set.
  bool Contains(std::string_view key) const { return Find(key) != kNone; }

 private:
  using Members = std::vector<std::pair<const std::string, nlohmann::ordered_json>>;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Objects up to this size are searched directly; larger ones through index_.
  static constexpr std::size_t kScanLimit = 8;

  std::size_t Find(std::string_view key) const;
  void Index(std::size_t i);
  void Grow();

  Members& members_;
  // Open addressing over the members: each slot holds a member's position plus one in its low
  // half (0 when free) and the upper half of the key's hash in its high half, so that most
  // probes settle without reading a key. The keys themselves stay in the members. Kept at most
  // half full.
  std::vector<std::uint64_t> slots_;
};

}  // namespace platform::gojson
