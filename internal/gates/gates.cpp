#include "internal/gates/gates.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "internal/buildkit/buildkit.h"
#include "internal/buildkit/rootless.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/slog/logger.h"

namespace internal::gates {

namespace errors = platform::errors;
namespace gocompat = platform::gocompat;
using errors::Result;
using errors::Status;

const errors::Error ErrLocalK8sImagePathUnset = errors::New(
    "gates/local_k8s_image: BAKER_FF_LOCAL_K8S_IMAGE_PATH is enabled but BAKER_LOCAL_K8S_IMAGE_PATH is unset or empty");

namespace {

constexpr char kMaxUserNamespaces[] = "/proc/sys/user/max_user_namespaces";
constexpr char kAppArmorRestrict[] = "/proc/sys/kernel/apparmor_restrict_unprivileged_userns";
constexpr char kUsernsClone[] = "/proc/sys/kernel/unprivileged_userns_clone";
constexpr char kSubuid[] = "/etc/subuid";
constexpr char kSubgid[] = "/etc/subgid";
constexpr char kOSRelease[] = "/proc/sys/kernel/osrelease";
constexpr char kDevFuse[] = "/dev/fuse";
constexpr char kMountInfo[] = "/proc/self/mountinfo";
constexpr char kWriteProbe[] = ".qkrctl-write-probe";
// Longest /etc/subuid or /etc/subgid read.
constexpr std::size_t kMaxIDMapFileBytes = 16u << 20;

constexpr int kOverlayMajor = 5;
constexpr int kOverlayMinor = 11;

constexpr char kUserNamespacesRemedy[] =
    "host denies unprivileged user namespaces; ask the build-host owner to set sysctl user.max_user_namespaces to a "
    "positive integer (e.g. 63359)";

std::string Trim(std::string_view s) { return std::string(gocompat::TrimSpace(s)); }

Result<int64_t> Atoi(const std::string& s) { return gocompat::ParseInt(s, 10, 64); }

/// Gates 2 to 5 do not apply inside a user namespace or to real root.
std::optional<GateResult> NotApplicable(const std::string& name, const Host& host) {
  if (host.in_user_namespace) return GateResult{name, GateStatus::Pass, "already in a user namespace", ""};
  if (host.euid == 0)
    return GateResult{name, GateStatus::Pass,
                      "running as real root (euid 0); EnsureRootless skips unshare -r, gate not applicable", ""};
  return std::nullopt;
}

GateResult RunningInUserNSGate(const Host& host) {
  return {"running-in-userns", GateStatus::Pass,
          fmt::format("RunningInUserNS={} (informational)", host.in_user_namespace), ""};
}

GateResult UserNamespacesGate(const Host& host) {
  const std::string name = "user-namespaces";
  if (auto r = NotApplicable(name, host)) return *r;
  auto data = pkg::file::ReadFile(host.Path(kMaxUserNamespaces));
  if (!data)
    return {name, GateStatus::Fail, fmt::format("cannot read {}: {}", kMaxUserNamespaces, data.error()),
            "ensure the kernel supports user namespaces (CONFIG_USER_NS=y) and /proc/sys/user/max_user_namespaces is "
            "readable"};
  std::string value = Trim(*data);
  auto n = Atoi(value);
  if (!n)
    return {name, GateStatus::Fail,
            fmt::format("{} has unparseable value {}", kMaxUserNamespaces, gocompat::Quote(value)),
            "ask the build-host owner to set sysctl user.max_user_namespaces to a positive integer (e.g. 63359)"};
  std::string detail = fmt::format("user.max_user_namespaces={}", *n);
  if (*n > 0) return {name, GateStatus::Pass, detail, ""};
  return {name, GateStatus::Fail, detail, kUserNamespacesRemedy};
}

GateResult SysctlGate(const std::string& name, const std::string& path, const std::string& want,
                      const std::string& remediation, const Host& host) {
  if (auto r = NotApplicable(name, host)) return *r;
  return unshareOnlySysctlGate(name, path, want, remediation, host);
}

GateResult SubordinateIDsGate(const Host& host) {
  const std::string name = "subuid-subgid";
  if (auto r = NotApplicable(name, host)) return *r;
  if (!host.user)
    return {name, GateStatus::Fail, fmt::format("cannot determine current user: {}", host.user.error()),
            "the invoking user cannot be looked up on this host; fix the host's user database (/etc/passwd or the "
            "configured name service) so that the current user resolves"};
  const std::string& user = *host.user;
  for (const char* path : {kSubuid, kSubgid}) {
    auto found = subordinateRangePresent(host.Path(path), user);
    if (!found)
      return {name, GateStatus::Fail, fmt::format("cannot read {}: {}", platform::gocompat::QuoteIfUnprintable(path), found.error()),
              fmt::format("ensure {} exists and is readable", platform::gocompat::QuoteIfUnprintable(path))};
    if (!*found)
      return {name, GateStatus::Fail,
              fmt::format("no subordinate ID range for {} in {}", gocompat::Quote(user), platform::gocompat::QuoteIfUnprintable(path)),
              "run: sudo usermod --add-subuids 100000-165535 --add-subgids 100000-165535 " + user};
  }
  return {name, GateStatus::Pass, fmt::format("subordinate UID/GID range present for {}", gocompat::Quote(user)), ""};
}

struct Kernel {
  int major = 0, minor = 0;
};

Result<Kernel> KernelVersion(const Host& host) {
  auto data = pkg::file::ReadFile(host.Path(kOSRelease));
  if (!data) return errors::Fail(errors::Errorf("read kernel osrelease: {}", data.error()));
  std::string release = Trim(*data);
  std::vector<std::string> parts;
  for (size_t i = 0; parts.size() < 2;) {
    size_t dot = release.find('.', i);
    if (dot == std::string::npos) {
      parts.push_back(release.substr(i));
      break;
    }
    parts.push_back(release.substr(i, dot - i));
    i = dot + 1;
  }
  if (parts.size() < 2) return errors::Fail(errors::Errorf("unexpected kernel release {}", gocompat::Quote(release)));
  auto major = Atoi(parts[0]);
  if (!major) return errors::Fail(errors::Errorf("kernel major {}: {}", gocompat::Quote(parts[0]), major.error()));
  auto minor = Atoi(parts[1]);
  if (!minor) return errors::Fail(errors::Errorf("kernel minor {}: {}", gocompat::Quote(parts[1]), minor.error()));
  return Kernel{static_cast<int>(*major), static_cast<int>(*minor)};
}

GateResult SnapshotterGate(const Host& host) {
  const std::string name = "snapshotter";
  auto kernel = KernelVersion(host);
  if (!kernel) platform::slog::Warn("cannot determine kernel version for snapshotter prediction", "error", kernel.error());
  struct stat st;
  bool dev_fuse = stat(host.Path(kDevFuse).c_str(), &st) == 0;
  Kernel k = kernel.value_or(Kernel{});
  std::string sn = buildkit::PredictSnapshotter(k.major, k.minor, kernel.has_value(), std::nullopt, std::nullopt, dev_fuse);
  std::string kernel_text = kernel ? fmt::format("kernel {}.{}", k.major, k.minor) : "kernel version unknown";
  if (sn == buildkit::kSnapshotterOverlay)
    return {name, GateStatus::Pass,
            fmt::format("overlayfs (kernel {}.{} >= {}.{})", k.major, k.minor, kOverlayMajor, kOverlayMinor), ""};
  if (sn == buildkit::kSnapshotterFuseOverlay)
    return {name, GateStatus::Warn,
            fmt::format("fuse-overlayfs (/dev/fuse present; {}, overlayfs needs >= {}.{})", kernel_text, kOverlayMajor,
                        kOverlayMinor),
            "for best performance run on kernel >= 5.11 so the overlayfs snapshotter is used"};
  return {name, GateStatus::Warn, fmt::format("native ({}, no /dev/fuse) — correct but slow", kernel_text),
          "install fuse-overlayfs and ensure /dev/fuse exists, or use kernel >= 5.11, to avoid copy-based layering"};
}

Status WriteProbe(const std::string& path) {
  return pkg::file::WriteFile(path, "ok", platform::fileio::FileMode::Exactly(0600));
}

GateResult StateDirGate(const std::string& state_dir, const Host& host) {
  const std::string name = "state-dir";
  if (auto st = pkg::file::MkdirAll(state_dir, 0700); !st)
    return {name, GateStatus::Fail, fmt::format("cannot create {}: {}", state_dir, st.error()),
            "choose a writable BuildKit state dir (set XDG_DATA_HOME) or fix permissions on the path"};
  std::string probe = pkg::file::Join(state_dir, kWriteProbe);
  if (auto st = WriteProbe(probe); !st)
    return {name, GateStatus::Fail, fmt::format("{} is not writable: {}", state_dir, st.error()),
            "ensure the BuildKit state dir is writable and not mounted read-only"};
  unlink(probe.c_str());
  if (auto opts = mountOptionsFor(state_dir, host.Path(kMountInfo))) {
    std::vector<std::string> items;
    for (size_t i = 0; i <= opts->size();) {
      size_t comma = opts->find(',', i);
      if (comma == std::string::npos) comma = opts->size();
      items.push_back(opts->substr(i, comma - i));
      i = comma + 1;
    }
    std::string present;
    for (const char* flag : {"ro", "nosuid", "nodev"}) {
      for (const auto& item : items) {
        if (item != flag) continue;
        present += (present.empty() ? "" : ",") + item;
        break;
      }
    }
    if (!present.empty())
      return {name, GateStatus::Fail, fmt::format("{} mounted with {}", state_dir, present),
              "relocate the BuildKit state dir to a mount without ro/nosuid/nodev (set XDG_DATA_HOME)"};
  }
  return {name, GateStatus::Pass, state_dir + " writable, no ro/nosuid/nodev", ""};
}

Result<std::string> LookupUserName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return std::string(pw.pw_name);
  // As the system library's own fall-back: a user the database does not know, named by the
  // environment of its login.
  const char* user = std::getenv("USER");
  const char* home = std::getenv("HOME");
  if (user && *user && home && *home) return std::string(user);
  return errors::Fail(errors::Errorf("user: unknown userid {}", uid));
}

}  // namespace

