#include "platform/gojson/object_builder.h"

namespace platform::gojson {

ObjectBuilder::ObjectBuilder(nlohmann::ordered_json& obj)
    : members_((obj = nlohmann::ordered_json::object(),
                static_cast<Members&>(obj.get_ref<nlohmann::ordered_json::object_t&>()))) {}

std::size_t ObjectBuilder::Find(std::string_view key) const {
  if (members_.size() <= kScanLimit) {
    for (std::size_t i = 0; i < members_.size(); ++i)
      if (members_[i].first == key) return i;
    return kNone;
  }
  auto it = index_.find(std::string(key));
  return it == index_.end() ? kNone : it->second;
}

bool ObjectBuilder::Set(std::string key, nlohmann::ordered_json value) {
  if (const std::size_t i = Find(key); i != kNone) {
    members_[i].second = std::move(value);
    return false;
  }
  members_.emplace_back(std::move(key), std::move(value));
  if (members_.size() > kScanLimit) {
    if (index_.empty()) {
      index_.reserve(members_.size() * 2);
      for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
    } else {
      index_.emplace(members_.back().first, members_.size() - 1);
    }
  }
  return true;
}

}  // namespace platform::gojson
