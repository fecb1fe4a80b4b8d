#pragma once
// Runs a program directly (no shell): arguments are passed as given, the program is found on
// PATH, standard input is fed from a text, and standard output and error are collected.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::process {

/// The program was not found (wrapped in Run's error).
extern const errors::Error ErrNotFound;

struct Options {
  std::string input;                                  ///< fed on standard input
  std::optional<std::vector<std::string>> env;        ///< the whole environment ("K=V"); none: ours
  std::chrono::milliseconds timeout{0};               ///< the program is killed after this; 0: no limit
  bool pass_stderr = false;                           ///< standard error goes to ours, not collected
  std::string dir;                                    ///< working directory; empty: ours
};

struct ProcessResult {
  int exit_code = 0;  ///< exit status, or 128 + signal number
  std::string out;
  std::string err;
};

/// Runs argv[0] (searched on PATH when it has no '/') with argv. Fails only when the program
/// cannot be started or outlives the time-out (it is then killed); a non-zero exit is reported in
/// the result. The program inherits no descriptor of ours but the three standard ones.
errors::Result<ProcessResult> Run(const std::vector<std::string>& argv, const Options& opts = {});

/// Run with an input and a time-out.
inline errors::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const std::string& input,
                                                std::chrono::milliseconds timeout) {
  return Run(argv, Options{.input = input, .env = std::nullopt, .timeout = timeout, .pass_stderr = false, .dir = ""});
}

}  // namespace platform::process
