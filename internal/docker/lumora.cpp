/*
 * Assembles a Lumora node image as a chain of build steps, each step taking the state the previous
 * one returned. The version, /usr layout and snapshot address have their own checks, which the
 * graph functions here do not call, so a caller has to run them first. GetRawLumoraState then
 * merges the package lists, pins the repositories, installs, and writes node settings. Hardening,
 * variant marking and the package freeze are separate steps that take a state and return a new
 * one; they rely on files and packages already in it. The erofs choice has to agree across the
 * package list, the initramfs command and the kernel check.
 */
#include "internal/docker/lumora.h"

#include <fmt/format.h>

#include "internal/docker/baker.h"
#include "internal/docker/tables.h"
#include "internal/docker/texts.h"
#include "platform/gocompat/strconv.h"
#include "platform/gourl/url.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace llb = platform::buildengine::llb;

// LumoraPackageLists copies this list before adding to it, so one bake's additions do not reach
// the next.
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

// lumoraCompliance enables rsyslog and runs a playbook from a directory named stig-hardening, so
// look at that function before dropping either name.
const std::vector<std::string> kLumoraGrubPackages = {"grub2",        "grub2-theme", "grub2-efi-image", "rsyslog",
                                                      "stig-hardening", "glibc-lang", "aide"};

// Compares the whole string and loads nothing: "5" passes, while "5.0" and an empty version fail.
errors::Status initLumoraPackages(const std::string& version) {
  if (version != "5") return errors::Fail(errors::Errorf("unsupported version of lumora - {}", version));
  return {};
}

// Only the baseline side is put together here; custom.Present and custom.Absent go to
// MergePackages untouched, and it decides how they combine with the baseline.
MergedPackages LumoraPackageLists(const pkg::types::PartitionFilesystem& usr_filesystem,
                                  const pkg::types::PackageSpecs& custom) {
  std::vector<std::string> baseline = kLumoraBaselinePackages;
  baseline.insert(baseline.end(), kLumoraKernelPackages.begin(), kLumoraKernelPackages.end());
  baseline.insert(baseline.end(), kLumoraGrubPackages.begin(), kLumoraGrubPackages.end());
  // Tied to the requested file system and not to whether /usr is read-only, so a writable erofs
  // /usr gets the tools as well.
  if (usr_filesystem == pkg::types::PartitionFilesystemErofs) baseline.push_back("erofs-utils");
  return MergePackages(baseline, custom.Present, custom.Absent, kLumoraPackageSeparator);
}

// Starts from a writable ext4 /usr and changes that only as far as the gates and the layout allow.
// With both gates on, a read-write erofs partition gives Immutable=false with UsrFilesystem=erofs;
// with just the read-only gate on, a read-only erofs partition gives Immutable=true with ext4.
LumoraUsrLayout lumoraUsrLayout(const pkg::versiongate::VersionGates* gates, const pkg::types::DiskLayout* layout) {
  LumoraUsrLayout out;
  const bool read_only_gate = pkg::versiongate::IsEnabled(gates, pkg::versiongate::LumoraUsrReadOnly) &&
                              layout != nullptr && layout->Usr != nullptr;
  // Past this return both layout and layout->Usr are known to be non-null, which the dereferences
  // below depend on. The erofs gate alone changes nothing, because it is read only after this
  // point.
  if (!read_only_gate) return out;
  out.Immutable = layout->Usr->Mode == pkg::types::PartitionModeReadOnly;
  if (pkg::versiongate::IsEnabled(gates, pkg::versiongate::LumoraUsrErofs) &&
      layout->Usr->Filesystem == pkg::types::PartitionFilesystemErofs) {
    out.UsrFilesystem = pkg::types::PartitionFilesystemErofs;
  }
  return out;
}

