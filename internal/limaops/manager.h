#pragma once
// The life of a local Lima virtual machine (an instance), driven through limactl: create,
// start (waiting, or in the background), stop, delete, status and address, listing, clean-up,
// and waiting for a marker on the guest's serial console. Nothing is kept between calls; every
// call runs limactl afresh and reads what it prints.

#include <chrono>
#include <string>

#include "pkg/types/vm_specs.h"
#include "platform/errors/errors.h"

namespace internal::limaops {

/// The answer of ManageVM; it exists only when the operation succeeded.
struct VMManagerResponse final : pkg::types::AnyVMManagerResponse {
  std::string SpecsID;
  std::string Status;       ///< always "pass"
  std::string VMName;
  std::string VMStatus;     ///< as limactl words it ("Running"), or the operation's own word
  std::string VMIPAddress;  ///< the instance's first address when its status was read

  std::string GetSpecsID() const override { return SpecsID; }
  std::string GetStatus() const override { return Status; }
  std::string GetVMIPAddress() const override { return VMIPAddress; }
  std::string GetVMName() const override { return VMName; }
  std::string GetVMStatus() const override { return VMStatus; }
};

/// Runs the operation of specs ("create", "start", "stop", "delete", "status", "list") with
/// limactl. Errors: ErrVMManagerSpecsValidationFailed without specs; ErrVMManagerOperationFailed
/// wrapping the validation or operation error; ErrVMManagerLimactlNotFound alone.
platform::errors::Result<VMManagerResponse> ManageVM(const pkg::types::AnyVMManager* specs);

/// Starts the instance and returns while it boots. The start's end is logged only when it
/// fails ("background limactl start exited", with its output).
platform::errors::Status StartVMBackground(const std::string& vm_name);

/// Stops (failure only logged) and then deletes the instance; the delete's error is returned.
platform::errors::Status CleanupVM(const std::string& vm_name);

/// Waits until the instance's "serial.log" holds marker, reading it once a second until
/// timeout has passed (at least once). Fails with ErrVMBootMarkerTimeout.
platform::errors::Status WaitForBootMarker(const std::string& vm_name, const std::string& marker,
                                           std::chrono::nanoseconds timeout);

/// Replaces WaitForBootMarker's second of pause between looks, for tests; nullptr puts it back.
void SetBootMarkerPauseForTesting(void (*pause)());

/// The host directory of the instance, as `limactl list --json` at limactl_path reports it.
/// Fails with ErrVMDiskCopyFailed when the listing fails, ErrVMManagerVMNotFound when the
/// instance is not in it.
platform::errors::Result<std::string> instanceDir(const std::string& limactl_path,
                                                  const std::string& vm_name);

}  // namespace internal::limaops
