#pragma once
// A recording stand-in for the host: every call is written to `calls` as one line, and the
// answers come from the tables and hooks a test fills.

#include <fmt/format.h>
#include <sys/mount.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/disk/loopdevice/host.h"
#include "pkg/file/oserror.h"

namespace internal::disk::loopdevice {

class FakeHost final : public Host {
 public:
  using Status = platform::errors::Status;

  std::vector<std::string> calls;

  std::map<std::string, int> open_errno;  ///< path -> errno of its open; absent: opens
  int get_free = 0;                       ///< LOOP_CTL_GET_FREE's answer
  std::vector<int> get_free_first;        ///< its first answers, in order, before get_free
  int get_free_errno = 0;                 ///< non-zero: LOOP_CTL_GET_FREE fails
  std::set<std::string> bound;            ///< loop devices with a file
  int set_fd_errno = 0;
  int set_fd_busy_times = 0;  ///< the first binds that fail busy (another process was quicker)
  int clr_fd_errno = 0;
  std::set<std::string> still_bound;  ///< loop devices the kernel keeps after their release
  std::set<std::string> mount_fails;    ///< targets whose mount fails with ENODEV
  std::set<std::string> mkdir_fails;    ///< directories that cannot be made
  std::set<std::string> unmount_fails;  ///< targets whose unmount fails with EINVAL (nothing mounted)
  std::set<std::string> unmount_busy;   ///< targets whose unmount fails with EBUSY
  /// Exit of a program run; nothing: success. Called with the program and its arguments.
  std::function<Status(const std::string&, const std::vector<std::string>&)> run;
  std::string combined_output;
  std::vector<std::string> mounted_below;  ///< what MountsBelow answers
  std::vector<int> open_fds;
  int64_t device_bytes = 41943040ll * 512;  ///< the size WritePartitionTable lays out

  platform::errors::Result<int> Open(const std::string& path) override {
    calls.push_back("open " + path);
    if (auto it = open_errno.find(path); it != open_errno.end())
      return platform::errors::Fail(Errno(it->second));
    int fd = next_fd_++;
    paths_[fd] = path;
    open_fds.push_back(fd);
    return fd;
  }
  void Close(int fd) override {
    calls.push_back("close " + paths_[fd]);
    std::erase(open_fds, fd);
  }
  platform::errors::Result<int> LoopCtlGetFree(int fd) override {
    calls.push_back("LOOP_CTL_GET_FREE " + paths_[fd]);
    if (get_free_errno) return platform::errors::Fail(Errno(get_free_errno));
    if (!get_free_first.empty()) {
      const int n = get_free_first.front();
      get_free_first.erase(get_free_first.begin());
      return n;
    }
    return get_free;
  }
  Status LoopGetStatus(int fd) override {
    calls.push_back("LOOP_GET_STATUS64 " + paths_[fd]);
    if (bound.contains(paths_[fd])) return {};
    return platform::errors::Fail(Errno(ENXIO));
  }
  Status LoopSetFd(int loop_fd, int file_fd) override {
    calls.push_back("LOOP_SET_FD " + paths_[loop_fd] + " " + paths_[file_fd]);
    if (set_fd_errno) return platform::errors::Fail(Errno(set_fd_errno));
    if (set_fd_busy_times > 0) {
      --set_fd_busy_times;
      return platform::errors::Fail(Errno(EBUSY));
    }
    return {};
  }
  Status LoopClrFd(int fd) override {
    calls.push_back("LOOP_CLR_FD " + paths_[fd]);
    if (clr_fd_errno) return platform::errors::Fail(Errno(clr_fd_errno));
    return {};
  }
  platform::errors::Result<std::string> LoopBackingFile(const std::string& path) override {
    return "backing of " + path;
  }
  Status WaitLoopReleased(const std::string& path, const std::string& bound_to) override {
    calls.push_back("wait released " + path + " from " + bound_to);
    if (still_bound.contains(path)) return platform::errors::Fail(platform::errors::Errorf("{} is still bound", path));
    return {};
  }
  platform::errors::Result<internal::disk::gpt::Layout> WritePartitionTable(
      const std::string& device, uint64_t boot_bytes, uint64_t esp_bytes,
      bool immutable) override {
    calls.push_back(fmt::format("write {} table to {}", immutable ? "immutable" : "standard",
                                device));
    return internal::disk::gpt::ComputeLayout(device_bytes, boot_bytes, esp_bytes, immutable);
  }
  Status MkdirAll(const std::string& path, mode_t mode) override {
    calls.push_back(fmt::format("mkdir {} {:o}", path, mode));
    if (mkdir_fails.contains(path))
      return platform::errors::Fail(platform::errors::Errorf("mkdir {}: {}", path, Errno(EACCES)));
    return {};
  }
  Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
               unsigned long flags) override {
    calls.push_back(fmt::format("mount {} {} {}{}", source, target, fstype,
                                flags == MS_NOATIME ? " noatime" : ""));
    if (mount_fails.contains(target)) return platform::errors::Fail(Errno(ENODEV));
    return {};
  }
  Status Unmount(const std::string& target, int flags) override {
    calls.push_back(fmt::format("unmount {}{}", target, flags == MNT_DETACH ? " detach" : ""));
    if (unmount_fails.contains(target))
      return platform::errors::Fail(pkg::file::NewPathError("unmount", target, EINVAL));
    if (unmount_busy.contains(target)) return platform::errors::Fail(pkg::file::NewPathError("unmount", target, EBUSY));
    return {};
  }
  platform::errors::Result<std::vector<std::string>> MountsBelow(const std::string& dir) override {
    calls.push_back("mounts below " + dir);
    return mounted_below;
  }
  // A program is not started under a cancelled context, as on the real host.
  Status QuietRun(const platform::context::Context& ctx, const std::string& program,
                  const std::vector<std::string>& args) override {
    if (auto live = ctx.Err(); !live) return live;
    return Record("quiet", program, args);
  }
  Status RunDiscard(const platform::context::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override {
    if (auto live = ctx.Err(); !live) return live;
    return Record("run", program, args);
  }
  platform::errors::Result<std::string> CombinedOutput(
      const platform::context::Context& ctx, const std::string& program,
      const std::vector<std::string>& args) override {
    if (auto live = ctx.Err(); !live) return platform::errors::Fail(live.error());
    if (auto s = Record("output", program, args); !s) return platform::errors::Fail(s.error());
    return combined_output;
  }

 private:
  Status Record(const std::string& how, const std::string& program,
                const std::vector<std::string>& args) {
    calls.push_back(fmt::format("{} {} {}", how, program, fmt::join(args, " ")));
    return run ? run(program, args) : Status{};
  }

  int next_fd_ = 10;
  std::map<int, std::string> paths_;
};

}  // namespace internal::disk::loopdevice
