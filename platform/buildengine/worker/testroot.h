#pragma once
// Test aid: root file systems of the host's static busybox, for steps that run under runc.

#include <filesystem>
#include <initializer_list>
#include <string>

namespace platform::buildengine::worker::testing {

inline constexpr const char* kBusybox = "/usr/bin/busybox";

/// Makes rootfs/bin/busybox, a copy of the host's, and rootfs/bin/<applet> links to it.
inline void MakeBusyboxRoot(const std::string& rootfs, std::initializer_list<const char*> applets) {
  std::filesystem::create_directories(rootfs + "/bin");
  std::filesystem::copy_file(kBusybox, rootfs + "/bin/busybox");
  for (const char* applet : applets) std::filesystem::create_symlink("busybox", rootfs + "/bin/" + applet);
}

}  // namespace platform::buildengine::worker::testing
