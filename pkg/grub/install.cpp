/*
 * Turns a mounted image tree into a bootable one. Install first works from the host side, writing
 * fstab and mounting the kernel file systems through lookups confined to the tree. It then changes
 * root, and DoInstall runs the image's own tools for the chosen operating system with plain
 * absolute paths, which by then mean paths in the image. Finally Install walks back to the host's
 * root through a descriptor opened before the change. Root, working directory and TMPDIR are
 * process-wide state, so the order of these steps matters.
 */
#include "pkg/grub/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "pkg/cmd/cmd.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "pkg/grub/identity.h"
#include "platform/slog/logger.h"

namespace pkg::grub {

namespace errors = platform::errors;
namespace slog = platform::slog;
using pkg::file::NewPathError;

namespace {

// Owns one descriptor and closes it at the end of the scope, which covers the early error returns
// below. A negative value means nothing is owned, so a failed open can be stored directly and
// checked through get().
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same number twice, and the second close could hit an unrelated file
  // that had since been given it.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes text to the open fd of the file named name and closes it, both checked.
errors::Status WrittenAndClosed(int fd, std::string_view text, const std::string& name) {
  // Close runs even after a failed write, so the descriptor never leaks. The write error takes
  // precedence; a close error is reported only when the write succeeded.
  auto written = platform::fileio::WriteAll(fd, text, name);
  auto closed = platform::fileio::Close(fd, name);
  return !written ? written : closed;
}

// Writes text to path with mode for a new file, as the image's own programs would.
errors::Status WriteText(const std::string& path, const std::string& text, mode_t mode) {
  // The path is resolved against the current root, so symbolic links stay inside the image only
  // after the change of root. An existing file is emptied but keeps its mode; a new one gets mode
  // reduced by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errors::Fail(NewPathError("open", path, errno));
  return WrittenAndClosed(fd, text, path);
}

// Opens rel below root, symbolic links resolved as if root were "/": a link in the image never
// leads out to the host.
errors::Result<int> OpenInRoot(int root, const std::string& rel, uint64_t flags, mode_t mode) {
  // openat2 rejects a non-zero mode when no file can be created, hence the zeroed struct and the
  // conditional mode. WriteInRoot passes O_CREAT and a real mode, MountOnto neither.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  if (fd < 0) return errors::Fail(NewPathError("open", rel, errno));
  return static_cast<int>(fd);
}

errors::Status WriteInRoot(int root, const std::string& rel, const std::string& text, mode_t mode) {
  auto fd = OpenInRoot(root, rel, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return errors::Fail(fd.error());
  return WrittenAndClosed(*fd, text, rel);
}

// Resolves the mount point once inside root and mounts on exactly that directory. The name
// argument serves only the error text.
errors::Status MountOnto(int root, const std::string& rel, const char* source, const char* type,
                         unsigned long flags, const std::string& name) {
  auto target = OpenInRoot(root, rel, O_PATH | O_DIRECTORY, 0);
  if (!target) return errors::Fail(target.error());
  Fd owned(*target);
  // mount takes a path, not a descriptor. With descriptor 7 the path is /proc/self/fd/7, which
  // leads to the directory already opened, so the image's links are not looked up again from the
  // host's root. This needs /proc mounted on the host.
  const std::string via = "/proc/self/fd/" + std::to_string(owned.get());
  if (::mount(source, via.c_str(), type, flags, nullptr) != 0)
    return errors::Fail(NewPathError("mount", name, errno));
  return {};
}

errors::Status BindMounts(const std::string& tree) {
  Fd root(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return errors::Fail(NewPathError("open", tree, errno));
  // An existing entry is accepted here because MountOnto opens it with O_DIRECTORY and fails if it
  // does not lead to a directory.
  for (const char* dir : {"dev", "sys"}) {
    // A link in the image's place of dev or sys is followed inside the tree, never out of it.
    if (::mkdirat(root.get(), dir, 0755) != 0 && errno != EEXIST && errno != ENOTDIR)
      return errors::Fail(errors::Errorf("failed to create mount dir: {}",
                                         NewPathError("mkdir", tree + "/" + dir, errno)));
    const std::string host = std::string("/") + dir;
    if (auto st = MountOnto(root.get(), dir, host.c_str(), nullptr, MS_BIND, dir); !st)
      return errors::Fail(errors::Errorf("failed to bind mount {}: {}", dir, st.error()));
    // Propagation is changed in a second call, after the bind exists; opening dir again now
    // reaches the new mount. Without this, later mounts and unmounts below it could spread to the
    // host's own /dev or /sys.
    if (auto st = MountOnto(root.get(), dir, nullptr, nullptr, MS_PRIVATE, dir); !st)
      return errors::Fail(errors::Errorf("failed to make {} mount private: {}", dir, st.error()));
  }
  // This is a new proc instance, not a bind of the host's, and no directory is created for it: the
  // image must already have /proc.
  if (auto st = MountOnto(root.get(), "proc", "proc", "proc", 0, "proc"); !st)
    return errors::Fail(errors::Errorf("failed to bind mount proc: {}", st.error()));
  return {};
}

// Each thread has one numbered entry in /proc/self/task, so skipping the dot names leaves the
// thread count. If the directory can't be opened the result is -1, which Install refuses just like
// a count above 1.
int ThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

errors::Error RunError(const errors::Error& e) {
  return errors::Errorf("error running command: {}", e);
}

errors::Status WriteEFIWrapperFile(const std::string& path, const std::string& text) {
  if (auto st = pkg::file::MkdirAll(pkg::file::Dir(path), 0755); !st)
    return errors::Fail(
        errors::Errorf("error creating EFI directory for {}: {}", path, st.error()));
  if (auto st = WriteText(path, text, 0644); !st)
    return errors::Fail(errors::Errorf("error writing {}: {}", path, st.error()));
  return {};
}

// Joins with single blanks: {"a=1", "b=2"} becomes "a=1 b=2", and no parameters give an empty
// string. Nothing is quoted.
std::string JoinParams(const std::vector<std::string>& params) {
  std::string out;
  for (const auto& p : params) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Runs with the image as root. Each operating system has its own branch and returns from it; the
// first failing step ends the install, and Install restores the host's root either way.
errors::Status DoInstall(const platform::context::Context& ctx, const std::string& os,
                         const std::string& loop, const InstallConfig& config) {
  // A change of root leaves the working directory where it was, outside the image. Moving to "/"
  // closes that gap and also makes the relative path in ConfigureKernelParameters land in the
  // image.
  if (::chdir("/") != 0)
    return errors::Fail(
        errors::Errorf("error changing dir: {}", NewPathError("chdir", "/", errno)));
  slog::Debug("Verifying mount points");
  if (auto st = cmd::QuietRun(ctx, "mount", {}); !st) return errors::Fail(RunError(st.error()));

  if (os == "rhel") {
    slog::Debug("Detecting RHEL kernel version");
    auto out = cmd::OutputRun(ctx, "rpm", {"-q", "kernel-core"});
    if (!out) return errors::Fail(RunError(out.error()));
    // One package line, name-version-release: the version is what follows the first two parts.
    std::size_t first = out->find('-');
    // For "kernel-core-5.14.0-1.el9.x86_64" the dashes are at 6 and 11, so the version is
    // "5.14.0-1.el9.x86_64". A newline anywhere is refused, so two installed kernels fail instead
    // of one being picked; it also means OutputRun must return the line without its line end.
    std::size_t second = first == std::string::npos ? std::string::npos : out->find('-', first + 1);
    if (out->find('\n') != std::string::npos || second == std::string::npos)
      return errors::Fail(errors::Errorf("unexpected rpm output: {}", *out));
    const std::string version = out->substr(second + 1);
    slog::Debug("Detected kernel version", "version", version);
    slog::Debug("Fixing BLS entries for RHEL");
    // /boot is a partition of its own, so GRUB sees its files from that partition's top:
    // /boot/vmlinuz must read /vmlinuz. The shell is needed to expand the *.conf pattern.
    if (auto st =
            cmd::QuietRun(ctx, "sh", {"-c", "sed -i 's|/boot/|/|g' /boot/loader/entries/*.conf"});
        !st)
      return errors::Fail(errors::Errorf("error running sed to fix BLS entries: {}", st.error()));
    const std::string initramfs = "/boot/initramfs-" + version + ".img";
    slog::Debug("Generating initramfs", "path", initramfs);
    // The running kernel and hardware are the build host's, so the image's kernel version is named
    // explicitly and host-only mode is off; the listed drivers let the result start on virtual and
    // NVMe disks.
    if (auto st = cmd::QuietRun(ctx, "dracut",
                                {"-v", "--force", "--no-hostonly", "--add-drivers",
                                 "virtio virtio_blk virtio_pci loop sd_mod scsi_mod nvme", "--kver",
                                 version, initramfs});
        !st)
      return errors::Fail(RunError(st.error()));
    if (auto st = ConfigureKernelParameters("rhel", config.KernelParameters); !st)
      return errors::Fail(errors::Errorf("error configuring kernel parameters: {}", st.error()));
    slog::Debug("Generating GRUB configuration for RHEL");
    // With the host's /dev bound in, the prober could find systems on the host's disks and add
    // them to the image's menu.
    if (auto st = cmd::QuietRunEnv(ctx, "grub2-mkconfig", "GRUB_DISABLE_OS_PROBER=true",
                                   {"-o", "/boot/grub2/grub.cfg"});
        !st)
      return errors::Fail(errors::Errorf("error generating grub config: {}", st.error()));
    // The directory is not created here, so it must already exist in the image; otherwise the open
    // fails.
    if (auto st = WriteText("/boot/efi/EFI/redhat/grub.cfg", Wrappers.RHEL(config.BootUUID), 0700);
        !st)
      return errors::Fail(RunError(st.error()));
    return {};
  }
  if (os == "lumora") {
    slog::Debug("Setting up Lumora boot configuration");
    const std::string wrapper = Wrappers.Lumora(config.BootUUID);
    for (const auto& path : EFIWrapperPaths.at("lumora"))
      if (auto st = WriteEFIWrapperFile(path, wrapper); !st) return st;
    slog::Debug("Generating GRUB configuration for Lumora");
    // For /dev/loop0 the root is /dev/loop0p4 in the immutable layout, where /usr takes a
    // partition of its own, and /dev/loop0p3 otherwise. Boot is p2 in both.
    const std::string root = loop + (config.Immutable ? "p4" : "p3");
    const std::string fstype = config.Immutable ? "ext4" : "";
    // The script takes its arguments by position, so the kernel parameters are folded into one.
    // They go this way because ConfigureKernelParameters rejects "lumora".
    if (auto st = cmd::QuietRun(ctx, "/bin/sh",
                                {"/usr/local/bin/mk-setup-grub.sh", "", root, loop + "p2", "/boot",
                                 fstype, JoinParams(config.KernelParameters)});
        !st)
      return errors::Fail(RunError(st.error()));
    if (auto st = cmd::QuietRun(ctx, "lsblk", {"-f"}); !st)
      return errors::Fail(RunError(st.error()));
    slog::Debug("Generating initramfs for Lumora");
    std::vector<std::string> args{"--no-hostonly"};
    // The initramfs needs the erofs driver to mount such a /usr early in the boot.
    if (config.UsrFilesystem == "Erofs") args.push_back("--with=erofs");
    if (auto st = cmd::QuietRun(ctx, "mkinitrd", args); !st)
      return errors::Fail(RunError(st.error()));
    return {};
  }
  if (os == "ubuntu") {
    slog::Debug("Installing GRUB for Ubuntu");
    // --no-nvram keeps the tool from changing the boot entries in the build host's own firmware.
    if (auto st = cmd::QuietRun(ctx, "grub-install",
                                {"--skip-fs-probe", "--target=" + InstallTarget,
                                 "--efi-directory=/boot/efi", "--no-nvram"});
        !st)
      return errors::Fail(RunError(st.error()));
    // Must precede grub-mkconfig, which reads the drop-in when it generates grub.cfg.
    if (auto st = ConfigureKernelParameters("ubuntu", config.KernelParameters); !st)
      return errors::Fail(errors::Errorf("error configuring kernel parameters: {}", st.error()));
    slog::Debug("Generating GRUB configuration");
    if (auto st = cmd::QuietRun(ctx, "grub-mkconfig", {"-o", "/boot/grub/grub.cfg"}); !st)
      return errors::Fail(RunError(st.error()));
    slog::Debug("Creating wrapper grub.cfg on EFI partition for Ubuntu");
    const std::string wrapper = Wrappers.Ubuntu(config.BootUUID);
    // Written after grub-install, which fills the same EFI partition, so that its files cannot
    // replace the wrapper.
    for (const auto& path : EFIWrapperPaths.at("ubuntu"))
      if (auto st = WriteEFIWrapperFile(path, wrapper); !st) return st;
    slog::Debug("Updating initramfs");
    // "all" covers every kernel installed in the image; the running one belongs to the host and
    // may not be among them.
    if (auto st = cmd::QuietRun(ctx, "update-initramfs", {"-k", "all", "-u"}); !st)
      return errors::Fail(RunError(st.error()));
    return {};
  }
  return errors::Fail(errors::Errorf("os {} not supported: ", os));
}

}  // namespace

// A single-quoted shell string can't contain a single quote, so each one closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text gives '', still one
// word.
std::string ShellSingleQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

errors::Status ConfigureKernelParameters(const std::string& os,
                                         const std::vector<std::string>& params) {
  // Comes before the check of os, so an empty list succeeds for any name.
  if (params.empty()) return {};
  slog::Debug("Configuring kernel parameters", "count", params.size());
  if (os != "rhel" && os != "ubuntu")
    return errors::Fail(errors::Errorf("unsupported OS for kernel parameters: {}", os));
  const std::string dir = "etc/default/grub.d";
  if (auto st = pkg::file::MkdirAll(dir, 0755); !st)
    return errors::Fail(errors::Errorf("error creating {}: {}", dir, st.error()));
  // The file is read as shell, so naming the variable inside its own new value keeps what earlier
  // settings put there and appends to it.
  std::string text = "GRUB_CMDLINE_LINUX_DEFAULT=\"$GRUB_CMDLINE_LINUX_DEFAULT";
  for (const auto& p : params) text += " " + ShellSingleQuote(p);
  text += "\"\n";
  const std::string path = dir + "/99-qkr-cmdline.cfg";
  if (auto st = WriteText(path, text, 0644); !st)
    return errors::Fail(errors::Errorf("error writing {}: {}", path, st.error()));
  slog::Debug("Kernel parameters written to GRUB drop-in", "path", path, "count", params.size());
  return {};
}

errors::Status Install(const platform::context::Context& ctx, const std::string& os,
                       const std::string& loop_device, InstallConfig config) {
  if (int threads = ThreadCount(); threads != 1)
    return errors::Fail(
        errors::Errorf("boot loader install changes the root of the whole process and needs it "
                       "single-threaded: {} threads running",
                       threads));
  char buf[4096];
  if (!::getcwd(buf, sizeof buf))
    return errors::Fail(
        errors::Errorf("error getting working directory: {}", NewPathError("getwd", ".", errno)));
  const std::string cwd = buf;
  const std::string tree = pkg::file::Join(cwd, "mount");

  {
    // The tree is opened once and fstab written relative to it, because the host's root is still
    // in force and an absolute link in the image would otherwise lead to a host file. The block
    // closes the descriptor before anything is mounted.
    Fd root(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::optional<errors::Error> failed;
    if (root.get() < 0)
      failed = NewPathError("open", tree, errno);
    else if (auto st = WriteInRoot(root.get(), "etc/fstab",
                                   RenderFstab({.Immutable = config.Immutable,
                                                .UsrReadOnly = config.UsrReadOnly,
                                                .UsrFilesystem = config.UsrFilesystem,
                                                .RootFilesystem = config.RootFilesystem,
                                                .BootFilesystem = config.BootFilesystem,
                                                .RootUUID = config.RootUUID,
                                                .BootUUID = config.BootUUID,
                                                .EFIUUID = config.EFIUUID}),
                                   0644);
             !st)
      failed = st.error();
    if (failed)
      return errors::Fail(errors::Errorf("error generating fstab file: {}",
                                         errors::Errorf("error writing fstab file: {}", *failed)));
  }
  if (auto st = BindMounts(tree); !st)
    return errors::Fail(errors::Errorf("error binding mounts: {}", st.error()));

  // Must be opened before the change of root, since afterwards no path leads back to the host.
  // Close-on-exec keeps the image's tools from inheriting this way out.
  Fd host_root(::open("/proc/self/root", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (host_root.get() < 0)
    return errors::Fail(errors::Errorf("error opening /proc/self/root: {}",
                                       NewPathError("open", "/proc/self/root", errno)));

  std::optional<std::string> tmpdir;
  bool restore = false;
  // TMPDIR names a host directory that may not exist in the image, and the tools would inherit it.
  // The value is copied before unsetenv, which may invalidate the pointer from getenv.
  if (const char* old = std::getenv("TMPDIR")) {
    tmpdir = old;
    if (::unsetenv("TMPDIR") != 0)
      slog::Warn("could not clear environment variable for chroot", "name", "TMPDIR", "error",
                 pkg::file::ErrnoText(errno));
    else
      restore = true;
  }
  auto restore_env = [&] {
    if (restore && ::setenv("TMPDIR", tmpdir->c_str(), 1) != 0)
      slog::Error("could not restore environment variable after chroot", "name", "TMPDIR", "error",
                  pkg::file::ErrnoText(errno));
  };
  if (::chroot(tree.c_str()) != 0) {
    // errno is saved first because restoring the environment may overwrite it.
    int err = errno;
    restore_env();
    return errors::Fail(errors::Errorf("chroot error: {}", NewPathError("chroot", tree, err)));
  }
  auto result = DoInstall(ctx, os, loop_device, config);
  restore_env();
  // The order is fixed: fchdir steps to the host's root, chroot(".") makes that directory the root
  // again, and only then does the absolute cwd mean the host's path.
  if (::fchdir(host_root.get()) != 0)
    slog::Error("Failed to change directory after chroot", "error", pkg::file::ErrnoText(errno));
  if (::chroot(".") != 0)
    slog::Error("Failed to exit chroot", "error", pkg::file::ErrnoText(errno));
  if (::chdir(cwd.c_str()) != 0)
    slog::Error("Failed to restore working directory", "error", pkg::file::ErrnoText(errno));
  return result;
}

}  // namespace pkg::grub
