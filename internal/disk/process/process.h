#pragma once
// Runs host programs for the disk steps in the ways the bake's command runner (pkg/cmd) does not
// offer: output discarded whatever the log level, and standard output and error captured
// together. The program is looked up on PATH and gets its arguments as a vector (never through
// a shell), with the inherited environment.
//
// Failures are those of pkg/cmd: `exec: "name": executable file not found in $PATH` (matching
// pkg::cmd::ErrNotFound), and a pkg::cmd::ExitError ("exit status 2", "signal: killed").

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace internal::disk::process {

/// Runs and waits with standard output and error discarded.
platform::errors::Status RunDiscard(const std::string& program,
                                    const std::vector<std::string>& args);

/// Runs and returns standard output and standard error together, as written.
platform::errors::Result<std::string> CombinedOutput(const std::string& program,
                                                     const std::vector<std::string>& args);

/// Runs and returns standard output; standard error is discarded.
platform::errors::Result<std::string> Output(const std::string& program,
                                             const std::vector<std::string>& args);

}  // namespace internal::disk::process
