#pragma once
// Work and files across the boundary of a local Lima guest: a command run in the running guest
// (`limactl shell`), host files copied into it (`limactl copy`), and one file copied out of the
// instance's disk image with virt-copy-out, which needs no running guest.

#include <string>

#include "pkg/types/vm_specs.h"
#include "platform/errors/errors.h"

namespace internal::limaops {

/// How a command in the guest, or a copy into it, ended. Status "pass" says only that it could
/// be run; whether it succeeded is in ExitCode.
struct VMCommandResult {
  std::string SpecsID;
  std::string Status;  ///< always "pass"
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
};

struct VMCommandExecutorResponse final : VMCommandResult, pkg::types::AnyVMCommandExecutorResponse {
  int GetExitCode() const override { return ExitCode; }
  std::string GetSpecsID() const override { return SpecsID; }
  std::string GetStatus() const override { return Status; }
  std::string GetStderr() const override { return Stderr; }
  std::string GetStdout() const override { return Stdout; }
};

struct VMCopyResponse final : VMCommandResult, pkg::types::AnyVMCopyResponse {
  int GetExitCode() const override { return ExitCode; }
  std::string GetSpecsID() const override { return SpecsID; }
  std::string GetStatus() const override { return Status; }
  std::string GetStderr() const override { return Stderr; }
  std::string GetStdout() const override { return Stdout; }
};

/// Most bytes kept of each output stream of a command in the guest.
inline constexpr std::size_t kMaxGuestOutput = 64u << 20;

/// Runs the command in the guest; its output comes back trimmed with its exit code (1 when
/// limactl could not be run; 1 with the reason in Stderr when a stream outgrew kMaxGuestOutput,
/// the run then being killed). Errors only for absent or invalid specs
/// (ErrVMCommandExecutorSpecsValidationFailed, ErrVMCommandExecutorFailed) and a missing
/// limactl (ErrVMCommandExecutorLimactlNotFound).
platform::errors::Result<VMCommandExecutorResponse> ExecuteVMCommand(const pkg::types::AnyVMCommandExecutor* specs);

/// Copies the sources into the guest at the destination. A failed copy is a response with its
/// output in Stderr and its exit code. Errors as ExecuteVMCommand, with the copy's sentinels.
platform::errors::Result<VMCopyResponse> ExecuteCopyCommand(const pkg::types::AnyVMCopy* specs);

/// Copies guest_path out of the instance's disk ("disk", else "diffdisk") into dest_dir (made
/// with mode 0750) and returns the copy's path: dest_dir joined with the file's name.
platform::errors::Result<std::string> CopyFileFromVMDisk(const std::string& vm_name, const std::string& guest_path,
                                                         const std::string& dest_dir);

}  // namespace internal::limaops
