#include "pkg/cli/contexthelpers/contexthelpers.h"

#include <fmt/format.h>

#include "config/config.h"

namespace pkg::cli::contexthelpers {

platform::errors::Result<config::Context> GetActiveContext() {
  auto contexts = config::GetAllActiveContextsMap();
  if (!contexts) return platform::errors::Fail(contexts.error());
  if (contexts->empty()) {
    // Both ways to get here, no file and a current context naming none of the contexts, read as
    // an empty map: the message names the file that was read so that either can be mended.
    auto path = config::ClientConfigPath();
    const std::string file = !path           ? std::string("the ozv configuration")
                             : path->empty() ? "OZV_CONFIG (empty)"
                                             : *path;
    return platform::errors::Fail(platform::errors::New(fmt::format(
        "no current context set: {} is missing, or its currentContext names none of its contexts",
        file)));
  }
  for (const auto& type : config::KnownContextTypes())
    if (auto it = contexts->find(type); it != contexts->end()) return it->second;
  return contexts->begin()->second;
}

}  // namespace pkg::cli::contexthelpers
