#pragma once
// Sentinel errors of the image baker's commands and file utilities.

#include "platform/errors/errors.h"

namespace pkg::errortypes {

/// "unsupported output format": a log format other than plain and json.
extern const platform::errors::Error ErrUnsupportedOutputFormat;
/// "given file path is a directory".
extern const platform::errors::Error ErrGivenPathIsDirectory;
/// "could not resolve file path, define it with --file flag".
extern const platform::errors::Error ErrFilePathUnresolved;

}  // namespace pkg::errortypes
