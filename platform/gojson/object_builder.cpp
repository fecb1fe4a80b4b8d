/*
 * Adds members to an ordered JSON object through its underlying vector, which avoids a key scan on
 * each append. ObjectBuilder scans small objects directly; once an append takes one past
 * kScanLimit, Grow builds a hash index over the members and Find goes through it from then on.
 */
#include "platform/gojson/object_builder.h"

#include <algorithm>
#include <functional>

namespace platform::gojson {

void RoomForOneMore(nlohmann::ordered_json::object_t& object) {
  using Members = std::vector<std::pair<const std::string, nlohmann::ordered_json>>;
  auto& members = static_cast<Members&>(object);
  if (members.size() < members.capacity()) return;
  Members grown;
  grown.reserve(std::max<std::size_t>(1, members.size() * 2));
  // The const key has to be copied, but the value is moved, so a nested tree changes hands without
  // being copied.
  for (auto& m : members) grown.emplace_back(m.first, std::move(m.second));
  members.swap(grown);
}

void AppendMember(nlohmann::ordered_json::object_t& object, std::string key, nlohmann::ordered_json value) {
  using Members = std::vector<std::pair<const std::string, nlohmann::ordered_json>>;
  RoomForOneMore(object);
  static_cast<Members&>(object).emplace_back(std::move(key), std::move(value));
}

// The comma expression makes obj an object before the reference is bound, so obj must outlive the
// builder and stay an object while it is used.
ObjectBuilder::ObjectBuilder(nlohmann::ordered_json& obj)
    : members_((obj = nlohmann::ordered_json::object(),
                static_cast<Members&>(obj.get_ref<nlohmann::ordered_json::object_t&>()))) {}

std::size_t ObjectBuilder::Find(std::string_view key) const {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < members_.size(); ++i)
      if (members_[i].first == key) return i;
    return kNone;
  }
  // The slot count is a power of two, so the mask wraps a probe round the table; the free slots
  // make sure that it ends.
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  const std::uint64_t tag = hash >> 32;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const std::uint64_t slot = slots_[s];
    const std::uint64_t pos = slot & 0xFFFFFFFFu;
    if (pos == 0) return kNone;
    if ((slot >> 32) == tag && members_[pos - 1].first == key) return pos - 1;
  }
}

void ObjectBuilder::Index(std::size_t i) {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t hash = std::hash<std::string_view>{}(members_[i].first);
  std::size_t s = hash & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = (hash >> 32 << 32) | static_cast<std::uint64_t>(i + 1);
}

void ObjectBuilder::Grow() {
  std::size_t size = slots_.empty() ? 32 : slots_.size() * 2;
  while (size < members_.size() * 2) size *= 2;
  slots_.assign(size, 0);
  for (std::size_t i = 0; i < members_.size(); ++i) Index(i);
}

bool ObjectBuilder::Set(std::string key, nlohmann::ordered_json value) {
  if (const std::size_t i = Find(key); i != kNone) {
    members_[i].second = std::move(value);
    return false;
  }
  AppendMember(static_cast<nlohmann::ordered_json::object_t&>(members_), std::move(key), std::move(value));
  if (members_.size() > kScanLimit) {
    // The new member already counts: the ninth gives 18 > 0 and 32 slots, the seventeenth 34 > 32
    // and 64 slots. Grow indexes it along with the rest, so calling Index as well would enter it
    // twice.
    if (members_.size() * 2 > slots_.size())
      Grow();
    else
      Index(members_.size() - 1);
  }
  return true;
}

}  // namespace platform::gojson
