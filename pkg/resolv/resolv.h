#pragma once
// Points the mounted image's /etc/resolv.conf at the systemd stub resolver.

#include "platform/errors/errors.h"

namespace pkg::resolv {

/// Where the image is mounted below the working directory, and the link made there.
inline constexpr char kResolvConfPath[] = "mount/etc/resolv.conf";
inline constexpr char kStubResolvConf[] = "/run/systemd/resolve/stub-resolv.conf";

/// Replaces whatever is at mount/etc/resolv.conf (relative to the working directory) by a
/// symbolic link to the stub resolver's file.
platform::errors::Status Symlink();

}  // namespace pkg::resolv