// Looks for carriage returns and line feeds and nothing else, so an empty address, meaning no pin,
// passes. The error shows the redacted address in quoted form, which keeps the message on one
// line. postConfigureSnapshotRepos does not repeat this check.
errors::Status CheckSnapshotRepoURL(const std::string& url) {
  if (url.find_first_of("\r\n") != std::string::npos)
    return errors::Fail(errors::Errorf("lumora baker: the snapshot repository URL {} holds a line break",
                                       platform::gocompat::Quote(platform::gourl::Redacted(url))));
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

// The two settings are independent: either may be empty, and with both empty the state comes back
// unchanged.
llb::State postConfigureSnapshotRepos(const std::string& snapshot_repo_url, const std::string& snapshot_update_number,
                                      const llb::State& state) {
  llb::State s = state;
  if (!snapshot_update_number.empty()) {
    s = s.Mkdir("/etc/zopk/vars", 0755, {.make_parents = true})
            .Mkfile("/etc/zopk/vars/updatenumber", 0644, snapshot_update_number);
  }
  if (!snapshot_repo_url.empty()) {
    // The second "sh" fills $0, so the address lands in $1; without it the address would become $0
    // and the script would see an empty $1. The pattern lumora-*.repo needs the hyphen and so does
    // not match lumora.repo itself, which the last sed enables in every section. The parts are
    // joined with &&, so a failed edit stops the ones after it.
    s = s.Run(llb::RunOptions{.args = {"sh", "-c", kSnapshotPinScript, "sh", snapshot_repo_url}}).Root();
  }
  return s;
}

// The list is read when the step runs, so it belongs after the last install or removal. First
// columns "bash" and "curl" turn a bare "excludepkgs" line into "excludepkgs=bash curl". Run it
// once: a second pass would match the same line start and insert the names again before the old
// "=". pipefail matters because the pipe would otherwise report the status of tr and hide a
// failing zopk.
llb::State lumoraPackageFreeze(const llb::State& state) {
  return state.Run(llb::RunOptions{.args = {"sh", "-c", kPackageFreezeScript}}).Root();
}

}  // namespace internal::docker

