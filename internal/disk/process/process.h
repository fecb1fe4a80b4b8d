#pragma once
// Runs host programs for the disk steps: the program is looked up on PATH and gets its
// arguments as a vector (never through a shell), with the inherited environment.
//
// Failures read like Go's os/exec errors: `exec: "name": executable file not found in $PATH`,
// "exit status 2", "signal: killed".

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace internal::disk::process {

/// Runs and waits; the program's standard output and error reach the process's own only when
/// the default logger is enabled at DEBUG, and are discarded otherwise.
platform::errors::Status QuietRun(const std::string& program, const std::vector<std::string>& args);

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
