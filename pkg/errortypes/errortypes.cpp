/*
 * Defines the sentinel errors and the one builder that adds a folder's name, so that code can
 * match the sentinel while the message names the folder.
 */
#include "pkg/errortypes/errortypes.h"

#include "platform/gocompat/strconv.h"

namespace pkg::errortypes {

const platform::errors::Error ErrUnsupportedOutputFormat = platform::errors::New("unsupported output format");
const platform::errors::Error ErrGivenPathIsDirectory = platform::errors::New("given file path is a directory");
const platform::errors::Error ErrFilePathUnresolved =
    platform::errors::New("could not resolve file path, define it with --file flag");

const platform::errors::Error ErrFolderInUse =
    platform::errors::New("another bake is using the folder");

platform::errors::Error FolderInUse(const std::string& folder) {
  // The sentinel is attached as a wrapped error, so its own text is not repeated in the message.
  return platform::errors::WrapWith(
      "another bake is using " + platform::gocompat::QuoteIfUnprintable(folder), {ErrFolderInUse});
}

}  // namespace pkg::errortypes