std::string String(GateStatus s) {
  switch (s) {
    case GateStatus::Pass:
      return "PASS";
    case GateStatus::Warn:
      return "WARN";
    case GateStatus::Fail:
      return "FAIL";
  }
  return "INVALID";
}

Host Host::Live() {
  Host h;
  h.in_user_namespace = buildkit::RunningInUserNS();
  h.euid = geteuid();
  h.user = LookupUserName(getuid());
  return h;
}

std::string Host::Path(const std::string& host_path) const {
  if (root.empty() || root == "/") return host_path;
  return pkg::file::Join(root, host_path);
}

std::string RootlessDecision::String() const {
  if (!enabled_) return "rootless-buildkit: disabled";
  return "rootless-buildkit: enabled, state-dir=" + state_dir_;
}

Status RootlessDecision::Preflight() const { return Preflight(Host::Live()); }

Status RootlessDecision::Preflight(const Host& host) const {
  if (!enabled_) return {};
  return rootlessPreflight(state_dir_, host);
}

RootlessDecision ResolveRootless(const pkg::types::FeatureFlags* flags) {
  std::shared_ptr<pkg::types::FeatureFlags> loaded;
  if (!flags) {
    loaded = pkg::types::NewFeatureFlags();
    flags = loaded.get();
  }
  if (pkg::types::IsEnabled(flags, pkg::types::FFRootlessBuildkit))
    return RootlessDecision(true, buildkit::DefaultStateDir());
  return RootlessDecision();
}

