/*
 * Builds the graph of container build steps that turns a RHEL base image into a machine image,
 * then hands it over to be packed as rhel-final.tar. NewRhelBaker checks the input and fills a
 * baker; GetRawState lays down packages, system files and services; SysPrep adds cleanup and
 * export steps and passes the finished graph to RunSysPrep. Subscription credentials are read from
 * the environment twice, first as a presence check and later to fill the secret store. The graph
 * itself holds only the secret ids and mount paths, which must match that store.
 */
#include "internal/docker/rhel.h"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/docker/sysctl.h"
#include "internal/docker/sysprep.h"
#include "internal/docker/texts.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace llb = platform::buildengine::llb;
namespace slog = platform::slog;

// Later steps depend on entries here: enabling auditd, chronyd and the iptables units needs audit,
// chrony and iptables-services, and the edits under /etc/cloud and /etc/tuned need cloud-init and
// tuned. If one of these goes missing from the image, the matching step fails and the build stops.
const std::vector<std::string> kRhelBaselinePackages = {
    "passwd", "pam", "sudo", "shadow-utils", "util-linux", "bash", "e2fsprogs", "xfsprogs", "systemd-pam", "systemd",
    "systemd-udev", "NetworkManager", "dnsmasq", "openssh-server", "openssh-clients", "polkit-libs", "polkit",
    "polkit-pkla-compat", "rsyslog", "glib2", "hostname", "plymouth", "open-gandrel", "device-mapper",
    "device-mapper-multipath", "lvm2", "lvm2-libs", "plymouth-scripts", "plymouth-core-libs",
    "plymouth-graphics-libs", "plymouth-plugin-label", "plymouth-plugin-two-step", "plymouth-system-theme",
    "plymouth-theme-spinner", "glibc", "glibc-common", "policycoreutils", "shim", "grub2-tools", "efibootmgr",
    "efivar-libs", "efi-filesystem", "grubby", "kernel", "kernel-core", "kernel-modules", "dracut", "python3-pip",
    "grub2-efi-x64", "grub2-efi-x64-modules", "numatop", "nmap", "audit", "ca-certificates", "conntrack-tools",
    "chrony", "curl", "jq", "socat", "sysstat", "yum-utils", "nftables", "iptables", "iptables-services",
    "python3-netifaces", "python3-requests", "open-gandrel", "cloud-init", "cloud-utils-growpart", "libseccomp",
    "wget", "perl-Digest-SHA", "tuned", "hdparm", "kernel-tools", "aide"};

// Merges without checking the names. NewRhelBaker runs CheckPackageSpecs for the baker, so code
// that calls this or GetRawRhelState directly has to check its specs first.
MergedPackages RhelPackageLists(const pkg::types::PackageSpecs& custom) {
  return MergePackages(kRhelBaselinePackages, custom.Present, custom.Absent, kRhelPackageSeparator);
}

namespace {

// The id doubles as the file name under /run/secrets, and the register command reads
// /run/secrets/rh_username and /run/secrets/rh_password literally, so ids and command must change
// together. Mode 0400 with uid 0 lets only root read the mounted file.
llb::SecretMount RhelSecret(const char* id) {
  return {.id = id, .path = std::string("/run/secrets/") + id, .uid = 0, .gid = 0, .mode = 0400, .required = true};
}

/// The environment's value of name, empty when unset.
std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  // Building a std::string from a null pointer is undefined, so the null has to be caught here.
  // Unset and empty look the same to callers, which suits the check in GetRawState.
  return v ? v : "";
}

}  // namespace

// Checks run in order: basic input, repositories, then package names. The first failure returns
// before a baker exists, so a caller gets either a filled baker that it owns or an error.
errors::Result<std::unique_ptr<LinuxBaker>> NewRhelBaker(const BasicBakerInput& input) {
  if (auto s = validateBasicBakerInput(input); !s)
    return errors::Fail(errors::Errorf("rhel baker: invalid basic baker input: {}", s.error()));
  const auto& spec = input.RepositorySpec;
  auto repos =
      NewRhelYumRepositories(spec.Repomds, spec.Debs, spec.NuGets, spec.CustomRepoLifecycle, spec.BaseRepoLifecycle);
  if (!repos) return errors::Fail(repos.error());
  // Package names end up as dnf arguments: each must stay one argument and no option.
  if (auto s = CheckPackageSpecs(input.CustomPackages); !s)
    return errors::Fail(errors::Errorf("rhel baker: {}", s.error()));

  auto baker = std::make_unique<RhelBaker>();
  baker->RepoConfigurator = std::make_shared<RhelYumRepositories>(std::move(*repos));
  // Must follow the line above: repos has been moved from by now, so the repository configs are
  // read back through RepoConfigurator.
  baker->Config = ConfigFromInput(input, baker->RepoConfigurator->RepoConfigs, kRhelBaseSysctls);
  baker->VersionGates = input.VersionGates;
  return std::unique_ptr<LinuxBaker>(std::move(baker));
}

