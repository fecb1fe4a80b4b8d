#include "pkg/cache/cache.h"

#include "platform/fileio/walk.h"

namespace pkg::cache {

platform::errors::Status Clear() { return platform::fileio::RemoveContents(kFolder); }

}  // namespace pkg::cache
