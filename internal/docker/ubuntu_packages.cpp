/*
 * Composes the package lists of one Ubuntu release and pins APT to a snapshot time.
 * initUbuntuPackages copies the shared general list and appends the boot-loader, kernel and
 * compliance groups in a fixed order, choosing the kernel group by release. applySnapshot works on
 * a graph state instead: it adds an APT setting file and, on 22.04, a sed step over the source
 * list.
 */
#include "internal/docker/ubuntu_packages.h"

#include <fmt/format.h>

#include "platform/gocompat/strings.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace slog = platform::slog;

namespace {

const std::vector<std::string>& UbuntuBaseline() {
  static const std::vector<std::string> names = {
      "apt-transport-https", "atop", "auditd", "bash-completion", "bind9-utils", "bcc", "ca-certificates", "chrony",
      "cloud-init", "cloud-guest-utils", "cloud-initramfs-copymods", "cloud-initramfs-dyn-netconf",
      "cloud-initramfs-rescuevol", "cloud-initramfs-updateroot", "cloud-initramfs-rooturl", "conntrack", "curl",
      "dosfstools", "ebtables", "ethtool", "gnupg", "gpg", "htop", "iftop", "iotop", "iperf", "iptables", "jq",
      "libnetfilter-acct1", "libnetfilter-cttimeout1", "libnetfilter-log1", "libseccomp2", "lsof", "ltrace",
      "lttng-tools", "man-db", "mtr-tiny", "net-tools", "nano", "openssh-server", "openssh-client", "open-gandrel",
      "open-gandrel-containerinfo", "perl", "perf-tools-unstable", "python3-netifaces", "python3-pip", "socat",
      "strace", "sysfsutils", "systemd", "systemd-bootchart", "systemd-coredump", "systemd-cron",
      "systemd-journal-remote", "systemd-hwe-hwdb", "ubuntu-minimal", "tcpdump", "tiptop", "vim", "xfsdump",
      "xfsprogs", "unzip", "iptables-persistent", "nfs-common", "dkms", "cifs-utils", "isal", "nftables", "hdparm",
      "apparmor", "apparmor-utils", "apparmor-profiles", "snapd", "sosreport", "gdisk"};
  return names;
}

// These vectors are filled during static initialisation, so initUbuntuPackages relies on being
// called after that has finished.
const std::vector<std::string> kBootLoaderPackages = {"grub-efi-amd64", "numatop"};
const std::vector<std::string> kKernel2204 = {"linux-generic", "linux-cloud-tools-virtual", "linux-tools-virtual"};
const std::vector<std::string> kKernel2404 = {"rsyslog", "linux-generic-hwe-24.04", "linux-cloud-tools-generic-hwe-24.04",
                                              "linux-tools-generic-hwe-24.04"};
// libpam-pwquality is listed twice; apt-get takes it once.
const std::vector<std::string> kCompliancePackages = {"vlock",          "libpam-pwquality", "aide",
                                                      "aide-common",    "audispd-plugins",  "libpam-pwquality",
                                                      "libpam-sss",     "libnss-sss",       "tuned"};
const std::vector<std::string> kForceRemove2204 = {"ncat"};

// Keeps order and duplicates. The two arguments must be different vectors, because insert may not
// take a range from the vector it grows.
void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// One-line entries get snapshot=yes: inside an existing option bracket, or as a new bracket.
// Within a bracket expression a backslash is an ordinary character, so "not a closing bracket"
// is written [^]].
constexpr char kSnapshotSourcesSed[] =
    "sed -i -E 's/^(deb(-src)?\\s+)\\[([^]]+)\\]/\\1[\\3 snapshot=yes]/; t; s/^(deb(-src)?\\s+)/\\1[snapshot=yes] /' "
    "/etc/apt/sources.list";

}  // namespace

errors::Result<UbuntuPackageLists> initUbuntuPackages(std::string_view os_version) {
  UbuntuPackageLists lists;
  // A copy, so the appends below leave the shared static list as it was for the next call.
  lists.baseline = UbuntuBaseline();
  Append(lists.baseline, kBootLoaderPackages);
  if (os_version == kUbuntu2204) {
    Append(lists.baseline, kKernel2204);
    Append(lists.force_remove, kForceRemove2204);
  } else if (os_version == kUbuntu2404) {
    Append(lists.baseline, kKernel2404);
  } else {
    // The baseline is partly filled by now, but only the error is returned, so no caller sees a
    // list without a kernel.
    return errors::Fail(errors::Errorf("unsupported ubuntu version: {}", os_version));
  }
  Append(lists.baseline, kCompliancePackages);
  return lists;
}

platform::buildengine::llb::State applySnapshot(const std::string& timestamp, std::string_view os_version,
                                                const platform::buildengine::llb::State& state) {
  slog::Info("applySnapshot called", "timestamp", timestamp, "osVersion", std::string(os_version));
  // Returning the input itself adds no step to the graph, so a bake without a pin keeps the same
  // definition.
  if (platform::gocompat::TrimSpace(timestamp).empty()) return state;
  std::string line = fmt::format("APT::Snapshot \"{}\";", timestamp);
  slog::Info("Writing APT snapshot configuration", "file", std::string(kAptSnapshotConf), "content", line);
  auto st = state.Mkfile(kAptSnapshotConf, 0644, line + "\n");
  if (os_version == kUbuntu2204) st = st.Run(kSnapshotSourcesSed).Root();
  return st;
}

}  // namespace internal::docker
