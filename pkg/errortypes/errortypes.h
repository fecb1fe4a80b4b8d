#pragma once
// Sentinel errors of the image baker's commands and file utilities.

#include <string>

#include "platform/errors/errors.h"

namespace pkg::errortypes {

/// "unsupported output format": a log format other than plain and json.
extern const platform::errors::Error ErrUnsupportedOutputFormat;
/// "given file path is a directory".
extern const platform::errors::Error ErrGivenPathIsDirectory;
/// "could not resolve file path, define it with --file flag".
extern const platform::errors::Error ErrFilePathUnresolved;

/// "another bake is using the folder": what FolderInUse matches.
extern const platform::errors::Error ErrFolderInUse;
/// "another bake is using <folder>" (the folder quoted only when it holds what is not
/// printable), matching ErrFolderInUse: a working or artefacts folder another bake holds.
platform::errors::Error FolderInUse(const std::string& folder);

}  // namespace pkg::errortypes
