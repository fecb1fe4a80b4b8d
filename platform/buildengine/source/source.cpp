/*
 * Keeps the sources by scheme and picks one by the text before an identifier's first "://",
 * lending out a pointer that the manager still owns.
 */
#include "platform/buildengine/source/source.h"

namespace platform::buildengine::source {

void Manager::Register(std::unique_ptr<Source> src) {
  std::string scheme = src->Scheme();
  // A later source of the same scheme replaces the earlier one.
  sources_[scheme] = std::move(src);
}

errors::Result<Source*> Manager::For(const std::string& identifier) const {
  auto pos = identifier.find("://");
  if (pos == std::string::npos) return errors::Fail(errors::Errorf("invalid source identifier {}", identifier));
  auto it = sources_.find(identifier.substr(0, pos));
  if (it == sources_.end()) return errors::Fail(errors::Errorf("unsupported source {}", identifier));
  return it->second.get();
}

}  // namespace platform::buildengine::source
