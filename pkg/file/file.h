#pragma once
// Small file operations the stages of a bake share.

#include <cstdint>
#include <string>

#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"

namespace pkg::file {

/// Whether path exists (following links; a directory counts). A missing path is false without
/// an error; any other failure is false with "error obtaining information for path <p>: <cause>".
platform::errors::Result<bool> Exists(const std::string& path);

/// The whole content of the file at path.
platform::errors::Result<std::string> GetByteValue(const std::string& path);

/// The whole content of a regular file, bounded; see platform::fileio::ReadFile.
using platform::fileio::ReadFile;

/// Atomic replacement of a file; see platform::fileio::WriteFile.
using platform::fileio::WriteFile;

/// In-place write of a regular file; see platform::fileio::WriteRegularFile.
using platform::fileio::WriteRegularFile;

/// Creation of a folder with its parents; see platform::fileio::MkdirAll.
using platform::fileio::MkdirAll;

/// Removes the file or empty directory at path: "remove <path>: <cause>" on failure.
platform::errors::Status Remove(const std::string& path);

/// Removes path and everything below it without following links; a missing path is no error.
platform::errors::Status RemoveAll(const std::string& path);

/// Renames source to target: "error renaming directories: <cause>" on failure.
platform::errors::Status Move(const std::string& source, const std::string& target);

}  // namespace pkg::file
