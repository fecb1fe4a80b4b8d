#pragma once
// Runs host programs for the bake. Arguments are handed to the program as given (never through
// a shell); standard input is empty. Unless a function says otherwise, the program's output is
// shown only while the default logger writes DEBUG records, and then through that log, a DEBUG
// record "program output" a line (keys program, stream "stdout" or "stderr", line), never on our
// own streams; it is dropped otherwise. Standard error that is not shown is still read: a program
// that fails says why in the error, which ends with the last lines it wrote there.
//
// Every run is under the caller's context: cancelling it stops the program (SIGTERM, then
// SIGKILL after platform::process::kStopGrace) and the run fails with the context's error. The
// program stays in our process group, so that a terminal's ^C reaches it as it reaches us, and
// gets SIGTERM when we end, however we end: it can remove what it was writing, and never runs on
// after the bake is gone.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace pkg::cmd {

/// "executable file not found in $PATH", wrapped as `exec: "<name>": ...`.
extern const platform::errors::Error ErrNotFound;

/// A program that ran and did not succeed: "exit status <n>" or "signal: <name>", then, when
/// there are any, "; last output:" and the last lines it wrote, one a line, indented.
class ExitError : public platform::errors::ErrorImpl {
 public:
  explicit ExitError(int wait_status, std::vector<std::string> last_lines = {})
      : status_(wait_status), last_lines_(std::move(last_lines)) {}
  std::string Message() const override;
  /// The exit status, or -1 when a signal ended the program.
  int ExitCode() const;
  const std::vector<std::string>& LastLines() const { return last_lines_; }

 private:
  int status_;
  std::vector<std::string> last_lines_;
};

/// Most lines of a failed program's output an ExitError keeps, and most bytes read for them.
inline constexpr std::size_t kLastLines = 10;
inline constexpr std::size_t kLastOutputBytes = 8192;

/// The program to start for name: a name with a slash as given, any other the first executable
/// file of that name on PATH. Fails with `exec: "<name>": ...` wrapping ErrNotFound.
platform::errors::Result<std::string> LookPath(const std::string& name);

/// Whether the host is Windows; never in this build.
constexpr bool IsWindows() { return false; }

/// Runs program with args to its end. Fails when it is not found, cannot start, does not exit
/// with status 0 or is stopped by ctx.
platform::errors::Status QuietRun(const platform::context::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args);

/// As QuietRun, with env ("NAME=value") added to our environment, replacing an entry of the
/// same name; an empty env adds nothing.
platform::errors::Status QuietRunEnv(const platform::context::Context& ctx,
                                     const std::string& program, const std::string& env,
                                     const std::vector<std::string>& args);

/// Runs program with args and returns its standard output without leading and trailing white
/// space; its standard error is not shown. Fails as QuietRun, with no output.
platform::errors::Result<std::string> OutputRun(const platform::context::Context& ctx,
                                                const std::string& program,
                                                const std::vector<std::string>& args);

/// As QuietRun, with standard output and error dropped whatever the log level.
platform::errors::Status RunDiscard(const platform::context::Context& ctx,
                                    const std::string& program,
                                    const std::vector<std::string>& args);

/// Runs program with args and returns its standard output and error together, in the order they
/// were written and untrimmed. Fails as QuietRun, with no output (the error's last lines are
/// those of both).
platform::errors::Result<std::string> CombinedOutput(const platform::context::Context& ctx,
                                                     const std::string& program,
                                                     const std::vector<std::string>& args);

}  // namespace pkg::cmd
