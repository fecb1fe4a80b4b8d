#pragma once
// The first stage of the Ubuntu root file system: the base image made ready for package
// installation (debconf answers, build CA bundle, snapshot pin, custom repositories, upgrade).

#include <string>

#include "internal/docker/baker.h"

namespace internal::docker {

/// The base image with the non-interactive environment, the boot loader's debconf answer, the
/// build CA bundle (written again after the upgrade), the snapshot pin, the custom repositories,
/// an index update and a full upgrade.
State GetRawPreProcessState(const std::string& os_image, const std::string& os_version, const std::string& build_ca_root,
                            LinuxRepository& repos, const std::string& snapshot_timestamp);

}  // namespace internal::docker
