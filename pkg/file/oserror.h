#pragma once
// Errors of file-system calls: the bake's stages use the platform's path errors.

#include "platform/fileio/oserror.h"

namespace pkg::file {

using platform::fileio::ErrnoText;
using platform::fileio::IsNotExist;
using platform::fileio::LinkError;
using platform::fileio::NewLinkError;
using platform::fileio::NewPathError;
using platform::fileio::PathError;

}  // namespace pkg::file
