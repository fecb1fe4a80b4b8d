#pragma once
// The Ubuntu flavour's package lists for one release and its APT snapshot pin.

#include <string>
#include <string_view>
#include <vector>

#include "platform/buildengine/llb/state.h"
#include "platform/errors/errors.h"

namespace internal::docker {

/// The Ubuntu releases a bake can start from.
inline constexpr char kUbuntu2204[] = "22.04";
inline constexpr char kUbuntu2404[] = "24.04";

struct UbuntuPackageLists {
  /// Baseline, boot-loader pair, the release's kernel list, then the compliance list.
  std::vector<std::string> baseline;
  std::vector<std::string> remove;
  /// Removed with --force-depends and taken out of the other packages' dependencies.
  std::vector<std::string> force_remove;
};

/// The lists of one release ("22.04" or "24.04", matched exactly), composed afresh on every
/// call; any other release fails with "unsupported ubuntu version: <v>".
platform::errors::Result<UbuntuPackageLists> initUbuntuPackages(std::string_view os_version);

/// The APT setting file that pins the snapshot time.
inline constexpr char kAptSnapshotConf[] = "/etc/apt/apt.conf.d/50snapshot";

/// Pins APT to the snapshot time when it is not blank (the setting keeps the text as given); on
/// 22.04 every one-line deb and deb-src entry of /etc/apt/sources.list also gets snapshot=yes.
/// A blank time leaves the state as it is.
platform::buildengine::llb::State applySnapshot(const std::string& timestamp, std::string_view os_version,
                                                const platform::buildengine::llb::State& state);

}  // namespace internal::docker
