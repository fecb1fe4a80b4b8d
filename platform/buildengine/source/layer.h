#pragma once
// Image layers applied to a tree: a layer is a tar stream of changes to the layers below it.
// Entries replace what is there; a ".wh.<name>" entry deletes <name> of the lower layers and a
// ".wh..wh..opq" entry empties its directory of everything the lower layers put there.

#include <string>

#include "platform/errors/errors.h"
#include "platform/oci/image.h"

namespace platform::buildengine::source {

/// Applies the layer blob at blob_path, compressed as c, to the tree at root (the lower layers'
/// tree, such as a prepared snapshot on them). The uncompressed stream must have the digest
/// diff_id (not checked when empty). Owners, modes, times, extended attributes, symbolic and hard
/// links and fifos are kept; device nodes only where fsutil::CanMakeDevices. No entry may lead out of
/// root, through ".." or through a symbolic link.
errors::Status ApplyLayer(const std::string& root, const std::string& blob_path, oci::Compression c,
                          const std::string& diff_id);

/// Unpacks the plain tar stream read from fd (from its current offset; data of entries that need
/// none is seeked over when fd can seek) into root, with the rules of ApplyLayer except that
/// ".wh." names are ordinary names: the stream is a whole tree, not a change to one.
errors::Status UnpackTree(const std::string& root, int fd);

}  // namespace platform::buildengine::source
