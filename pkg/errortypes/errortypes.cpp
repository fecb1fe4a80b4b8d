#include "pkg/errortypes/errortypes.h"

namespace pkg::errortypes {

const platform::errors::Error ErrUnsupportedOutputFormat = platform::errors::New("unsupported output format");
const platform::errors::Error ErrGivenPathIsDirectory = platform::errors::New("given file path is a directory");
const platform::errors::Error ErrFilePathUnresolved =
    platform::errors::New("could not resolve file path, define it with --file flag");

}  // namespace pkg::errortypes