// Run gives an execution step and Root() takes the filesystem it leaves behind, so each step
// builds on the one before. The result must be assigned back to s or chained, or the step is lost
// from the graph.
llb::State GetRawRhelState(const std::string& os_image, const std::string& ca_bundle, LinuxRepository& repos,
                           const std::string& sysctls, const pkg::types::PackageSpecs& custom) {
  const MergedPackages packages = RhelPackageLists(custom);
  LogCustomPackagesInfo("RHEL", custom.Present.size());
  const llb::MkfileOptions root_file{.owner = llb::RootOwner()};

  // The CA bundle goes in before the first dnf call so downloads can use it. The plain rm of
  // ubi.repo fails if the base image lacks that file, unlike the rm -rf before it. Single quotes
  // around the register script leave $(cat ...) to the shell inside the container, which keeps the
  // credentials out of the command text. Registration has to come before the repos can be enabled.
  llb::State s = llb::Image(os_image)
                     .Mkfile("/etc/pki/tls/certs/ca-bundle.crt", 0644, ca_bundle, root_file)
                     .AddEnv("GRUB_DISABLE_OS_PROBER", "true")
                     .Run("dnf install -y coreutils --allowerasing")
                     .Root()
                     .Run("rm -rf /etc/dnf/protected.d/systemd.conf")
                     .Root()
                     .Run("rm /etc/yum.repos.d/ubi.repo")
                     .Root()
                     .Run(llb::RunOptions{.command = "sh -c 'subscription-manager register "
                                                     "--username=\"$(cat /run/secrets/rh_username)\" "
                                                     "--password=\"$(cat /run/secrets/rh_password)\" --auto-attach'",
                                          .secrets = {RhelSecret(kRhelUsernameSecret), RhelSecret(kRhelPasswordSecret)}})
                     .Root()
                     .Run("subscription-manager repos --enable rhel-9-for-x86_64-baseos-rpms")
                     .Root()
                     .Run("subscription-manager repos --enable rhel-9-for-x86_64-appstream-rpms")
                     .Root();
  // Placed before the update so that the update, reinstall and install steps all run on the state
  // this returns. sysPrepGraph makes the matching cleanup call.
  s = repos.AddCustomRepository(s);
  s = s.Run("dnf update -y")
          .Root()
          .Run("dnf reinstall -y systemd dbus dbus-broker dbus-common dbus-glib dbus-libs dbus-tools python3-dbus "
               "xdg-dbus-proxy systemd-pam")
          .Root();
  // An argument vector rather than a command string, so each package name stays a separate
  // element.
  std::vector<std::string> install = {"dnf", "install", "-y", "--allowerasing"};
  install.insert(install.end(), packages.install.begin(), packages.install.end());
  s = s.Run(llb::RunOptions{.args = std::move(install)}).Root();
  // Covers both an unset list and an empty one, since dnf remove with no names is an error.
  // Removal follows the install, so it also reaches packages that were just pulled in as
  // dependencies.
  if (packages.remove && !packages.remove->empty()) {
    slog::Info("Removing custom packages for RHEL", "packages", fmt::format("[{}]", fmt::join(*packages.remove, " ")));
    std::vector<std::string> remove = {"dnf", "remove", "-y"};
    remove.insert(remove.end(), packages.remove->begin(), packages.remove->end());
    s = s.Run(llb::RunOptions{.args = std::move(remove)}).Root();
  }
  // Unit files and scripts are written before the systemctl enable that needs them. The tuned step
  // deletes any profile_dirs line before appending its own, leaving exactly one.
  return s.Mkfile("/etc/modules-load.d/kubernetes.conf", 0644, "overlay\nbr_netfilter\nnf_flow_table\n")
      .Mkfile("/etc/sysctl.conf", 0644, sysctls)
      .Mkfile("/etc/logrotate.d/rsyslog", 0755, std::string(texts::kLogrotateRsyslog))
      .Run("systemctl disable conntrackd")
      .Root()
      .Run("systemctl enable auditd")
      .Root()
      .Mkfile("/etc/default/grub", 0644, std::string(texts::kRhelDefaultGrub), root_file)
      .Mkfile("/etc/systemd/system/preserve-hostname-cloud-init-cfg.service", 0644,
              std::string(texts::kPreserveHostnameUnit), root_file)
      .Mkfile("/usr/local/bin/preserve-hostname-cloud-init-cfg.sh", 0755, std::string(texts::kPreserveHostnameScript),
              root_file)
      .Run("systemctl enable preserve-hostname-cloud-init-cfg.service")
      .Root()
      .Run("systemctl enable cloud-final cloud-config cloud-init cloud-init-local")
      .Root()
      .Mkfile("/etc/cloud/cloud.cfg.d/05_logging.cfg", 0644, std::string(texts::kCloudInitLogging), root_file)
      .Run("sed -i 's/ssh_pwauth: false/ssh_pwauth: true/' /etc/cloud/cloud.cfg")
      .Root()
      .Mkfile("/usr/lib/python3.9/site-packages/cloudinit/feature_overrides.py", 0644,
              std::string(texts::kCloudInitFeatureOverrides), root_file)
      .Mkfile("/etc/sysconfig/iptables", 0644, std::string(texts::kIp4Save))
      .Mkfile("/etc/sysconfig/ip6tables", 0644, std::string(texts::kIp6Save))
      .Run("systemctl enable iptables ip6tables")
      .Root()
      .Run("sh -c \"sed -i '/profile_dirs/d' /etc/tuned/tuned-main.conf && echo 'profile_dirs = "
           "/usr/lib/tuned,/usr/lib/tuned/profiles,/etc/tuned,/etc/tuned/profiles' >> /etc/tuned/tuned-main.conf\"")
      .Root()
      .Run("systemctl enable chronyd")
      .Root();
}

