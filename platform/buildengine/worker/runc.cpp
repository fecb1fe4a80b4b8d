#include "platform/buildengine/worker/runc.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include "platform/buildengine/fsutil/copy.h"
#include "platform/buildengine/fsutil/path.h"
#include "platform/buildengine/fsutil/patterns.h"
#include "platform/buildengine/fsutil/walk.h"
#include "platform/buildengine/snapshot/mount.h"
#include "platform/buildengine/snapshot/snapshotter.h"
#include "platform/fileio/fileio.h"
#include "platform/process/child.h"
#include "platform/process/process.h"

namespace platform::buildengine::worker {

using nlohmann::json;

namespace {

const std::vector<std::string> kCapabilities = {
    "CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FSETID",           "CAP_FOWNER",
    "CAP_MKNOD",   "CAP_NET_RAW",      "CAP_SETGID",           "CAP_SETUID",
    "CAP_SETFCAP", "CAP_SETPCAP",      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",
    "CAP_KILL",    "CAP_AUDIT_WRITE"};

bool UnderRunSecrets(const std::string& p) { return p.starts_with("/run/secrets/"); }

/// Runs a program to its end with its output discarded; returns its exit status, -1 when it
/// could not start or was ended by a signal. It runs as every program of ours does (the one
/// runner), ending with the engine: in a process group of its own, so that a signal for the
/// engine's group (^C) does not cut a clean-up short, and by its death signal when the engine goes.
int RunQuiet(const std::vector<std::string>& argv) {
  process::Options opts;
  opts.stdout_to = process::Stream::kDiscard;
  opts.stderr_to = process::Stream::kDiscard;
  opts.own_process_group = true;
  auto r = process::Run(argv, opts);
  if (!r || r->signal != 0) return -1;
  return r->exit_code;
}

/// A mount point the engine made in a step's root, with the stat it had once every mount point
/// was made: it is removed after the step only when the step left it exactly so.
struct Stub {
  std::string host;
  struct stat made {};
};

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// A directory of the step's root that the engine made a mount point in: its stat before the
/// first one was made, and once all were made. When the step left it so and every mount point
/// made in it goes again, its times go back to what they were.
struct StubParent {
  std::string host;
  struct stat before {};
  struct stat made {};
};

std::string HostDir(const std::string& host) { return host.substr(0, host.find_last_of('/')); }

/// Creates the missing elements of dest inside rootfs, all directories except a last one that
/// is a file when file; appends what it created to stubs. Stops quietly where an element cannot be
/// made: runc then reports the mount's failure.
void MakeMountPoint(const std::string& rootfs, const std::string& dest, bool file,
                    std::vector<Stub>& stubs, std::vector<StubParent>& parents) {
  auto elems = fsutil::SplitPath(dest);
  std::string cur;
  bool first = true;  // of the elements made: its directory was there before
  for (size_t i = 0; i < elems.size(); ++i) {
    cur += "/" + elems[i];
    auto host = fsutil::ResolveInRoot(rootfs, cur, true);
    if (!host) return;
    struct stat st;
    if (lstat(host->c_str(), &st) == 0) continue;
    if (errno != ENOENT) return;
    if (first) {
      first = false;
      const std::string dir = HostDir(*host);
      if (std::none_of(parents.begin(), parents.end(),
                       [&](const StubParent& p) { return p.host == dir; })) {
        StubParent p{dir, {}, {}};
        if (lstat(dir.c_str(), &p.before) == 0 && S_ISDIR(p.before.st_mode))
          parents.push_back(std::move(p));
      }
    }
    if (file && i + 1 == elems.size()) {
      int fd = open(host->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) return;
      close(fd);
    } else if (mkdir(host->c_str(), 0755) != 0) {
      return;
    }
    stubs.push_back({*host, {}});
  }
}

/// Removes the stubs the step left untouched, deepest first: same inode, same times, and (for a
/// directory) nothing inside. Whatever the step wrote into or over a stub stays.
void RemoveStubs(std::vector<Stub>& stubs, const std::vector<StubParent>& parents) {
  std::vector<bool> parent_untouched(parents.size());
  for (size_t i = 0; i < parents.size(); ++i) {
    struct stat now;
    const struct stat& made = parents[i].made;
    parent_untouched[i] = made.st_ino != 0 && lstat(parents[i].host.c_str(), &now) == 0 &&
                          now.st_dev == made.st_dev && now.st_ino == made.st_ino &&
                          SameTime(now.st_mtim, made.st_mtim) &&
                          SameTime(now.st_ctim, made.st_ctim);
  }
  std::vector<bool> untouched(stubs.size());
  for (size_t i = 0; i < stubs.size(); ++i) {
    struct stat now;
    const struct stat& made = stubs[i].made;
    untouched[i] = made.st_ino != 0 && lstat(stubs[i].host.c_str(), &now) == 0 &&
                   now.st_dev == made.st_dev && now.st_ino == made.st_ino &&
                   now.st_mode == made.st_mode && now.st_size == made.st_size &&
                   now.st_uid == made.st_uid && now.st_gid == made.st_gid &&
                   SameTime(now.st_mtim, made.st_mtim) && SameTime(now.st_ctim, made.st_ctim);
  }
  for (size_t i = stubs.size(); i-- > 0;) {
    if (!untouched[i]) continue;
    if (S_ISDIR(stubs[i].made.st_mode))
      rmdir(stubs[i].host.c_str());  // fails, and keeps it, when anything is inside
    else
      unlink(stubs[i].host.c_str());
  }
  for (size_t i = 0; i < parents.size(); ++i) {
    if (!parent_untouched[i]) continue;
    const bool emptied = std::none_of(stubs.begin(), stubs.end(), [&](const Stub& s) {
      struct stat st;
      return HostDir(s.host) == parents[i].host && lstat(s.host.c_str(), &st) == 0;
    });
    if (!emptied) continue;
    struct timespec times[2] = {parents[i].before.st_atim, parents[i].before.st_mtim};
    utimensat(AT_FDCWD, parents[i].host.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

/// A secret's file in the bundle's memory file system, whole or not at all.
errors::Status WriteSecret(const std::string& path, std::string_view data, uint32_t uid,
                           uint32_t gid, uint32_t mode) {
  auto file = fileio::AtomicFile::Create(path, fileio::FileMode::Exactly(0600));
  if (!file) return errors::Fail(file.error());
  if (fchown(file->fd(), uid, gid) != 0 || fchmod(file->fd(), mode) != 0)
    return errors::Fail(fsutil::SysError("set owner and mode of", path, errno));
  if (auto st = file->Write(data); !st) return st;
  return file->Commit(fileio::Sync::kNone);
}

/// Copies the host's file at path (resolv.conf, hosts) into the bundle as `to`; false when the
/// host has none. A copy that fails fails the step rather than leave it without the file.
errors::Result<bool> CopyHostFile(const std::string& path, const std::string& to) {
  auto data = fileio::ReadFile(path);
  if (!data) {
    if (fileio::IsNotExist(data.error())) return false;
    return errors::Fail(data.error());
  }
  if (auto st = fileio::WriteFile(to, *data, fileio::FileMode::Exactly(0644), fileio::Sync::kNone);
      !st)
    return errors::Fail(st.error());
  return true;
}

}  // namespace

json BundleConfig(const RunSpec& spec, const std::string& bundle, bool has_resolv, bool has_hosts) {
  json mounts = json::array();
  auto add = [&](const std::string& dest, const std::string& type, const std::string& source,
                 std::vector<std::string> options) {
    mounts.push_back(
        {{"destination", dest}, {"type", type}, {"source", source}, {"options", options}});
  };
  add("/proc", "proc", "proc", {"nosuid", "noexec", "nodev"});
  add("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"});
  add("/dev/pts", "devpts", "devpts",
      {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"});
  add("/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"});
  add("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"});
  if (spec.network == definition::NetMode::None)
    add("/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"});
  else  // without a network namespace of its own the step sees the host's /sys
    add("/sys", "bind", "/sys", {"rbind", "nosuid", "noexec", "nodev", "ro"});
  bool run_secrets = std::any_of(spec.secrets.begin(), spec.secrets.end(),
                                 [](const SecretFile& s) { return UnderRunSecrets(s.dest); });
  if (run_secrets)
    add("/run/secrets", "tmpfs", "tmpfs", {"nosuid", "noexec", "nodev", "mode=755", "size=1m"});
  for (size_t i = 0; i < spec.secrets.size(); ++i)
    add(spec.secrets[i].dest, "bind", bundle + "/secrets/" + std::to_string(i),
        {"bind", "ro", "nosuid", "noexec", "nodev"});
  if (has_resolv) add("/etc/resolv.conf", "bind", bundle + "/resolv.conf", {"bind", "ro"});
  if (has_hosts) add("/etc/hosts", "bind", bundle + "/hosts", {"bind", "ro"});
  for (const auto& m : spec.mounts)
    add(m.dest, "bind", m.source, {"rbind", m.readonly ? "ro" : "rw"});

  json namespaces = json::array({{{"type", "pid"}}, {{"type", "ipc"}}, {{"type", "mount"}}});
  if (spec.network == definition::NetMode::None) namespaces.push_back({{"type", "network"}});

  json config = {
      {"ociVersion", "1.0.2"},
      {"process",
       {{"terminal", false},
        {"user", {{"uid", spec.uid}, {"gid", spec.gid}}},
        {"args", spec.args},
        {"env", spec.env},
        {"cwd", spec.cwd},
        {"capabilities",
         {{"bounding", kCapabilities}, {"effective", kCapabilities}, {"permitted", kCapabilities}}},
        {"noNewPrivileges", false}}},
      {"root", {{"path", spec.rootfs}, {"readonly", false}}},
      {"mounts", mounts},
      {"linux",
       {{"namespaces", namespaces},
        {"resources", {{"devices", json::array({{{"allow", false}, {"access", "rwm"}}})}}},
        {"maskedPaths",
         {"/proc/acpi", "/proc/kcore", "/proc/keys", "/proc/latency_stats", "/proc/timer_list",
          "/proc/timer_stats", "/proc/sched_debug", "/proc/scsi", "/sys/firmware"}},
        {"readonlyPaths",
         {"/proc/asound", "/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys",
          "/proc/sysrq-trigger"}}}}};
  return config;
}

RuncExecutor::RuncExecutor(std::string runc, std::string state_dir)
    : runc_(std::move(runc)), state_dir_(std::move(state_dir)) {}

errors::Status RuncExecutor::Recover() {
  std::string runc_root = state_dir_ + "/runc";
  struct stat st;
  if (lstat(state_dir_.c_str(), &st) != 0) return {};  // nothing ever ran here
  if (auto ids = fsutil::ReadDirNames(runc_root); ids && !ids->empty()) {
    auto runc = process::LookPath(runc_);
    if (!runc)
      return errors::Fail(errors::Errorf("OCI runtime {}: executable file not found", runc_));
    for (const auto& id : *ids) RunQuiet({*runc, "--root", runc_root, "delete", "--force", id});
    if (auto left = fsutil::ReadDirNames(runc_root); left && !left->empty())
      return errors::Fail(errors::Errorf("containers {} of {} cannot be deleted",
                                         fmt::join(*left, ", "), runc_root));
  }
  if (auto st = snapshot::UnmountBelow(state_dir_); !st) return st;
  if (auto st = fsutil::RemoveAll(state_dir_ + "/bundles"); !st) return st;
  return {};
}

errors::Result<int> RuncExecutor::Run(const RunSpec& spec, const session::CancelToken& cancel,
                                      const OutputFn& output) {
  if (cancel.Cancelled()) return errors::Fail(session::ErrCancelled());
  auto runc_path = process::LookPath(runc_);
  if (!runc_path)
    return errors::Fail(errors::Errorf("OCI runtime {}: executable file not found", runc_));
  const std::string& runc = *runc_path;
  std::string id = "step-" + snapshot::NewKey().substr(0, 20);
  std::string runc_root = state_dir_ + "/runc";
  std::string bundle = state_dir_ + "/bundles/" + id;
  for (const std::string& dir : {runc_root, bundle}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return errors::Fail(errors::Errorf("create bundle {}: {}", dir, ec.message()));
  }
  if (chmod(bundle.c_str(), 0700) != 0) return errors::Fail(fsutil::SysError("chmod", bundle, errno));

  std::string secrets_dir = bundle + "/secrets";
  bool secrets_mounted = false;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  };
  std::vector<Stub> stubs;
  std::vector<StubParent> stub_parents;
  Cleanup cleanup{[&] {
    RunQuiet({runc, "--root", runc_root, "delete", "--force", id});
    if (secrets_mounted) umount2(secrets_dir.c_str(), MNT_DETACH);
    (void)fsutil::RemoveAll(bundle);
    RemoveStubs(stubs, stub_parents);
  }};

