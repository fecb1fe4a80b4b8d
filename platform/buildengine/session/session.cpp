/*
 * Looks up what a solve's session carries, finding secret stores and the memo among the
 * attachables by their dynamic type.
 */
#include "platform/buildengine/session/session.h"

namespace platform::buildengine::session {

errors::Result<std::optional<std::string>> MapSecretStore::GetSecret(std::string_view id) const {
  auto it = secrets_.find(id);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

errors::Result<std::optional<std::string>> Session::GetSecret(std::string_view id) const {
  for (const auto& a : attachables) {
    auto* store = dynamic_cast<const SecretStore*>(a.get());
    if (!store) continue;
    auto v = store->GetSecret(id);
    // An error ends the search without asking later stores. A store lacking the id passes the
    // question on, while an empty value still counts as found.
    if (!v) return v;
    if (*v) return v;
  }
  return std::nullopt;
}

std::shared_ptr<const void> SolveMemo::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second;
}

// Replaces an earlier value; readers that already got it keep their own reference.
void SolveMemo::Put(const std::string& key, std::shared_ptr<const void> value) {
  std::lock_guard lock(mu_);
  values_.insert_or_assign(key, std::move(value));
}

SolveMemo* Session::Memo() const {
  for (const auto& a : attachables)
    if (auto* m = dynamic_cast<SolveMemo*>(a.get())) return m;
  return nullptr;
}

}  // namespace platform::buildengine::session
