#pragma once
// The `goss` command group: `render` renders a server-test suite for a baked image into one
// file, `validate` boots an OVA or VMDK image in a local virtual machine and runs a rendered
// suite against it.

#include <chrono>
#include <functional>
#include <string>

#include "pkg/types/goss_check.h"
#include "platform/cli/command.h"
#include "platform/errors/errors.h"

namespace cmd::goss {

/// How `validate` checks an image (pkg::sdk::GossCheckImage).
using CheckFunc =
    std::function<platform::errors::Result<pkg::types::ImageGossCheckResponse>(const pkg::types::AnyImageGossCheck*)>;

/// The flag values of `goss render`.
struct renderCmd {
  std::string GossFile, GossVars, OutputPath, Artifacts, Manifest, Provider;
  platform::errors::Status run(platform::cli::Command& cmd) const;
};

/// The flag values of `goss validate`.
struct validateFlags {
  std::string osType, imageSource, gossSpec, vmName, outputDir;
  bool keepVM = false;
  std::string validationMode;
  std::chrono::nanoseconds qemuStartTimeout{0};
};

/// The mode `validate` runs in: the given one, or when none was given on the command line,
/// "qemu" for an image source whose text holds "immutable" in any case, else "ssh". Anything
/// but "ssh" or "qemu" fails.
platform::errors::Result<std::string> resolveValidationMode(const validateFlags& flags, bool mode_set);

/// The group with its two commands. The default of render's --artifacts is read from
/// PUBLISH_DIR here, once.
platform::cli::CommandPtr New(CheckFunc check = {});

}  // namespace cmd::goss
