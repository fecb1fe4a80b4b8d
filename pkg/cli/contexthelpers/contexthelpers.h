#pragma once
// The active context of the ozv configuration that the release commands work against.

#include "config/client_config.h"

namespace pkg::cli::contexthelpers {

/// One active context of the configuration (read without the lock): the "kubernetes" one when
/// several types have one; "no current context set", naming the file read, when there is none.
platform::errors::Result<config::Context> GetActiveContext();

}  // namespace pkg::cli::contexthelpers
