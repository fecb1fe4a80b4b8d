#pragma once
// The client of an engine served on a Unix socket by the daemon program.

#include <memory>
#include <string>

#include "platform/buildengine/client/client.h"

namespace platform::buildengine::client {

/// Where clients find the host's daemon unless told otherwise.
inline constexpr const char* kDefaultAddress = "unix:///run/buildkit/buildkitd.sock";

/// A client of the daemon at address ("unix:///path"; empty: kDefaultAddress). Nothing is
/// dialled until the first call; each call has a connection of its own.
errors::Result<std::unique_ptr<Client>> NewRemoteClient(const std::string& address = "");

}  // namespace platform::buildengine::client