  if (!spec.secrets.empty()) {
    if (mkdir(secrets_dir.c_str(), 0700) != 0)
      return errors::Fail(fsutil::SysError("mkdir", secrets_dir, errno));
    // Secret values stay in memory, never on disk: without the tmpfs the step does not run.
    if (mount("tmpfs", secrets_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=0700,size=1m") != 0)
      return errors::Fail(fsutil::SysError("mount secrets tmpfs on", secrets_dir, errno));
    secrets_mounted = true;
    for (size_t i = 0; i < spec.secrets.size(); ++i) {
      const auto& s = spec.secrets[i];
      if (auto st =
              WriteSecret(secrets_dir + "/" + std::to_string(i), s.data, s.uid, s.gid, s.mode);
          !st)
        return errors::Fail(st.error());
    }
  }
  auto has_resolv = CopyHostFile("/etc/resolv.conf", bundle + "/resolv.conf");
  if (!has_resolv) return errors::Fail(has_resolv.error());
  auto has_hosts = CopyHostFile("/etc/hosts", bundle + "/hosts");
  if (!has_hosts) return errors::Fail(has_hosts.error());

  json config = BundleConfig(spec, bundle, *has_resolv, *has_hosts);
  // The mount points runc would otherwise create in the root: made here, so that exactly these
  // can go again. Those below an earlier mount are made by runc inside that mount.
  std::vector<std::string> mounted;
  for (const auto& m : config["mounts"]) {
    std::string dest = m["destination"].get<std::string>();
    bool nested = std::any_of(mounted.begin(), mounted.end(), [&](const std::string& d) {
      return d == "/" || dest.starts_with(d + "/");
    });
    mounted.push_back(dest);
    if (nested) continue;
    bool file = false;
    if (m["type"] == "bind") {
      struct stat src;
      file = stat(m["source"].get<std::string>().c_str(), &src) == 0 && !S_ISDIR(src.st_mode);
    }
    MakeMountPoint(spec.rootfs, dest, file, stubs, stub_parents);
  }
  for (auto& s : stubs)
    if (lstat(s.host.c_str(), &s.made) != 0) s.made = {};
  for (auto& p : stub_parents)
    if (lstat(p.host.c_str(), &p.made) != 0) p.made = {};
  if (auto st = fileio::WriteFile(bundle + "/config.json", config.dump(),
                                  fileio::FileMode::Exactly(0644), fileio::Sync::kNone);
      !st)
    return errors::Fail(st.error());

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0)
    return errors::Fail(fsutil::SysError("pipe", "stdout", errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return errors::Fail(fsutil::SysError("pipe", "stderr", errno));
  }
  std::vector<std::string> argv = {runc, "--root", runc_root, "run", "--bundle", bundle, id};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The child starts with every signal blocked, until it has let go of our handlers.
  sigset_t all, running;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &running);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // runc ends with the engine, as every program of ours does; a container it leaves behind is
    // removed when the state directory is opened next. Out of the engine's process group, a ^C
    // reaches it only as the step's cancellation.
    process::EndWithParent(SIGKILL, parent);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    setpgid(0, 0);
    sigprocmask(SIG_SETMASK, &running, nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &running, nullptr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return errors::Fail(fsutil::SysError("start", runc, fork_err));
  }

  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string pending[2];
  int open_fds = 2;
  bool cancelled = false;
  auto last_kill = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  char buf[65536];
  while (open_fds > 0) {
    int n = poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    if (cancel.Cancelled()) {
      cancelled = true;
      auto now = std::chrono::steady_clock::now();
      if (now - last_kill > std::chrono::seconds(1)) {
        last_kill = now;
        RunQuiet({runc, "--root", runc_root, "kill", id, "KILL"});
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (!pending[i].empty()) output(i + 1, pending[i]);
        pending[i].clear();
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      pending[i].append(buf, static_cast<size_t>(r));
      size_t start = 0;
      for (size_t nl; (nl = pending[i].find('\n', start)) != std::string::npos; start = nl + 1)
        output(i + 1, std::string_view(pending[i]).substr(start, nl - start));
      pending[i].erase(0, start);
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (cancelled || cancel.Cancelled()) return errors::Fail(session::ErrCancelled());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return errors::Fail(errors::New("runc ended in an unknown state"));
}

}  // namespace platform::buildengine::worker
