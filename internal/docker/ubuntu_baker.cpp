/*
 * Composes the build graph that turns an Ubuntu base image into a node's root file system, then
 * has it solved. NewUbuntuBaker checks the input and fills an UbuntuBaker; GetRawState starts the
 * graph, and ApplyCompliance and then SysPrep append to the state they are given. A state is a
 * value: a helper's result must be assigned back, or its steps drop out of the graph. A bad
 * release, package name or timestamp fails while composing, whereas a failing command shows up in
 * the solve. The raw state must end with the release's own steps, because SysPrepState needs
 * /bin/sh to be bash.
 */
#include "internal/docker/ubuntu_baker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/docker/apt_repositories.h"
#include "internal/docker/packages.h"
#include "internal/docker/sysctl.h"
#include "internal/docker/sysprep.h"
#include "internal/docker/texts.h"
#include "internal/docker/ubuntu_graph.h"
#include "internal/docker/ubuntu_packages.h"
#include "platform/gocompat/strconv.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace llb = platform::buildengine::llb;
namespace slog = platform::slog;

namespace {

// SysPrepState overwrites this bundle with Config.CARoot, the one the finished image keeps.
constexpr char kUbuntuCABundle[] = "/etc/ssl/certs/ca-certificates.crt";

const llb::MkfileOptions kRootOwned{.owner = llb::RootOwner()};

// The command travels as separate arguments, so no shell splits or expands it: package names and
// the sed program of forceRemoveDebPackage arrive exactly as composed.
llb::State UbuntuRun(const llb::State& state, std::vector<std::string> args) {
  return state.Run(llb::RunOptions{.args = std::move(args)}).Root();
}

// For steps that need redirection, pipes or &&. The script runs under the image's own sh, so what
// it may use depends on whether the release's last raw steps have already made that bash.
llb::State UbuntuShell(const llb::State& state, std::string script) {
  return UbuntuRun(state, {"sh", "-c", std::move(script)});
}

/// A command followed by one argument per name.
std::vector<std::string> WithNames(std::vector<std::string> command, const std::vector<std::string>& names) {
  // The command is a copy, so callers can pass a literal list. With no names the bare command
  // comes back, so the removal step has to check for an empty list itself.
  command.insert(command.end(), names.begin(), names.end());
  return command;
}

/// How Go prints a list of texts in a log line.
std::string LoggedList(const std::vector<std::string>& names) { return fmt::format("[{}]", fmt::join(names, " ")); }

std::string UbuntuText(std::string_view s) { return std::string(s); }

/// The characters a package name may hold that mean something in an extended regex.
std::string RegexQuoted(const std::string& name) {
  std::string out;
  for (char c : name) {
    // The slash is in the set because the quoted name ends up between the slashes of a sed
    // expression. For example gtk+3.0 becomes gtk\+3\.0.
    if (std::string_view(".+*?()[]{}|^$\\/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

/// Whether text can stand between the quotes of an APT setting: no quote, no backslash and no
/// control character but the tab (a line break would start a setting of its own).
bool FitsAptQuotes(std::string_view text) {
  // Read as unsigned, bytes from 0x80 up (UTF-8 text) pass; as signed char they would be negative
  // and count as control characters. Empty text passes too.
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || (c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

constexpr char kCloudInitFeatures[] = "/usr/lib/python3/dist-packages/cloudinit/features.py";
// The link made in GetRawUbuntuState spells this directory out in full, so the two have to change
// together.
constexpr char kVmServiceDir[] = "/usr/lib/corvan-vmservice";

}  // namespace

std::string dpkgStatusDependsPurge(const std::string& name) {
  // One dependency entry: the name, an architecture qualifier, a version constraint. It starts
  // after ": ", ", " or "| " and ends at ",", " |" or the end of the line.
  const std::string e = RegexQuoted(name) + "(:[a-z0-9-]+)?( *\\([^)]*\\))?";
  // The entry pattern holds two groups, so text captured after it is \3 and text captured before
  // it is \1. Order of work: alternatives after another, alternatives before another, whole
  // entries after a comma, the first entry, and last a line with nothing else. "a | ncat | b"
  // loses " | ncat |" and gets " |" back, giving "a | b"; "Depends: ncat" matches none of the
  // substitutions and is deleted. Pre-Depends: lines fail the leading address and stay.
  return fmt::format(
      "/^Depends:/ {{ s/ \\| {0}( \\||,|$)/\\3/g; s/([:,] ){0} \\| /\\1/g; s/, {0}(,|$)/\\3/g; s/^(Depends: ){0}, /\\1/; "
      "/^Depends: {0}$/d }}",
      e);
}

llb::State forceRemoveDebPackage(const llb::State& state, const std::string& name) {
  slog::Info("Force-removing package for Ubuntu", "package", name);
  // dpkg removes the package even though others need it, which leaves their Depends: lines
  // pointing at something absent.
  llb::State s = UbuntuRun(state, {"dpkg", "-r", "--force-depends", name});
  // Without this edit a later apt-get, such as the autoremove in SysPrepState, would stop on unmet
  // dependencies.
  return UbuntuRun(s, {"sed", "-i", "-E", dpkgStatusDependsPurge(name), "/var/lib/dpkg/status"});
}

llb::State GetRawUbuntu2204State(const llb::State& state) {
  // The answer has to be in the debconf database before the next step, since a noninteractive
  // reconfiguration asks nothing and takes the stored value.
  llb::State s = UbuntuShell(state, "echo \"dash dash/sh boolean false\" |  debconf-set-selections");
  s = UbuntuShell(s, "DEBIAN_FRONTEND=noninteractive dpkg-reconfigure dash");
  return s.Run("systemctl disable hv-kvp-daemon").Root();
}

llb::State GetRawUbuntu2404State(const llb::State& state) {
  // Between these two steps the image has no /bin/sh, so the second one must not go through
  // UbuntuShell.
  return state.Run("rm /bin/sh").Root().Run("ln -s /bin/bash /bin/sh").Root();
}

errors::Result<llb::State> GetRawUbuntuState(const std::string& os_image, const std::string& os_version,
                                             const std::string& build_ca_root, LinuxRepository& repos,
                                             const std::string& sysctls,
                                             const pkg::types::List<pkg::types::Package>& present,
                                             const pkg::types::List<pkg::types::Package>& absent,
                                             const std::string& snapshot_timestamp) {
  // An unsupported release is refused here, ahead of the package checks, so it is the error
  // reported when both are wrong.
  auto lists = initUbuntuPackages(os_version);
  if (!lists) return errors::Fail(lists.error());
  // Every name and version reaches apt-get as an argument of its own.
  if (auto s = CheckPackageSpecs({.Present = present, .Absent = absent}); !s) return errors::Fail(s.error());
  MergedPackages packages = MergePackages(lists->baseline, present, absent, kUbuntuPackageSeparator);
  LogCustomPackagesInfo("Ubuntu", present.size());
  // Custom removals come first and the release's own are added behind them; when the merge yields
  // no removals the list starts empty.
  std::vector<std::string> remove = packages.remove.value_or(std::vector<std::string>{});
  remove.insert(remove.end(), lists->remove.begin(), lists->remove.end());

  llb::State s = GetRawPreProcessState(os_image, os_version, build_ca_root, repos, snapshot_timestamp);
  s = UbuntuRun(s, WithNames({"apt-get", "install", "-y"}, packages.install));
  // Runs after the install so that libraries the packages brought are covered as well. It changes
  // the group alone, and -type f leaves symbolic links out.
  s = s.Run("find /lib /lib64 /usr/lib /usr/lib64 -type f -name \"*.so*\" ! -group root -exec chown :root {} +").Root();
  // With nothing to remove the step is left out of the graph altogether.
  if (!remove.empty()) {
    slog::Info("Removing custom packages for Ubuntu", "packages", LoggedList(remove));
    s = UbuntuRun(s, WithNames({"apt-get", "remove", "-y"}, remove));
  }
  // Kept until apt-get has finished its removal, because each pass leaves the package database in
  // a state that only the status edit makes consistent again.
  for (const auto& name : lists->force_remove) s = forceRemoveDebPackage(s, name);

  // Units and scripts are written before the systemctl enable that refers to them. The fstab edit
  // puts one # before swap lines and, thanks to the optional # in its pattern, leaves an already
  // commented line with a single one. The ds-identify.cfg written here serves the bake and is
  // deleted again in SysPrepState.
  s = s.Mkfile("/etc/modules-load.d/kubernetes.conf", 0644, "overlay\nbr_netfilter\nnf_flow_table\n")
          .Mkfile("/etc/sysctl.conf", 0644, sysctls)
          .Run("sed -ri '/\\sswap\\s/s/^#?/#/' /etc/fstab")
          .Root()
          .Run("systemctl enable auditd")
          .Root()
          .Mkfile("/etc/networkd-dispatcher/routable.d/20-chrony", 0755, UbuntuText(texts::kChronyRoutable))
          .Mkfile("/etc/networkd-dispatcher/off.d/20-chrony", 0755, UbuntuText(texts::kChronyOff))
          .Mkfile("/etc/networkd-dispatcher/no-carrier.d/20-chrony", 0755, UbuntuText(texts::kChronyNoCarrier))
          .Run("systemctl enable networkd-dispatcher")
          .Root()
          .Mkfile("/etc/cloud/ds-identify.cfg", 0644, "datasource: Corvan\n")
          .Mkfile("/etc/systemd/system/preserve-hostname-cloud-init-cfg.service", 0644,
                  UbuntuText(texts::kPreserveHostnameUnit), kRootOwned)
          .Mkfile("/usr/local/bin/preserve-hostname-cloud-init-cfg.sh", 0755,
                  UbuntuText(texts::kPreserveHostnameScript), kRootOwned)
          .Run("systemctl enable preserve-hostname-cloud-init-cfg.service")
          .Root()
          .Run("systemctl enable cloud-init cloud-init-local")
          .Root()
          .Mkfile("/etc/cloud/cloud.cfg.d/05_logging.cfg", 0644, UbuntuText(texts::kCloudInitLogging), kRootOwned)
          .Mkfile("/usr/lib/python3/dist-packages/cloudinit/feature_overrides.py", 0644,
                  UbuntuText(texts::kFeatureOverrides), kRootOwned);
  // Appended at the end of the module, so this assignment runs after any earlier one of the same
  // name. The line breaks sit inside the single quotes, so one echo writes the three lines.
  s = UbuntuShell(s, fmt::format("echo '# BEGIN MANAGED BLOCK (by image-baker)\nERROR_ON_USER_DATA_FAILURE = False\n"
                                 "# END MANAGED BLOCK (by image-baker)' >> {}",
                                 kCloudInitFeatures));
  s = s.Run("rm -f /etc/default/grub.d/40-force-partuuid.cfg").Root();
  s = s.Run("rm -f /etc/ssh/sshd_config.d/60-cloudimg-settings.conf").Root();
  // Rewrites each line that sets X11Forwarding, commented or not, and appends one when there is
  // none; sed alone would silently do nothing on a file without the setting.
  s = UbuntuShell(s,
                  "if grep -q '^[[:space:]]*#*[[:space:]]*X11Forwarding' /etc/ssh/sshd_config; then "
                  "sed -i 's/^[[:space:]]*#*[[:space:]]*X11Forwarding.*/X11Forwarding no/' /etc/ssh/sshd_config; "
                  "else echo 'X11Forwarding no' >> /etc/ssh/sshd_config; fi");
  // When images cannot be created, the fallback refreshes the existing ones; the step fails if
  // both commands do.
  s = UbuntuShell(s, "update-initramfs -c -k all || update-initramfs -u -k all");
  s = UbuntuShell(s, "echo 'disable_corvan_customization: true' >> /etc/cloud/cloud.cfg");
  const std::string vm = kVmServiceDir;
  s = s.Mkdir(vm, 0755)
          .Mkfile(vm + "/disable-cloud-init-networking", 0755, UbuntuText(texts::kDisableCloudInitNetworking))
          .Mkfile(vm + "/disable-cloud-init-networking.service", 0755,
                  UbuntuText(texts::kDisableCloudInitNetworkingUnit))
          .Mkfile(vm + "/defer-cloud-init-generator", 0755, UbuntuText(texts::kDeferCloudInitGenerator))
          .Mkdir("/etc/systemd/system-generators", 0755);
  // Needs the generator directory made just above. Unlike the links below it has no -f, so the
  // step fails if the name is already taken.
  s = UbuntuShell(s, "ln -s /usr/lib/corvan-vmservice/defer-cloud-init-generator "
                     "/etc/systemd/system-generators/corvan-vmservice-defer-cloud-init-generator");
  // D-Bus then follows /etc/machine-id and keeps no identity of its own.
  s = UbuntuShell(s, "ln -sf /etc/machine-id /var/lib/dbus/machine-id");
  // Drops cloud-init's records of the bake, so that the first boot of a machine counts as a new
  // instance.
  s = UbuntuShell(s, "cloud-init clean --seed --logs");
  s = UbuntuShell(s, "ln -sf /usr/bin/grub-editenv /usr/bin/grub2-editenv");
  s = UbuntuShell(s, "ln -sf /boot/grub/grub.cfg /etc/grub2.cfg");
  // The variable in the GRUB fragment is written unexpanded and resolved when the fragments are
  // read in name order: 98 extends what 50-cloudimg-settings.cfg set, and 99-tuned.cfg follows it.
  s = s.Mkfile("/etc/iptables/rules.v4", 0644, UbuntuText(texts::kIp4Save))
          .Mkfile("/etc/iptables/rules.v6", 0644, UbuntuText(texts::kIp6Save))
          .Mkfile("/etc/default/grub.d/98-apparmor.cfg", 0644,
                  "GRUB_CMDLINE_LINUX_DEFAULT=\"$GRUB_CMDLINE_LINUX_DEFAULT security=apparmor\"\n")
          .Mkfile("/etc/logrotate.d/rsyslog", 0755, UbuntuText(texts::kLogrotateRsyslogUbuntu));
  // Has to stay last: from here on /bin/sh is bash.
  if (os_version == kUbuntu2204) return GetRawUbuntu2204State(s);
  if (os_version == kUbuntu2404) return GetRawUbuntu2404State(s);
  // Reached if initUbuntuPackages accepts a release that has no closing steps here; a new release
  // needs both.
  return errors::Fail(errors::Errorf("invalid ubuntu version: {}", os_version));
}

// Validates in the order input, timestamp, repositories, and stops at the first failure with the
// stage named in the message. The shared pointers of the input are handed on, so baker and caller
// refer to the same objects.
errors::Result<std::unique_ptr<LinuxBaker>> NewUbuntuBaker(const Context& ctx, const BasicBakerInput& input,
                                                           const std::string& snapshot_timestamp) {
  slog::Info("Creating new Ubuntu baker", "osVersion", input.OSVersion);
  if (auto s = validateBasicBakerInput(input); !s)
    return errors::Fail(errors::Errorf("ubuntu baker: invalid basic baker input: {}", s.error()));
  // The timestamp ends up in a line such as APT::Snapshot "20240102T030405Z"; and is refused, not
  // escaped, if it could end that value early. The empty text passes and means no pin.
  if (!FitsAptQuotes(snapshot_timestamp))
    return errors::Fail(errors::Errorf("ubuntu baker: invalid snapshot timestamp {}: it holds a quote, a backslash or a "
                                       "control character",
                                       platform::gocompat::Quote(snapshot_timestamp)));
  const auto& spec = input.RepositorySpec;
  auto repos = NewAptRepositories(ctx, spec.Repomds, spec.Debs, spec.NuGets, spec.CustomRepoLifecycle,
                                  spec.BaseRepoLifecycle);
  if (!repos) return errors::Fail(errors::Errorf("ubuntu baker: configure apt repositories: {}", repos.error()));
  // Merged once here, so Config.CustomSysctls already holds the base settings together with the
  // custom ones.
  std::string sysctls = MergeSysctls(kUbuntuBaseSysctls, input.Sysctls);
  slog::Info("Creating UbuntuBaker instance", "snapshotTimestamp", snapshot_timestamp);

  auto baker = std::make_unique<UbuntuBaker>();
  // PackageRepoSrcConfig is taken from the same repositories that become RepoConfigurator;
  // replacing one later means replacing the other.
  baker->Config = LinuxBakerConfig{
      .OSName = input.OSName,
      .OSVersion = input.OSVersion,
      .OSImage = input.OSImage,
      .KubernetesDistributionImage = input.KubernetesDistributionImage,
      .CARoot = input.CARoot,
      .BuildCARoot = input.BuildCARoot,
      .PackageRepoSrcConfig = (*repos)->RepoConfigs,
      .CustomSysctls = std::move(sysctls),
      .CustomPackages = input.CustomPackages,
  };
  // Stored as given, surrounding blanks included.
  baker->SnapshotTimestamp = snapshot_timestamp;
  baker->RepoConfigurator = *repos;
  baker->VersionGates = input.VersionGates;
  baker->FeatureFlags = input.FeatureFlags;
  baker->RootlessGRUB = input.RootlessGRUB;
  baker->Partitions = input.Partitions;
  baker->PartitionsDir = input.PartitionsDir;
  baker->Rootfs = input.Rootfs;
  return std::unique_ptr<LinuxBaker>(std::move(baker));
}

// Passes the stored configuration to GetRawUbuntuState. RepoConfigurator is dereferenced, so it
// must be set, as NewUbuntuBaker does.
errors::Result<State> UbuntuBaker::GetRawState(const Context&) {
  slog::Info("Building Ubuntu Layer");
  if (auto lists = initUbuntuPackages(Config.OSVersion); !lists) return errors::Fail(lists.error());
  return GetRawUbuntuState(Config.OSImage, Config.OSVersion, Config.BuildCARoot, *RepoConfigurator,
                           Config.CustomSysctls, Config.CustomPackages.Present, Config.CustomPackages.Absent,
                           SnapshotTimestamp);
}

State UbuntuBaker::ApplyCompliance(const State& state) {
  // Each pattern spans its whole line, so a commented-out setting becomes an active one; a file
  // that lacks the setting is left unchanged. In DISASTIG.conf the install line makes modprobe run
  // /bin/false in place of loading the module, and blacklist stops loading by alias.
  llb::State s =
      state
          .Run("sed -ri 's/.*Unattended-Upgrade::Remove-Unused-Kernel-Packages.*/Unattended-Upgrade::Remove-Unused-"
               "Kernel-Packages \"true\";/' /etc/apt/apt.conf.d/50unattended-upgrades")
          .Root()
          .Run("sed -ri 's/.*Unattended-Upgrade::Remove-Unused-Dependencies.*/Unattended-Upgrade::Remove-Unused-"
               "Dependencies \"true\";/' /etc/apt/apt.conf.d/50unattended-upgrades")
          .Root()
          .Mkfile("/etc/modprobe.d/DISASTIG.conf", 0644, "install usb-storage /bin/false\nblacklist usb-storage")
          .Mkfile("/etc/systemd/system/fips-offline-install.service", 0644, UbuntuText(texts::kFipsOfflineInstallUnit),
                  kRootOwned);
  // Whether the bundle exists is known only inside the image while solving, so the unit is written
  // unconditionally above and taken out again here.
  return UbuntuShell(s, "if [ ! -f /usr/lib/fips-offline-bundle/install.sh ]; then rm -f "
                        "/etc/systemd/system/fips-offline-install.service; fi");
}

errors::Result<std::vector<std::string>> ubuntuOfflinePackages(const std::string& os_version) {
  std::vector<std::string> packages = {"libelf-dev", "libglvnd-dev", "pkg-config"};
  if (os_version == kUbuntu2204) {
    packages.insert(packages.end(), {"linux-headers-generic", "linux-image-generic"});
  } else if (os_version == kUbuntu2404) {
    // Headers and image are both from the hwe-24.04 series; mixing series would give headers that
    // do not fit the kernel.
    packages.insert(packages.end(), {"linux-headers-generic-hwe-24.04", "linux-image-generic-hwe-24.04"});
  } else {
    return errors::Fail(errors::Errorf("unsupported ubuntu version: {}", os_version));
  }
  return packages;
}

errors::Result<State> buildSysPrepOfflineRepoState(const pkg::types::FeatureFlags* flags, const std::string& os_version,
                                                   const State& state) {
  // The flag is looked at before the release, so an unsupported release passes through unharmed
  // while the flag is off.
  if (!pkg::types::IsEnabled(flags, pkg::types::FFUbuntuOfflinePackageRepo)) return state;
  auto packages = ubuntuOfflinePackages(os_version);
  if (!packages) return errors::Fail(packages.error());
  return GetOfflinePackageRepoState(*packages, state);
}

State GetOfflinePackageRepoState(const std::vector<std::string>& packages, const State& state) {
  if (packages.empty()) return state;
  slog::Info("Downloading packages into local offline APT repo", "packages", LoggedList(packages));
  // apt downloads into a partial directory below its archive directory, which therefore has to
  // exist beforehand.
  llb::State s = state.Run("mkdir -p /tmp/local-packages/partial /tmp/empty-dpkg").Root();
  s = s.Run("touch /tmp/empty-dpkg/status").Root();
  // Resolved against an empty package database: every dependency a bare system lacks comes too.
  s = UbuntuRun(s, WithNames({"apt-get", "-y", "install", "--download-only", "--no-install-recommends", "-o",
                              "Dir::State::status=/tmp/empty-dpkg/status", "-o", "Dir::State::lists=/var/lib/apt/lists/",
                              "-o", "Dir::Cache::archives=/tmp/local-packages"},
                             packages));
  // The depth limit keeps unfinished downloads under partial out of the repository.
  s = UbuntuShell(s, "mkdir -p /opt/local-packages && find /tmp/local-packages -maxdepth 1 -name \"*.deb\" -exec cp {} "
                     "/opt/local-packages/ \\;");
  // Indexing from inside the directory keeps the file paths relative to it, matching the "Suites:
  // ./" entry below. gzip -k leaves the plain index beside the compressed one.
  s = UbuntuShell(s, "cd /opt/local-packages && apt-ftparchive packages . > Packages && gzip -k Packages");
  // The repository has no signed Release file, and apt refuses such a source unless its entry says
  // otherwise.
  s = s.Mkfile("/etc/apt/sources.list.d/local-offline.sources", 0644,
               "Types: deb\nURIs: file:///opt/local-packages\nSuites: ./\nTrusted: yes\n");
  return s.Run("apt-get clean").Root();
}

errors::Result<State> UbuntuBaker::SysPrepState(const State& state) const {
  // Needs bash as sh, since dash on these releases has no pipefail; without that option a failing
  // dpkg-query would go unnoticed behind xargs. The single quotes keep the shell from expanding
  // ${binary:Package}, which dpkg-query fills in.
  llb::State s = UbuntuShell(state, "set -o pipefail && dpkg-query -f '${binary:Package}\\n' -W | xargs apt-mark hold");
  s = s.Run("apt-get clean").Root();
  // Must come before the package lists are deleted, because the download resolves its packages
  // from /var/lib/apt/lists.
  auto offline = buildSysPrepOfflineRepoState(FeatureFlags.get(), Config.OSVersion, s);
  if (!offline) return errors::Fail(offline.error());
  s = offline->Run("apt-get -y autoremove").Root();
  s = UbuntuShell(s, "rm -rf /var/lib/apt/lists");
  s = s.Mkdir("/var/lib/apt/lists", 0755);
  s = s.Run("systemctl disable apt-daily.timer apt-daily-upgrade.timer").Root();
  // Persistent interface names would tie the image to the network card of the machine that built
  // it.
  s = UbuntuShell(s, "rm -rf /etc/udev/rules.d/70-persistent-net.rules");
  s = UbuntuShell(s, "rm -f /etc/update-motd.d/60-unminimize");
  s = s.Mkfile("/etc/default/grub.d/50-cloudimg-settings.cfg", 0644, UbuntuText(texts::kGrubCloudImgSettings), kRootOwned)
          .Mkfile("/etc/default/grub.d/99-tuned.cfg", 0644, UbuntuText(texts::kGrubTuned), kRootOwned);
  // Old lines are deleted first, so repeated settings collapse into the one appended here.
  s = UbuntuShell(s,
                  "sed -i '/profile_dirs/d' /etc/tuned/tuned-main.conf && echo 'profile_dirs = "
                  "/usr/lib/tuned,/usr/lib/tuned/profiles,/etc/tuned,/etc/tuned/profiles' >> /etc/tuned/tuned-main.conf");
  s = UbuntuShell(s,
                  "rm -rf /etc/cloud/cloud.cfg.d/subiquity-disable-cloudinit-networking.cfg "
                  "/etc/cloud/cloud.cfg.d/99-installer.cfg /etc/cloud/cloud.cfg.d/curtin-preserve-sources.cfg "
                  "/etc/cloud/ds-identify.cfg /etc/cloud/cloud.cfg.d/90-installer-network.cfg");
  s = s.Run("systemctl enable fstrim.service").Root().Run("systemctl enable ssh").Root();
  // Placed after the package download, so the final bundle replaces whatever the earlier steps ran
  // with.
  s = s.Mkfile(kUbuntuCABundle, 0644, Config.CARoot, kRootOwned);
  s = s.Run("passwd -l root").Root();
  struct Script {
    const char* path;
    std::string_view text;
  };
  // The scripts leave their results under /tmp of this state, where the final solve picks them up.
  std::vector<Script> scripts = {{"/tmp/export-packages.sh", texts::kExportPackagesDeb},
                                 {"/tmp/export-kernel-config.sh", texts::kExportKernelConfig},
                                 {"/tmp/export-system-info.sh", texts::kExportSystemInfoDeb}};
  if (pkg::types::IsEnabled(FeatureFlags.get(), pkg::types::FFUbuntuOfflinePackageRepo))
    scripts.push_back({"/tmp/export-offline-packages.sh", texts::kExportOfflinePackages});
  // Every script is written and then run before the next is added, so a later one can build on an
  // earlier one's result.
  for (const auto& script : scripts) s = UbuntuRun(s.Mkfile(script.path, 0755, UbuntuText(script.text)), {script.path});
  // Follows the offline download, which still needs the repositories of the bake.
  s = RepoConfigurator->CleanupCustomRepository(s);
  // Comes last because the boot configuration is generated from the GRUB fragments written by the
  // steps before it.
  if (RootlessGRUB) s = renderUbuntuRootlessGRUB(s, *RootlessGRUB);
  return s;
}

errors::Status UbuntuBaker::SysPrep(const Context& ctx, const State& state, const std::string& output_dir) {
  slog::Info("Building Ubuntu Sysprep layer");
  auto prepared = SysPrepState(state);
  if (!prepared) return errors::Fail(prepared.error());
  // The artefacts are written by this solve before the partitions are attempted, so a partition
  // failure returns an error but leaves them in output_dir.
  if (auto s = RunSysPrep(ctx, FinalSolveRequest{.state = *prepared,
                                                 .archive_name = "ubuntu-final.tar",
                                                 .os_name = "ubuntu",
                                                 .output_dir = output_dir,
                                                 .local_sources = {"cache"},
                                                 .materialiser = Rootfs});
      !s)
    return s;
  return exportInGraphPartitions(ctx, Partitions.get(), PartitionsDir, *prepared);
}

}  // namespace internal::docker
