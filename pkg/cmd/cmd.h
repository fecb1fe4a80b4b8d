#pragma once
// Runs host programs for the bake. Arguments are handed to the program as given (never through
// a shell); standard input is empty. Unless a function says otherwise, the program's output is
// shown on our own standard output and error only while the default logger writes DEBUG
// records, and is dropped otherwise.

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace pkg::cmd {

/// "executable file not found in $PATH", wrapped as `exec: "<name>": ...`.
extern const platform::errors::Error ErrNotFound;

/// A program that ran and did not succeed: "exit status <n>" or "signal: <name>".
class ExitError : public platform::errors::ErrorImpl {
 public:
  explicit ExitError(int wait_status) : status_(wait_status) {}
  std::string Message() const override;
  /// The exit status, or -1 when a signal ended the program.
  int ExitCode() const;

 private:
  int status_;
};

/// The program to start for name: a name with a slash as given, any other the first executable
/// file of that name on PATH. Fails with `exec: "<name>": ...` wrapping ErrNotFound.
platform::errors::Result<std::string> LookPath(const std::string& name);

/// Whether the host is Windows; never in this build.
constexpr bool IsWindows() { return false; }

/// Runs program with args to its end. Fails when it is not found, cannot start or does not
/// exit with status 0.
platform::errors::Status QuietRun(const std::string& program, const std::vector<std::string>& args);

/// As QuietRun, with env ("NAME=value") added to our environment, replacing an entry of the
/// same name; an empty env adds nothing.
platform::errors::Status QuietRunEnv(const std::string& program, const std::string& env,
                                     const std::vector<std::string>& args);

/// Runs program with args and returns its standard output without leading and trailing white
/// space; its standard error is dropped. Fails as QuietRun, with no output.
platform::errors::Result<std::string> OutputRun(const std::string& program,
                                                const std::vector<std::string>& args);

/// As QuietRun, with standard output and error dropped whatever the log level.
platform::errors::Status RunDiscard(const std::string& program, const std::vector<std::string>& args);

/// Runs program with args and returns its standard output and error together, in the order they
/// were written and untrimmed. Fails as QuietRun, with no output.
platform::errors::Result<std::string> CombinedOutput(const std::string& program,
                                                     const std::vector<std::string>& args);

}  // namespace pkg::cmd
