#pragma once
// Runs a helper program directly (no shell): arguments are passed as given, the program is found
// on PATH, standard input is fed from a text and standard output and error are collected.

#include <chrono>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::oci {

struct ProcessResult {
  int exit_code = 0;  ///< exit status, or 128 + signal number
  std::string out;
  std::string err;
};

/// Runs argv[0] (searched on PATH when it has no '/') with argv, feeding input on standard
/// input. Fails only when the program cannot be started or outlives timeout (it is then killed);
/// a non-zero exit is reported in the result.
errors::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                         const std::string& input,
                                         std::chrono::milliseconds timeout);

}  // namespace platform::oci
