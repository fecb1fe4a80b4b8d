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
    if (!v) return v;
    if (*v) return v;
  }
  return std::nullopt;
}

}  // namespace platform::buildengine::session