errors::Result<State> RhelBaker::GetRawState(const Context&) {
  // Stops early with a clear message, as the register step's secret mounts are marked required.
  // The values are only tested here; SysPrep reads them again.
  if (EnvValue("RH_USERNAME").empty() || EnvValue("RH_PASSWORD").empty())
    return errors::Fail(errors::New("RH_USERNAME or RH_PASSWORD environment variable not set"));
  slog::Info("Building Rhel Layer");
  return GetRawRhelState(Config.OSImage, Config.BuildCARoot, *RepoConfigurator, Config.CustomSysctls,
                         Config.CustomPackages);
}

// Expects the state from GetRawState, since it unregisters the subscription and cleans up the
// repositories set up there.
State RhelBaker::sysPrepGraph(const State& state) const {
  // tr turns the newlines of rpm -qa into spaces, so packages a and b give the single line
  // "exclude=a b". Later yum runs then leave the installed packages at their present versions.
  State s = state.Run("sh -c \"echo exclude=$(rpm -qa | tr '\\n' ' ') >> /etc/yum.conf\"")
                .Root()
                .Run("subscription-manager config --rhsm.manage_repos=1")
                .Root();
  s = RepoConfigurator->CleanupCustomRepository(s);
  const llb::MkfileOptions root_file{.owner = llb::RootOwner()};
  // Unregister must precede clean, because clean deletes the local identity that unregister needs.
  // The CA bundle is overwritten with Config.CARoot only after the last yum call, so package steps
  // still see the build-time bundle while the final image carries the other.
  return s.Mkfile("/tmp/export-packages.sh", 0755, std::string(texts::kExportPackagesRpm))
      .Run("/tmp/export-packages.sh")
      .Root()
      .Mkfile("/tmp/export-kernel-config.sh", 0755, std::string(texts::kExportKernelConfig))
      .Run("/tmp/export-kernel-config.sh")
      .Root()
      .Mkfile("/tmp/export-system-info.sh", 0755, std::string(texts::kExportSystemInfoRhel))
      .Run("/tmp/export-system-info.sh")
      .Root()
      .Run("subscription-manager unregister")
      .Root()
      .Run("subscription-manager clean")
      .Root()
      .Run("yum autoremove -y")
      .Root()
      .Run("yum -y clean all")
      .Root()
      .Mkfile("/etc/pki/tls/certs/ca-bundle.crt", 0644, Config.CARoot, root_file)
      .Run("ssh-keygen -A")
      .Root()
      .Run("systemctl enable dbus-broker.service")
      .Root()
      .Run("systemctl set-default multi-user.target")
      .Root()
      .Mkfile("/etc/cloud/cloud.cfg.d/99-network-uuid-cleanup.cfg", 0644, std::string(texts::kNetworkUUIDCleanup),
              root_file)
      .Run("systemctl unmask systemd-logind.service")
      .Root()
      .Run("systemctl unmask systemd-remount-fs.service")
      .Root()
      .Run("systemctl unmask getty.target")
      .Root()
      .Run("passwd -l root")
      .Root();
}

std::shared_ptr<platform::buildengine::session::SecretStore> rhelSecretStore(const std::string& username,
                                                                             const std::string& password) {
  // Keyed by the same constants that RhelSecret receives as ids, which is how a mount finds its
  // value.
  return std::make_shared<platform::buildengine::session::MapSecretStore>(
      std::map<std::string, std::string, std::less<>>{{kRhelUsernameSecret, username}, {kRhelPasswordSecret, password}});
}

errors::Status RhelBaker::SysPrep(const Context& ctx, const State& state, const std::string& output_dir) {
  slog::Info("Building rhel Sysprep layer");
  const State final_state = sysPrepGraph(state);
  // The steps added here mount no secrets, but the state still contains the register step, so the
  // store must travel with it. Both environment variables must therefore still be set at this
  // point.
  return RunSysPrep(ctx, {.state = final_state,
                          .archive_name = "rhel-final.tar",
                          .os_name = "rhel",
                          .output_dir = output_dir,
                          .local_sources = {"templates", "cache"},
                          .secrets = {rhelSecretStore(EnvValue("RH_USERNAME"), EnvValue("RH_PASSWORD"))},
                          .materialiser = nullptr});
}

}  // namespace internal::docker
