#pragma once
// What the loop-device road asks of the host: opening devices, the loop ioctls, directories,
// mounts and host programs. SystemHost() is the real kernel; tests put a recording stand-in in
// its place to check the steps without root.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/disk/gpt/gpt.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace internal::disk::loopdevice {

/// A system call's error number, with the kernel's text in lower case ("no such device").
class SysError final : public platform::errors::ErrorImpl {
 public:
  explicit SysError(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Message() const override;

 private:
  int code_;
};

platform::errors::Error Errno(int code);

/// Whether err is, or wraps, the system error code.
bool ErrnoIs(const platform::errors::Error& err, int code);

/// Binds the open file to the loop device, marked to be released by the kernel once its last
/// user is gone (a failure to mark it unbinds it again). With one_call false, or where the
/// kernel does not know the one call, the bind and the mark are two calls.
platform::errors::Status BindWithAutoclear(int loop_fd, int file_fd, bool one_call = true);

class Host {
 public:
  virtual ~Host() = default;

  /// Opens path read-write; the error is the SysError.
  virtual platform::errors::Result<int> Open(const std::string& path) = 0;
  virtual void Close(int fd) = 0;
  /// LOOP_CTL_GET_FREE on the loop-control device: the number of a free loop device.
  virtual platform::errors::Result<int> LoopCtlGetFree(int control_fd) = 0;
  /// LOOP_GET_STATUS64: nothing when a file is bound; ENXIO when the device is free.
  virtual platform::errors::Status LoopGetStatus(int loop_fd) = 0;
  /// LOOP_SET_FD: binds the open file to the loop device, marked to be released by the kernel
  /// once its last user is gone.
  virtual platform::errors::Status LoopSetFd(int loop_fd, int file_fd) = 0;
  /// LOOP_CLR_FD: unbinds the loop device.
  virtual platform::errors::Status LoopClrFd(int loop_fd) = 0;
  /// The file bound to the loop device at path, as the kernel names it; empty when none is.
  virtual platform::errors::Result<std::string> LoopBackingFile(const std::string& path) = 0;
  /// Waits a few seconds for the kernel to let go of the loop device at path after its last
  /// close; fails when the file bound_to (as LoopBackingFile named it; empty: any file) is still
  /// bound to it then (a file system on it is still in use). Another file bound by then (this
  /// run's file still at bound_to) means the device was let go and taken again, by another run
  /// on this host.
  virtual platform::errors::Status WaitLoopReleased(const std::string& path, const std::string& bound_to) = 0;
  /// Writes the partition table of the layout for the device's size through the device itself,
  /// so that what the kernel reads back from it (cached or not) is the new table.
  virtual platform::errors::Result<gpt::Layout> WritePartitionTable(const std::string& device,
                                                                    uint64_t boot_bytes,
                                                                    uint64_t esp_bytes,
                                                                    bool immutable) = 0;

  /// Creates path and its missing parents with mode (less the file-creation mask).
  virtual platform::errors::Status MkdirAll(const std::string& path, mode_t mode) = 0;
  virtual platform::errors::Status Mount(const std::string& source, const std::string& target,
                                         const std::string& fstype, unsigned long flags) = 0;
  virtual platform::errors::Status Unmount(const std::string& target, int flags) = 0;
  /// The mount points at or below dir (relative to the working directory), as paths relative to
  /// the working directory.
  virtual platform::errors::Result<std::vector<std::string>> MountsBelow(const std::string& dir) = 0;

  /// Runs a program under ctx (cancelling it stops the program); its output is shown only when
  /// the default logger takes DEBUG records.
  virtual platform::errors::Status QuietRun(const platform::context::Context& ctx,
                                            const std::string& program,
                                            const std::vector<std::string>& args) = 0;
  /// Runs a program under ctx with its output discarded.
  virtual platform::errors::Status RunDiscard(const platform::context::Context& ctx,
                                              const std::string& program,
                                              const std::vector<std::string>& args) = 0;
  /// Runs a program under ctx and returns its standard output and error together.
  virtual platform::errors::Result<std::string> CombinedOutput(
      const platform::context::Context& ctx, const std::string& program,
      const std::vector<std::string>& args) = 0;

  /// The pinned xfs options that this host's mkfs.xfs accepts, as option and value pairs; probed
  /// on first use (thread-safe) and kept, whatever context the caller runs under (a probe cut
  /// short would be kept for the process). Defined with the formatting steps.
  const std::vector<std::string>& XfsOptions();

 private:
  std::once_flag xfs_once_;
  std::vector<std::string> xfs_options_;
};

/// The running system. One per process.
Host& SystemHost();

}  // namespace internal::disk::loopdevice
