#pragma once
// Users and groups by name or id, looked up in a root file system's /etc/passwd and /etc/group.

#include <cstdint>
#include <string>

#include "platform/buildengine/definition/op.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::worker {

struct Identity {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

/// The user of a RUN step: "" (root), "user" or "user:group", each by name or number. A user
/// without a group gets the primary group of its passwd entry (0 when it has none).
errors::Result<Identity> ResolveUser(const std::string& rootfs, const std::string& spec);

/// The owner of a file step: root by default; a user without a group gets the user's primary
/// group when named and the same number when numeric.
errors::Result<Identity> ResolveChown(const std::string& rootfs, const std::optional<definition::ChownOpt>& owner);

}  // namespace platform::buildengine::worker