bool AnyFailed(const std::vector<GateResult>& results) { return FirstFailure(results).has_value(); }

std::optional<GateResult> FirstFailure(const std::vector<GateResult>& results) {
  for (const auto& r : results)
    if (r.Status == GateStatus::Fail) return r;
  return std::nullopt;
}

std::string Report(const std::string& title, const std::vector<GateResult>& results) {
  size_t width = 0;
  for (const auto& r : results) width = std::max(width, r.Name.size());
  std::string out = title + "\n" + std::string(title.size(), '=') + "\n";
  for (const auto& r : results) {
    out += fmt::format("[{}] {:<{}}  {}\n", String(r.Status), r.Name, width, r.Detail);
    if (!r.Remediation.empty()) out += fmt::format("       {:<{}}  -> {}\n", "", width, r.Remediation);
  }
  return out;
}

std::vector<GateResult> rootlessPreconditions(const std::string& state_dir, const Host& host) {
  if (state_dir.empty())
    return {{"state-dir", GateStatus::Fail, "no BuildKit state dir was provided to the gates",
             "this is a baker bug — the state dir must be resolved once by the caller"}};
  return {
      RunningInUserNSGate(host),
      UserNamespacesGate(host),
      SysctlGate("apparmor-userns", kAppArmorRestrict, "0",
                 "Ubuntu AppArmor restricts unprivileged user namespaces; ask the host owner to set sysctl "
                 "kernel.apparmor_restrict_unprivileged_userns=0",
                 host),
      SysctlGate("unprivileged-userns-clone", kUsernsClone, "1",
                 "Debian restricts unprivileged user namespaces; ask the host owner to set sysctl "
                 "kernel.unprivileged_userns_clone=1",
                 host),
      SubordinateIDsGate(host),
      SnapshotterGate(host),
      StateDirGate(state_dir, host),
  };
}

