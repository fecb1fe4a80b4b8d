#pragma once
// Start-up tables of the package: shared errors, the kernel-configuration test for EROFS and the
// metadata files that the final archive hands to the artefacts directory.

#include <re2/re2.h>

#include <map>
#include <string>

#include "platform/errors/errors.h"

namespace internal::docker {

/// No builder can make a partition image of the requested file system inside the graph.
extern const platform::errors::Error ErrNoOfflineBuilder;
/// The operating system has no in-graph build recipe.
extern const platform::errors::Error ErrNoBuildRecipe;

/// Matches a kernel configuration that has EROFS built in or as a module.
const RE2& ErofsKernelConfigPattern();

/// Entry of the final root-file-system archive -> file name in the artefacts directory.
const std::map<std::string, std::string>& SysPrepMetadataFiles();

}  // namespace internal::docker
