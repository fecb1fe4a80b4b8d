/*
 * Holds the package's shared error values and two lookup tables, handed out by reference so that
 * callers share one instance.
 */
#include "internal/docker/tables.h"

namespace internal::docker {

const platform::errors::Error ErrNoOfflineBuilder =
    platform::errors::New("docker: ingraph: no offline builder for filesystem");
const platform::errors::Error ErrNoBuildRecipe = platform::errors::New("docker: ingraph: no build recipe for OS");

namespace {
const std::map<std::string, std::string> kSysPrepMetadataFiles = {
    {"tmp/installed-packages.json", "package_list.json"},
    {"tmp/kernel_config", "kernel_config"},
    {"tmp/system_info.json", "system_info.json"},
    {"tmp/offline-packages.json", "offline_package_list.json"},
};
}  // namespace

// Compiled on first use: most commands never look at a kernel configuration.
const RE2& ErofsKernelConfigPattern() {
  // (?m) lets ^ and $ match at every line. CONFIG_EROFS_FS_ZIP=y does not match, as "=" must
  // follow FS directly.
  static const RE2 pattern("(?m)^CONFIG_EROFS_FS=[ym]$");
  return pattern;
}

const std::map<std::string, std::string>& SysPrepMetadataFiles() { return kSysPrepMetadataFiles; }

}  // namespace internal::docker