Status rootlessPreflight(const std::string& state_dir, const Host& host) {
  auto results = rootlessPreconditions(state_dir, host);
  platform::slog::Debug(Report("Rootless BuildKit readiness", results));
  auto failed = FirstFailure(results);
  if (!failed) return {};
  return errors::Fail(
      errors::Errorf("rootless BuildKit preflight [{}]: {} — {}", failed->Name, failed->Detail, failed->Remediation));
}

GateResult unshareOnlySysctlGate(const std::string& name, const std::string& path, const std::string& want,
                                 const std::string& remediation, const Host& host) {
  auto data = pkg::file::ReadFile(host.Path(path));
  if (!data) {
    if (pkg::file::IsNotExist(data.error())) return {name, GateStatus::Pass, "not applicable (sysctl absent)", ""};
    return {name, GateStatus::Warn, fmt::format("cannot read {}: {}", platform::gocompat::QuoteIfUnprintable(path), data.error()), ""};
  }
  std::string value = Trim(*data);
  std::string base = path.substr(path.find_last_of('/') + 1);
  std::string detail = base + "=" + value;
  if (value == want) return {name, GateStatus::Pass, detail, ""};
  return {name, GateStatus::Fail, detail, remediation};
}

Result<bool> subordinateRangePresent(const std::string& path, const std::string& user) {
  auto data = pkg::file::ReadFile(path, kMaxIDMapFileBytes);
  if (!data) {
    const auto* e = errors::As<pkg::file::PathError>(data.error());
    if (e && e->Op() == "open") return errors::Fail(errors::Errorf("open {}: {}", platform::gocompat::QuoteIfUnprintable(path), data.error()));
    return errors::Fail(errors::Errorf("scan {}: {}", platform::gocompat::QuoteIfUnprintable(path), data.error()));
  }
  std::istringstream lines(*data);
  for (std::string raw; std::getline(lines, raw);) {
    std::string line = Trim(raw);
    if (line.empty() || line.starts_with("#")) continue;
    size_t a = line.find(':');
    if (a == std::string::npos) continue;
    size_t b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    if (line.substr(0, a) != user) continue;
    auto count = Atoi(line.substr(b + 1));
    if (count && *count > 0) return true;
  }
  return false;
}

std::optional<std::string> mountOptionsFor(const std::string& dir, const std::string& mountinfo_path) {
  std::string abs = dir;
  if (!abs.starts_with("/")) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return std::nullopt;
    abs = pkg::file::Join(cwd, abs);
  } else {
    abs = pkg::file::Clean(abs);
  }
  auto data = pkg::file::ReadFile(mountinfo_path);
  if (!data) return std::nullopt;
  std::optional<std::string> best;
  size_t best_len = 0;
  std::istringstream lines(*data);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.size() < 6) continue;
    const std::string& mount_point = fields[4];
    std::string prefix = mount_point;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    bool match = mount_point == abs || abs.starts_with(prefix + "/");
    if (!match) continue;
    if (!best || mount_point.size() > best_len) {
      best = fields[5];
      best_len = mount_point.size();
    }
  }
  return best;
}

}  // namespace internal::gates
