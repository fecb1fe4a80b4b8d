#include "internal/disk/loopdevice/host.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "pkg/cmd/cmd.h"
#include "platform/fileio/mountinfo.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"

namespace internal::disk::loopdevice {

namespace errors = platform::errors;

std::string SysError::Message() const { return pkg::file::ErrnoText(code_); }

errors::Error Errno(int code) { return errors::Error(std::make_shared<SysError>(code)); }

bool ErrnoIs(const errors::Error& err, int code) {
  const auto* sys = errors::As<SysError>(err);
  return sys && sys->Code() == code;
}

namespace {

errors::Status Check(int rc) {
  if (rc < 0) return errors::Fail(Errno(errno));
  return {};
}

std::string BackingFileOf(const std::string& loop_path) {
  return "/sys/block/" + pkg::file::Base(loop_path) + "/loop/backing_file";
}

// Whether the file the kernel now names `now` is the one it named bound_to when the device was
// bound: a file removed since is named with " (deleted)" after it, and one moved since by its new
// place. Another run's file bound meanwhile leaves this run's file at bound_to.
bool SameBacking(const std::string& now, const std::string& bound_to) {
  if (bound_to.empty() || now == bound_to || now == bound_to + " (deleted)") return true;
  struct stat ours, bound;
  if (stat(bound_to.c_str(), &ours) != 0) return true;
  return stat(now.c_str(), &bound) == 0 && ours.st_dev == bound.st_dev && ours.st_ino == bound.st_ino;
}

class RealHost final : public Host {
 public:
  errors::Result<int> Open(const std::string& path) override {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errors::Fail(Errno(errno));
    return fd;
  }
  void Close(int fd) override { close(fd); }

  errors::Result<int> LoopCtlGetFree(int control_fd) override {
    int n = ioctl(control_fd, LOOP_CTL_GET_FREE);
    if (n < 0) return errors::Fail(Errno(errno));
    return n;
  }
  errors::Status LoopGetStatus(int loop_fd) override {
    loop_info64 info{};
    return Check(ioctl(loop_fd, LOOP_GET_STATUS64, &info));
  }
  errors::Status LoopSetFd(int loop_fd, int file_fd) override { return BindWithAutoclear(loop_fd, file_fd); }
  errors::Status LoopClrFd(int loop_fd) override { return Check(ioctl(loop_fd, LOOP_CLR_FD, 0)); }
  errors::Result<std::string> LoopBackingFile(const std::string& path) override {
    auto text = pkg::file::ReadFile(BackingFileOf(path), 64 << 10);
    if (!text) {
      if (pkg::file::IsNotExist(text.error())) return std::string();
      return errors::Fail(text.error());
    }
    if (text->ends_with('\n')) text->pop_back();
    return *text;
  }
  errors::Status WaitLoopReleased(const std::string& path, const std::string& bound_to) override {
    std::string bound;
    for (int i = 0; i < 100; ++i) {
      auto now = LoopBackingFile(path);
      bound = now ? *now : "?";
      if (now && (now->empty() || !SameBacking(*now, bound_to))) return {};
      usleep(50 * 1000);
    }
    return errors::Fail(errors::Errorf("{} is still bound to {}", path, bound));
  }
  errors::Result<gpt::Layout> WritePartitionTable(const std::string& device, uint64_t boot_bytes,
                                                  uint64_t esp_bytes, bool immutable) override {
    return gpt::Write(device, boot_bytes, esp_bytes, immutable);
  }

  errors::Status MkdirAll(const std::string& path, mode_t mode) override {
    return pkg::file::MkdirAll(path, mode);
  }
  errors::Status Mount(const std::string& source, const std::string& target,
                       const std::string& fstype, unsigned long flags) override {
    // Disks carry reproducible identifiers, so another disk of the same UUID may be mounted on
    // this host (a second bake); xfs refuses that unless told to ignore it.
    const char* data = fstype == "xfs" ? "nouuid" : nullptr;
    return Check(mount(source.c_str(), target.c_str(), fstype.c_str(), flags, data));
  }
  errors::Status Unmount(const std::string& target, int flags) override {
    if (umount2(target.c_str(), flags) != 0)
      return errors::Fail(pkg::file::NewPathError("unmount", target, errno));
    return {};
  }

  errors::Result<std::vector<std::string>> MountsBelow(const std::string& dir) override {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return errors::Fail(pkg::file::NewPathError("getwd", ".", errno));
    const std::string base = std::string(cwd) + "/";
    const std::string want = base + dir;
    auto table = platform::fileio::ReadMountInfo();
    if (!table) return errors::Fail(table.error());
    std::vector<std::string> out;
    for (const auto& entry : *table)
      if (entry.mount_point == want || entry.mount_point.starts_with(want + "/"))
        out.push_back(entry.mount_point.substr(base.size()));
    return out;
  }

  errors::Status QuietRun(const platform::context::Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) override {
    return pkg::cmd::QuietRun(ctx, program, args);
  }
  errors::Status RunDiscard(const platform::context::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) override {
    return pkg::cmd::RunDiscard(ctx, program, args);
  }
  errors::Result<std::string> CombinedOutput(const platform::context::Context& ctx,
                                             const std::string& program,
                                             const std::vector<std::string>& args) override {
    return pkg::cmd::CombinedOutput(ctx, program, args);
  }
};

}  // namespace

errors::Status BindWithAutoclear(int loop_fd, int file_fd, bool one_call) {
  // Released by the kernel once its last user is gone, so a run killed before its clean-up (or
  // whose mount namespace went away with it) leaves no device bound. One call binds and marks
  // the device at once; kernels before 5.8 refuse it and take the two calls, with a moment in
  // between where the device is bound without the mark.
  if (one_call) {
    loop_config config{};
    config.fd = static_cast<__u32>(file_fd);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(loop_fd, LOOP_CONFIGURE, &config) == 0) return {};
    const int err = errno;
    if (err != ENOTTY && err != EINVAL) return errors::Fail(Errno(err));
  }
  if (auto st = Check(ioctl(loop_fd, LOOP_SET_FD, file_fd)); !st) return st;
  loop_info64 info{};
  errors::Status st = Check(ioctl(loop_fd, LOOP_GET_STATUS64, &info));
  if (st) {
    info.lo_flags |= LO_FLAGS_AUTOCLEAR;
    st = Check(ioctl(loop_fd, LOOP_SET_STATUS64, &info));
  }
  if (!st) (void)ioctl(loop_fd, LOOP_CLR_FD, 0);
  return st;
}

Host& SystemHost() {
  static RealHost host;
  return host;
}

}  // namespace internal::disk::loopdevice
