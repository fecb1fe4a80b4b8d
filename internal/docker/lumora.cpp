#include "internal/docker/lumora.h"

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace llb = platform::buildengine::llb;

const std::vector<std::string> kLumoraBaselinePackages = {
    "iana-etc", "cracklib-dicts", "initramfs", "coreutils-selinux", "audit", "apparmor-parser", "conntrack-tools",
    "chrony", "dbus-python3", "distrib-compat", "ebtables", "net-tools", "openssl-c_rehash", "python3-pygobject",
    "python3-pip", "socat", "tar", "libarchive", "curl", "glibc", "zlib", "filesystem", "ethtool", "pkg-config",
    "bash", "bzip2", "shadow", "procps-ng", "iana-etc", "coreutils", "bc", "libtool", "findutils", "xz", "iproute2",
    "util-linux", "kmod", "iptables", "Linux-PAM", "systemd", "dbus", "file", "e2fsprogs", "rpm", "gawk",
    "cloud-utils", "gptfdisk", "nfs-utils", "openssh", "openssh-server", "gdbm", "lumora-release", "lumora-repos",
    "haveged", "sed", "grep", "cpio", "gzip", "vim", "zopk", "less", "iputils", "bindutils", "diffutils",
    "apparmor-utils", "apparmor-profiles", "krb5", "which", "tzdata", "motd", "sudo", "iotop-c", "lsof",
    "traceroute", "ethtool", "ltrace", "ipset", "netcat", "tcpdump", "wget", "net-tools", "curl", "tar",
    "open-gandrel", "cloud-init", "xfsprogs", "sysstat", "jq", "dkms", "libseccomp", "dracut", "efibootmgr",
    "shim-signed", "hdparm", "hdparm", "tuned", "logrotate", "nftables", "python3-rpm", "openssl-fips-provider",
    "isa-l", "cifs-utils"};

const std::vector<std::string> kLumoraKernelPackages = {"linux", "linux-devel"};

const std::vector<std::string> kLumoraGrubPackages = {"grub2",        "grub2-theme", "grub2-efi-image", "rsyslog",
                                                      "stig-hardening", "glibc-lang", "aide"};

errors::Status initLumoraPackages(const std::string& version) {
  if (version != "5") return errors::Fail(errors::Errorf("unsupported version of lumora - {}", version));
  return {};
}

MergedPackages LumoraPackageLists(const pkg::types::PartitionFilesystem& usr_filesystem,
                                  const pkg::types::PackageSpecs& custom) {
  std::vector<std::string> baseline = kLumoraBaselinePackages;
  baseline.insert(baseline.end(), kLumoraKernelPackages.begin(), kLumoraKernelPackages.end());
  baseline.insert(baseline.end(), kLumoraGrubPackages.begin(), kLumoraGrubPackages.end());
  if (usr_filesystem == pkg::types::PartitionFilesystemErofs) baseline.push_back("erofs-utils");
  return MergePackages(baseline, custom.Present, custom.Absent, kLumoraPackageSeparator);
}

LumoraUsrLayout lumoraUsrLayout(const pkg::versiongate::VersionGates* gates, const pkg::types::DiskLayout* layout) {
  LumoraUsrLayout out;
  const bool read_only_gate = pkg::versiongate::IsEnabled(gates, pkg::versiongate::LumoraUsrReadOnly) &&
                              layout != nullptr && layout->Usr != nullptr;
  if (!read_only_gate) return out;
  out.Immutable = layout->Usr->Mode == pkg::types::PartitionModeReadOnly;
  if (pkg::versiongate::IsEnabled(gates, pkg::versiongate::LumoraUsrErofs) &&
      layout->Usr->Filesystem == pkg::types::PartitionFilesystemErofs) {
    out.UsrFilesystem = pkg::types::PartitionFilesystemErofs;
  }
  return out;
}

errors::Status CheckSnapshotRepoURL(const std::string& url) {
  if (url.find_first_of("\r\n") != std::string::npos)
    return errors::Fail(errors::Errorf("lumora baker: the snapshot repository URL {} holds a line break",
                                       platform::gocompat::Quote(url)));
  return {};
}

namespace {

// The address reaches the script as "$1", never as script text. In the text of sed's "a" command
// a backslash escapes the next character, so backslashes are doubled and a line end (refused
// earlier, never a sed command here) continues the text.
constexpr char kSnapshotPinScript[] =
    R"(url=$(printf '%s\n' "$1" | sed -e 's/\\/\\\\/g' -e '$!s/$/\\/') && )"
    R"(sed -i "/^enabled=/a snapshot=$url" /etc/yum.repos.d/lumora.repo && )"
    R"(for f in /etc/yum.repos.d/lumora-*.repo; do sed -i 's/^enabled=1/enabled=0/' "$f"; done && )"
    R"(sed -i 's/^enabled=.*/enabled=1/' /etc/yum.repos.d/lumora.repo)";

// The names are joined with blanks by tr (xargs would read quotes and backslashes in them) and go
// into sed's replacement text with backslash, "/" and "&" escaped.
constexpr char kPackageFreezeScript[] =
    R"(set -o pipefail && packages=$(zopk list installed | cut -d ' ' -f 1 | tr -s '\n' ' ') && )"
    R"(packages=${packages# } && packages=${packages% } && )"
    R"(packages=$(printf '%s\n' "$packages" | sed -e 's/[\/&]/\\&/g') && )"
    R"(sed -i "s/^excludepkgs/excludepkgs=$packages/g" /etc/zopk/zopk.conf)";

}  // namespace

llb::State postConfigureSnapshotRepos(const std::string& snapshot_repo_url, const std::string& snapshot_update_number,
                                      const llb::State& state) {
  llb::State s = state;
  if (!snapshot_update_number.empty()) {
    s = s.Mkdir("/etc/zopk/vars", 0755, {.make_parents = true})
            .Mkfile("/etc/zopk/vars/updatenumber", 0644, snapshot_update_number);
  }
  if (!snapshot_repo_url.empty()) {
    s = s.Run(llb::RunOptions{.args = {"sh", "-c", kSnapshotPinScript, "sh", snapshot_repo_url}}).Root();
  }
  return s;
}

llb::State lumoraPackageFreeze(const llb::State& state) {
  return state.Run(llb::RunOptions{.args = {"sh", "-c", kPackageFreezeScript}}).Root();
}

}  // namespace internal::docker
