#pragma once
// What the virtual-machine operations share about running host programs: finding them on PATH,
// running them with their output captured together, and the environment they get.

#include <optional>
#include <string>
#include <vector>

#include "pkg/types/vm_specs.h"
#include "platform/errors/errors.h"

namespace internal::limaops {

/// The path of program on PATH, or the lookup error (`exec: "<name>": executable file not
/// found in $PATH`).
platform::errors::Result<std::string> LookPath(const std::string& program);

/// A finished run: what the program wrote, and, when it could not start or did not exit with
/// 0, why (a start error, or "exit status 3" / "signal: killed").
struct ProgramRun {
  std::string out;  ///< standard output, or both streams when they were merged
  std::string err;  ///< standard error when kept apart
  std::optional<platform::errors::Error> error;
  int exit_code = 0;  ///< 0; the exit status; -1 after a signal; 1 when it never ran
};

/// Runs the program at path with args (no shell, standard input empty) to its end. With merge
/// both streams land in `out` in the order written. With env, the program gets
/// EnvironmentWith(env) instead of ours. With max_output, a program that writes more than that
/// to either stream is killed and the run fails with the process layer's ErrOutputTooLarge.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args, bool merge,
                      const pkg::types::Env* env = nullptr, std::size_t max_output = 0);

/// The error of a program at path that could not be started, as the system words it
/// ("fork/exec <path>: <cause>").
platform::errors::Error StartFailure(const std::string& path, const platform::errors::Error& err);

/// A path as a word that a host program reads as a file name: a relative one gets "./" before
/// it, so that it is never taken for an option ("-x.yaml") or a protocol ("nbd:...").
std::string FileArg(const std::string& path);

/// Our environment with each entry of env added as "name=value", in name order, each replacing
/// a variable of the same name.
std::vector<std::string> EnvironmentWith(const pkg::types::Env& env);

}  // namespace internal::limaops
