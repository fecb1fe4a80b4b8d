#include "pkg/cli/contexthelpers/contexthelpers.h"

#include "config/config.h"

namespace pkg::cli::contexthelpers {

platform::errors::Result<config::Context> GetActiveContext() {
  auto contexts = config::GetAllActiveContextsMap();
  if (!contexts) return platform::errors::Fail(contexts.error());
  if (contexts->empty()) return platform::errors::Fail(platform::errors::New("no current context set"));
  for (const auto& type : config::KnownContextTypes())
    if (auto it = contexts->find(type); it != contexts->end()) return it->second;
  return contexts->begin()->second;
}

}  // namespace pkg::cli::contexthelpers
