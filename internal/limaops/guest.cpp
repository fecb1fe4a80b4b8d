/*
 * Turns requests about a Lima instance into runs of limactl or virt-copy-out and hands back the
 * outcome. The command and copy entry points check the request, look up limactl, run it and fill
 * in a response, so a program that ran and failed is a response and not an error. The disk path
 * finds the instance's directory, picks the disk image there and has virt-copy-out extract one
 * file; in that path a failed run is an error.
 */
#include "internal/limaops/guest.h"

#include <sys/stat.h>

#include <array>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/limaops/limactl.h"
#include "internal/limaops/manager.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/types/errors.h"
#include "platform/gocompat/strings.h"
#include "platform/process/process.h"
#include "platform/slog/logger.h"
#include "platform/gocompat/strconv.h"

namespace internal::limaops {

namespace errors = platform::errors;
namespace slog = platform::slog;
namespace types = pkg::types;
using errors::Errorf;
using errors::Result;

namespace {

// The words after limactl's path.
std::vector<std::string> buildVMCommand(const types::AnyVMCommandExecutor& specs) {
  std::string workdir = specs.GetWorkDir();
  std::vector<std::string> args{"shell", "--workdir=" + (workdir.empty() ? std::string(".") : workdir),
                                specs.GetVMName()};
  // Everything after the VM name runs inside the guest, so sudo raises rights there and not on the
  // host.
  if (specs.UseSudo()) args.push_back("sudo");
  args.push_back(specs.GetCommand());
  for (auto& a : specs.GetArgs()) args.push_back(std::move(a));
  return args;
}

VMCommandResult runVMCommand(const std::string& limactl, const types::AnyVMCommandExecutor& specs) {
  const types::Env env = specs.GetEnv();
  // The guest decides how much it writes; what it writes is held in memory.
  auto run = RunProgram(limactl, buildVMCommand(specs), false, &env, kMaxGuestOutput);
  VMCommandResult r;
  // Trimmed here so that callers can test directly for empty output, as the goss run does with
  // Stdout.
  r.Stdout = platform::gocompat::TrimSpace(run.out);
  r.Stderr = platform::gocompat::TrimSpace(run.err);
  r.ExitCode = run.exit_code;
  // The limit's message replaces the guest's own stderr; other run errors leave only the exit code
  // and whatever was captured.
  if (run.error && errors::Is(*run.error, platform::process::ErrOutputTooLarge)) r.Stderr = run.error->Message();
  return r;
}

VMCommandResult runCopyCommand(const std::string& limactl, const types::AnyVMCopy& specs) {
  std::vector<std::string> args{"copy"};
  if (specs.IsRecursive()) args.push_back("-r");
  for (auto& s : specs.GetSources()) args.push_back(std::move(s));
  // The destination is taken from the guest's root: "tmp/node.yaml" for vm gives
  // "vm:/tmp/node.yaml".
  args.push_back(fmt::format("{}:/{}", specs.GetVMName(), specs.GetDestination()));
  auto run = RunProgram(limactl, args, true);
  VMCommandResult r;
  // On failure the output is the explanation, so it goes to Stderr, where callers look for one. It
  // is not trimmed, unlike a command's output.
  if (run.error) r.Stderr = std::move(run.out);
  else r.Stdout = std::move(run.out);
  r.ExitCode = run.exit_code;
  return r;
}

// Tried in this order, so "disk" wins when both exist.
constexpr std::array<const char*, 2> kDiskNames = {"disk", "diffdisk"};

Result<std::string> resolveInstanceDiskPathWithLimactl(const std::string& limactl, const std::string& vm_name) {
  auto dir = instanceDir(limactl, vm_name);
  if (!dir) return errors::Fail(dir.error());
  for (const char* name : kDiskNames) {
    std::string path = pkg::file::Join(*dir, name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return errors::Fail(Errorf("{}: none of [{}] under {}", types::ErrVMDiskCopyInstanceDiskNotFound,
                             fmt::join(kDiskNames, " "), platform::gocompat::QuoteIfUnprintable(*dir)));
}

Result<std::string> resolveInstanceDiskPath(const std::string& vm_name) {
  auto limactl = LookPath("limactl");
  if (!limactl) return errors::Fail(types::ErrVMManagerLimactlNotFound);
  return resolveInstanceDiskPathWithLimactl(*limactl, vm_name);
}

}  // namespace

Result<VMCommandExecutorResponse> ExecuteVMCommand(const types::AnyVMCommandExecutor* specs) {
  if (!specs) return errors::Fail(types::ErrVMCommandExecutorSpecsValidationFailed);
  if (auto ok = specs->ValidateSpecs(); !ok)
    return errors::Fail(Errorf("{}: {}", types::ErrVMCommandExecutorFailed, ok.error()));
  auto limactl = LookPath("limactl");
  if (!limactl) {
    slog::Error("limactl not found", "specsId", specs->GetSpecsID(), "vmName", specs->GetVMName(), "error",
                limactl.error());
    return errors::Fail(types::ErrVMCommandExecutorLimactlNotFound);
  }
  VMCommandExecutorResponse response;
  // Assigns the whole base part, whose SpecsID and Status are still empty, so those two must be
  // set afterwards.
  static_cast<VMCommandResult&>(response) = runVMCommand(*limactl, *specs);
  response.SpecsID = specs->GetSpecsID();
  response.Status = "pass";
  return response;
}

Result<VMCopyResponse> ExecuteCopyCommand(const types::AnyVMCopy* specs) {
  if (!specs) return errors::Fail(types::ErrVMCopySpecsValidationFailed);
  if (auto ok = specs->ValidateSpecs(); !ok)
    return errors::Fail(Errorf("{}: {}", types::ErrVMCopyFailed, ok.error()));
  auto limactl = LookPath("limactl");
  if (!limactl) {
    slog::Error("limactl not found", "specsId", specs->GetSpecsID(), "vmName", specs->GetVMName(), "error",
                limactl.error());
    return errors::Fail(types::ErrVMCopyLimactlNotFound);
  }
  VMCopyResponse response;
  // As in ExecuteVMCommand, this overwrites the id and status, so they are filled in below.
  static_cast<VMCommandResult&>(response) = runCopyCommand(*limactl, *specs);
  response.SpecsID = specs->GetSpecsID();
  response.Status = "pass";
  return response;
}

Result<std::string> CopyFileFromVMDisk(const std::string& vm_name, const std::string& guest_path,
                                       const std::string& dest_dir) {
  auto disk = resolveInstanceDiskPath(vm_name);
  if (!disk) return errors::Fail(disk.error());
  auto tool = LookPath("virt-copy-out");
  if (!tool) return errors::Fail(types::ErrVMDiskCopyVirtCopyOutNotFound);
  if (auto made = pkg::file::MkdirAll(dest_dir, 0750); !made)
    return errors::Fail(Errorf("{}: create dest dir {}: {}", types::ErrVMDiskCopyFailed, dest_dir, made.error()));
  auto run = RunProgram(*tool, {"-a", *disk, guest_path, dest_dir}, true);
  // Unlike in the two calls above, a failed run is an error here, since the result is the path of
  // a copied file.
  if (run.error)
    return errors::Fail(Errorf("{}: virt-copy-out -a {} {}: {}, output: {}", types::ErrVMDiskCopyFailed, platform::gocompat::QuoteIfUnprintable(*disk),
                               guest_path, *run.error, run.out));
  // Worked out from the names and not checked on disk: /var/log/a.json with dest_dir /x gives
  // /x/a.json. A missing copy would show only when the caller reads it.
  return pkg::file::Join(dest_dir, pkg::file::Base(guest_path));
}

}  // namespace internal::limaops
