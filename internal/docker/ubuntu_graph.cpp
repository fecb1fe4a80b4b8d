/*
 * Builds the state that an Ubuntu bake starts from, chaining each step onto the state returned by
 * the one before. Whatever apt reads, the snapshot pin from applySnapshot and the sources from
 * AddCustomRepository, is put in place before the index update and the upgrade use it.
 */
#include "internal/docker/ubuntu_graph.h"

#include <fmt/format.h>

#include "internal/docker/ubuntu_packages.h"
#include "pkg/grub/identity.h"
#include "platform/gocompat/strings.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace llb = platform::buildengine::llb;
namespace slog = platform::slog;

namespace {
constexpr char kCABundlePath[] = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

State GetRawPreProcessState(const std::string& os_image, const std::string& os_version, const std::string& build_ca_root,
                            LinuxRepository& repos, const std::string& snapshot_timestamp) {
  slog::Info("Setting up Ubuntu pre-process state", "osVersion", os_version);
  State st = llb::Image(os_image).AddEnv("DEBIAN_FRONTEND", "noninteractive").AddEnv("GRUB_DISABLE_OS_PROBER", "true");
  std::string selection = fmt::format("{} grub2/update_nvram boolean false", pkg::grub::EFIPackage);
  // The inner double quotes keep the answer one argument of echo, so debconf-set-selections reads
  // it from the pipe as a single line.
  st = st.Run(fmt::format("sh -c 'echo \"{}\" | debconf-set-selections'", selection)).Root();
  st = st.Mkdir("/usr/local/share/ca-certificates", 0755);
  llb::MkdirOptions parents;
  parents.make_parents = true;
  st = st.Mkdir("/etc/ssl/certs", 0755, parents);
  st = st.Mkfile(kCABundlePath, 0644, build_ca_root);
  // Used for the log lines only; applySnapshot makes the same blank test itself.
  const bool pinned = !platform::gocompat::TrimSpace(snapshot_timestamp).empty();
  if (pinned)
    slog::Info("Snapshot timestamp received; will pin APT to this timestamp", "timestamp", snapshot_timestamp);
  else
    slog::Info("No snapshot timestamp configured; snapshot pinning will be skipped");
  st = applySnapshot(snapshot_timestamp, os_version, st);
  slog::Info("applySnapshot returned", "snapshotPinApplied", pinned);
  st = repos.AddCustomRepository(st);
  st = st.Run("apt-get -y update").Root();
  st = st.Run("apt-get upgrade -y").Root();
  // An upgrade of ca-certificates can regenerate this bundle, which would drop the build CA
  // written above.
  return st.Mkfile(kCABundlePath, 0644, build_ca_root);
}

}  // namespace internal::docker