namespace internal::docker {

namespace {

using llb::MkfileOptions;
using llb::RootOwner;

// Makes an owned copy, since a string_view does not convert to std::string implicitly.
std::string LumoraText(std::string_view s) { return std::string(s); }

}  // namespace

// Order carries most of the meaning here: trust and repository set-up come before any zopk call,
// package changes before the units and files that depend on them, and the initramfs build after
// the package set is settled.
llb::State GetRawLumoraState(const std::string& os_image, const std::string& kubernetes_image,
                             const std::string& ca_bundle, LinuxRepository& repos, const LumoraGraphConfig& cfg) {
  const MergedPackages packages = LumoraPackageLists(cfg.UsrFilesystem, cfg.CustomPackages);
  LogCustomPackagesInfo("Lumora", cfg.CustomPackages.Present.size());
  // Kept until the mkinitrd step near the end. An erofs /usr needs the driver inside the
  // initramfs, so this condition must match the one that adds erofs-utils in LumoraPackageLists.
  std::string initramfs = "mkinitrd --no-hostonly";
  if (cfg.UsrFilesystem == pkg::types::PartitionFilesystemErofs) initramfs += " --with=erofs";

  const MkfileOptions root_file{.owner = RootOwner()};
  // The CA bundle has to be there before zopk first contacts a repository over TLS. The rpm macro
  // makes rpm treat /proc, /sys and /dev as shared paths and leave them alone, as a build
  // container usually cannot change them.
  llb::State s = llb::Image(os_image)
                     .Mkfile("/usr/local/bin/mk-setup-grub.sh", 0755, LumoraText(texts::kMkSetupGrub))
                     .Mkdir("/etc/ssl/certs", 0755, {.make_parents = true})
                     .Mkfile("/etc/pki/tls/certs/ca-bundle.crt", 0644, ca_bundle)
                     .Mkdir("/etc/rpm", 0755, {.make_parents = true})
                     .Mkfile("/etc/rpm/macros.netshared", 0644, "%_netsharedpath /proc:/sys:/dev\n");
  // Pinning comes before the custom repository is added because the pin script disables each
  // lumora-*.repo file it finds; a custom file with such a name would be switched off if it were
  // already present.
  s = postConfigureSnapshotRepos(cfg.SnapshotRepoURL, cfg.SnapshotUpdateNumber, s);
  s = repos.AddCustomRepository(s);
  // Cached metadata is dropped and fetched again only now, so the update and the later install see
  // the pinned and custom repositories.
  s = s.Run("zopk clean all").Root().Run("zopk makecache").Root().Run("zopk update -y").Root();
  // Written a second time because the update may have replaced the file with a packaged one, and
  // the install below still needs the build's bundle.
  s = s.Mkfile("/etc/pki/tls/certs/ca-bundle.crt", 0644, ca_bundle);
  // Toybox supplies small versions of commands that coreutils, grep, sed and other baseline
  // packages also provide, so it leaves before they are installed.
  s = s.Run("zopk remove -y toybox").Root();
  std::vector<std::string> install = {"zopk", "install", "-y"};
  install.insert(install.end(), packages.install.begin(), packages.install.end());
  s = s.Run(llb::RunOptions{.args = std::move(install)}).Root();
  // A missing list and an empty one both skip the step, so zopk remove is not run without names.
  // Coming after the install, it can also take out packages that arrived as dependencies.
  if (packages.remove && !packages.remove->empty()) {
    std::vector<std::string> remove = {"zopk", "remove", "-y"};
    remove.insert(remove.end(), packages.remove->begin(), packages.remove->end());
    s = s.Run(llb::RunOptions{.args = std::move(remove)}).Root();
  }
  // The sed edits touch only lines starting with lumora_cmdline and can be repeated without adding
  // anything twice. "\\11" reaches sed as group 1 followed by the digit 1. For example,
  // "lumora_cmdline=quiet apparmor=0" first becomes "lumora_cmdline=quiet apparmor=1", then gains
  // " security=apparmor" and, from the next command, " transparent_hugepage=madvise". The units
  // enabled or disabled here come from packages, hence the place after the install.
  s = s.Run("systemctl enable apparmor")
          .Root()
          .Run("sed -i -r '/^lumora_cmdline/ { s/(apparmor=)[01]/\\11/; /^.*apparmor=1/! s/(lumora_cmdline.*)/\\1 "
               "apparmor=1/; /^.*security=apparmor/! s/(lumora_cmdline.*)/\\1 security=apparmor/ }' /boot/lumora.cfg")
          .Root()
          .Run("sed -i '/^lumora_cmdline/ { /^.*transparent_hugepage=madvise/! s/^\\(lumora_cmdline.*\\)$/\\1 "
               "transparent_hugepage=madvise/ }' /boot/lumora.cfg")
          .Root()
          .Mkfile("/etc/modules-load.d/kubernetes.conf", 0644, "overlay\nbr_netfilter\nnf_flow_table\n")
          .Mkfile("/etc/sysctl.d/99-sysctl.conf", 0644, cfg.CustomSysctls)
          .Run("systemctl disable conntrackd")
          .Root()
          .Run("systemctl enable auditd")
          .Root()
          .Run("rm -rf /etc/cloud/cloud.cfg.d/99-disable-networking-config.cfg")
          .Root()
          .Mkdir("/etc/conf.d", 0755)
          .Mkdir("/etc/networkd-dispatcher", 0755);
  // These calls do not ask for parent directories, so they rely on /etc/networkd-dispatcher having
  // been made just above. The chrony hooks below go into routable.d, off.d and no-carrier.d.
  for (const char* d : {"carrier.d", "configured.d", "configuring.d", "degraded.d", "dormant.d", "no-carrier.d", "off.d",
                        "routable.d"}) {
    s = s.Mkdir(std::string("/etc/networkd-dispatcher/") + d, 0755);
  }
  // Serves only as a source for the copies below; the rest of that image does not enter the
  // result.
  const llb::State k8s = llb::Image(kubernetes_image);
  // Each unit file is put in place before the systemctl enable that names it, as enabling an
  // absent unit fails. The tuned edit deletes any profile_dirs line before appending its own,
  // leaving exactly one. chronyd is enabled and systemd-timesyncd disabled so that two services do
  // not both set the clock.
  s = s.Copy(k8s, "networkd-dispatcher-2.1/networkd-dispatcher", "/usr/bin/networkd-dispatcher")
          .Copy(k8s, "networkd-dispatcher-2.1/networkd-dispatcher.service",
                "/etc/systemd/system/networkd-dispatcher.service")
          .Copy(k8s, "networkd-dispatcher-2.1/networkd-dispatcher.conf", "/etc/conf.d/networkd-dispatcher.conf")
          .Run("systemctl enable networkd-dispatcher")
          .Root()
          // networkd-dispatcher runs only executable hooks.
          .Mkfile("/etc/networkd-dispatcher/routable.d/20-chrony", 0755, LumoraText(texts::kChronyRoutable))
          .Mkfile("/etc/networkd-dispatcher/off.d/20-chrony", 0755, LumoraText(texts::kChronyOff))
          .Mkfile("/etc/networkd-dispatcher/no-carrier.d/20-chrony", 0755, LumoraText(texts::kChronyNoCarrier))
          .Mkfile("/usr/libexec/chrony-helper", 0644, LumoraText(texts::kChronyHelper), root_file)
          .Mkfile("/etc/systemd/system/preserve-hostname-cloud-init-cfg.service", 0644,
                  LumoraText(texts::kPreserveHostnameUnit), root_file)
          .Mkfile("/usr/local/bin/preserve-hostname-cloud-init-cfg.sh", 0755, LumoraText(texts::kPreserveHostnameScript),
                  root_file)
          .Run("systemctl enable preserve-hostname-cloud-init-cfg.service")
          .Root()
          .Run("systemctl enable cloud-init cloud-init-local")
          .Root()
          .Mkfile("/etc/cloud/cloud.cfg.d/05_logging.cfg", 0644, LumoraText(texts::kCloudInitLogging), root_file)
          .Run("systemctl enable chronyd")
          .Root()
          .Run("sh -c '" + initramfs + "'")
          .Root()
          .Mkdir("/etc/systemd/system/gandreld.service.d/", 0755)
          .Mkfile("/etc/systemd/system/gandreld.service.d/afterdbus.conf", 0644, LumoraText(texts::kGandreldAfterDbus))
          .Run("sh -c 'rm -rf /etc/systemd/network/99-dhcp-en.network'")
          .Root()
          .Mkfile("/etc/systemd/scripts/ip4save", 0644, LumoraText(texts::kIp4Save))
          .Mkfile("/etc/systemd/scripts/ip6save", 0644, LumoraText(texts::kIp6Save))
          .Mkfile("/etc/locale.conf", 0755, "LANG=en_US.UTF-8\n")
          .Mkfile("/etc/modprobe.d/modprobe.conf", 0644, LumoraText(texts::kModprobeConf))
          .Mkfile("/etc/logrotate.d/rsyslog", 0755, LumoraText(texts::kLogrotateRsyslog))
          .Run("sh -c \"sed -i '/profile_dirs/d' /etc/tuned/tuned-main.conf && echo 'profile_dirs = "
               "/usr/lib/tuned,/usr/lib/tuned/profiles,/etc/tuned,/etc/tuned/profiles' >> /etc/tuned/tuned-main.conf\"")
          .Root()
          .Run("chmod -x /usr/lib/systemd/system/apparmor.service")
          .Root()
          .Run("systemctl disable systemd-timesyncd.service")
          .Root();
  return s;
}

}  // namespace internal::docker

namespace internal::docker {

// lumoraCompliance joins the entries with commas into one unquoted command-line word, so an entry
// must not contain a blank, comma or quote.
const std::vector<std::string> kLumoraBaseSkipTags = {
    "LUMR-50-000003", "LUMR-50-000005", "LUMR-50-000013", "LUMR-50-000016", "LUMR-50-000080", "LUMR-50-000182",
    "LUMR-50-00244",  "LUMR-50-000210", "LUMR-50-000222", "LUMR-50-000223", "LUMR-50-000225", "LUMR-50-000226",
    "LUMR-50-000227", "LUMR-50-000228", "LUMR-50-000229", "LUMR-50-000231", "LUMR-50-000232", "LUMR-50-000242",
    "LUMR-50-000127", "LUMR-50-000237", "LUMR-50-000067", "LUMR-50-000068", "LUMR-50-000105", "LUMR-50-000160",
    "LUMR-50-000244", "LUMR-50-000246", "reload_auditd",  "restart_sshd",   "restart_rsyslog", "restart_ntpd",
    "restart_chrony", "restart_timesyncd", "restart_resolved"};

const std::vector<std::string> kLumoraSSHSkipTags = {
    "LUMR-50-000069", "LUMR-50-000079", "LUMR-50-000188", "LUMR-50-000200", "LUMR-50-000201",
    "LUMR-50-000203", "LUMR-50-000207", "LUMR-50-000208", "LUMR-50-000211", "LUMR-50-000212",
    "LUMR-50-000213", "LUMR-50-000214", "LUMR-50-000215", "LUMR-50-000216", "LUMR-50-000217",
    "LUMR-50-000218", "LUMR-50-000219", "LUMR-50-000220", "LUMR-50-000221", "LUMR-50-000239"};

// The list of packages to add is ignored, so a package named in both lists still counts as absent.
// Related names such as "openssh-clients" do not count.
bool sshAbsent(const pkg::types::List<pkg::types::Package>&, const pkg::types::List<pkg::types::Package>& absent) {
  for (const auto& p : absent) {
    if (p.Name == "openssh" || p.Name == "openssh-server") return true;
  }
  return false;
}

// Expects a state that already holds the packages, since it enables rsyslog, reads auditd.conf and
// runs an installed playbook. The skip list depends on the custom removals, so pass the same specs
// that were used for the package install.
llb::State lumoraCompliance(const llb::State& state, const pkg::types::PackageSpecs& custom) {
  std::vector<std::string> skip = kLumoraBaseSkipTags;
  if (sshAbsent(custom.Present, custom.Absent)) skip.insert(skip.end(), kLumoraSSHSkipTags.begin(), kLumoraSSHSkipTags.end());
  std::string joined;
  // The empty test leaves out the comma before the first tag: "a" and "b" give "a,b". The base
  // list is never empty, so --skip-tags always receives a value.
  for (const auto& t : skip) joined += (joined.empty() ? "" : ",") + t;
  // The audit rules and the replacement handlers must be written before the playbook runs, because
  // it reads the handlers from that path; the cat shows them in the build output. The trailing
  // comma in "localhost," makes Ansible read it as a host list instead of an inventory file, and
  // the local connection applies the changes to the image itself. Masking ctrl-alt-del.target goes
  // further than disabling it: the unit can then not be started at all.
  return state.Run("systemctl enable rsyslog")
      .Root()
      .Run("sh -c \"AUDIT_FILE_PATH=$(grep -i '^log_file' /etc/audit/auditd.conf | awk -F'=' '{print $2}' | xargs); "
           "AUDIT_DIR=$(dirname \"$AUDIT_FILE_PATH\"); mkdir -p \"$AUDIT_DIR\" && touch \"$AUDIT_FILE_PATH\"\"")
      .Root()
      .Mkdir("/etc/audit/rules.d", 0755, {.make_parents = true})
      .Mkfile("/etc/audit/rules.d/suid.rules", 0644, LumoraText(texts::kSuidRules))
      .Mkfile("/usr/share/ansible/stig-hardening/handlers/main.yml", 0644, LumoraText(texts::kStigHandlers))
      .Run("cat /usr/share/ansible/stig-hardening/handlers/main.yml")
      .Root()
      .Run("/bin/bash -c 'LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 ansible-playbook --connection=local -i 'localhost', -u "
           "'root' /usr/share/ansible/stig-hardening/playbook.yml -v --skip-tags " +
           joined + " -e \"allow_service_restarts=false\"'")
      .Root()
      .Run("systemctl disable debug-shell")
      .Root()
      .Run("systemctl disable ctrl-alt-del.target")
      .Root()
      .Run("systemctl mask ctrl-alt-del.target")
      .Root()
      .Run("rm -rf /etc/ssl/provider_fips.cnf")
      .Root();
}

// Empty text is tested first so that a failed export is not reported as a kernel without erofs.
// Both built-in and module support pass, while "# CONFIG_EROFS_FS is not set" fails.
errors::Status verifyKernelSupportsErofs(std::string_view kernel_config) {
  if (kernel_config.empty())
    return errors::Fail(errors::New("kernel config could not be exported from the image; cannot verify CONFIG_EROFS_FS"));
  if (RE2::PartialMatch(kernel_config, ErofsKernelConfigPattern())) return {};
  return errors::Fail(errors::New(
      "CONFIG_EROFS_FS is not enabled in the shipped Lumora kernel; this repo installs a prebuilt kernel RPM and cannot "
      "patch its .config, so the upstream Lumora kernel package must enable erofs support"));
}

}  // namespace internal::docker

namespace internal::docker {

// One command serves both cases: for a mutable image the fields file is empty, so old variant
// lines are removed and nothing is added. Deleting before appending also keeps a repeated run from
// leaving duplicates. Going through a file spares the quotes in VARIANT="Immutable" from the
// shell's own quoting.
llb::State lumoraMarkVariant(const llb::State& state, bool immutable) {
  return state
      .Mkfile("/tmp/os-release-fields", 0644, immutable ? "VARIANT_ID=immutable\nVARIANT=\"Immutable\"\n" : "")
      .Run("sh -c \"sed -i -e '/^VARIANT_ID=/d' -e '/^VARIANT=/d' /usr/lib/os-release && cat /tmp/os-release-fields >> "
           "/usr/lib/os-release\"")
      .Root();
}

}  // namespace internal::docker
