#pragma once
// Runs a program directly (no shell): arguments are passed as given, the program is found on
// PATH, standard input is fed from a text, and standard output and error are collected, passed
// through to ours, dropped, or collected together as the caller chooses. A program may also be
// started in the background, with a reaper that reports its end. A program never outlives us: it
// gets a death signal when we end, however we end (SIGKILL included), in its own process group or
// in ours. (The kernel drops the death signal of a program that starts with other credentials
// than ours, set-user-ID or with file capabilities: such a program can outlive us.)

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace platform::process {

/// The program was not found (wrapped in Run's error).
extern const errors::Error ErrNotFound;
/// The program outlived its time-out and was killed (wrapped in Run's error).
extern const errors::Error ErrTimedOut;
/// The program wrote more than Options::max_output and was killed (wrapped in Run's error).
extern const errors::Error ErrOutputTooLarge;

/// The program's path: name itself when it has a slash (and is an executable file), else the
/// first executable file of that name in a directory of PATH (a default search path when PATH is
/// unset). Empty and relative elements of PATH are skipped: a program is never taken from the
/// working directory. Fails with ErrNotFound.
errors::Result<std::string> LookPath(const std::string& name);

/// Where one of the program's output streams goes.
enum class Stream {
  kCapture,  ///< collected into the result
  kInherit,  ///< our own stream of the same number
  kDiscard,  ///< dropped (/dev/null)
  kMerge,    ///< standard error only: wherever standard output goes; with kCapture on standard
             ///< output both land in ProcessResult::out in the order they were written
  kShow,     ///< copied to our stream of the same number as it comes, a side output there: once
             ///< ours takes nothing more (a reader gone, a closed terminal), the rest is dropped
             ///< and the program runs on undisturbed. Standard error's tail is kept as captured.
             ///< With Options::show set, handed to it instead.
};

/// Takes what a program writes on a stream shown (kShow) as it comes: the stream's number (1 or 2)
/// and the next bytes, called on the thread that runs the program. It must not fail or wait long.
using ShowOutput = std::function<void(int stream, std::string_view bytes)>;

struct Options {
  std::string input;                                  ///< fed on standard input; empty: /dev/null
  std::optional<std::vector<std::string>> env;        ///< the whole environment ("K=V"); none: ours
  std::chrono::milliseconds timeout{0};               ///< the program is killed after this; 0: no limit
  bool pass_stderr = false;                           ///< standard error goes to ours (as stderr_to = kInherit)
  std::string dir;                                    ///< working directory; empty: ours
  Stream stdout_to = Stream::kCapture;                ///< standard output (kMerge is refused)
  Stream stderr_to = Stream::kCapture;                ///< standard error, unless pass_stderr
  std::string path{};  ///< the file to start, argv[0] staying as given; empty: argv[0] itself
  /// Where a stream shown goes; none: our stream of the same number.
  ShowOutput show{};
  /// The program leads a process group of its own, and a time-out kills the whole group (its
  /// children too), not the program alone.
  bool own_process_group = false;
  /// Standard input is ours (a terminal the program may prompt on) instead of `input`. With
  /// own_process_group and our terminal in the foreground, the program's group gets the
  /// terminal for its run.
  bool inherit_stdin = false;
  /// Most bytes captured of each stream; a program that writes more is killed (its group with
  /// own_process_group) and Run fails with ErrOutputTooLarge. 0: no limit.
  std::size_t max_output = 0;
  /// With max_output: a program that writes more runs on, and each stream keeps the last
  /// max_output bytes it wrote (the end of a program's output says how it ended).
  bool keep_last_output = false;
  /// Standard error, when captured, keeps only the last this many bytes the program wrote there,
  /// however much that is (the program runs on, whatever max_output says); 0: as max_output says.
  std::size_t stderr_tail = 0;
  /// Sent to the program when we end (by any signal, SIGKILL included, or by exiting), in or out
  /// of our process group. SIGTERM lets a program remove what it was writing; the program starts
  /// with the signal's default action even where we had it ignored or handled.
  int death_signal = SIGKILL;
  /// Cancelling it stops the program: SIGTERM (its group with own_process_group), SIGKILL once it
  /// has not ended kStopGrace later; Run then fails with the context's error. Under a context
  /// cancelled already nothing is started.
  context::Context ctx = context::Context::Background();
};

/// How long a program told to stop by a cancelled context has to end before it is killed.
inline constexpr std::chrono::seconds kStopGrace{3};

struct ProcessResult {
  int exit_code = 0;    ///< exit status, or 128 + signal number
  int signal = 0;       ///< the signal that ended the program; 0: it exited
  int wait_status = 0;  ///< the status as waitpid gave it
  std::string out;
  std::string err;
};

/// The program could not be started. Its text is `run "<argv[0]>": ...`; when exec found no
/// such program (and no working directory was asked for) it wraps ErrNotFound.
class StartError : public errors::ErrorImpl {
 public:
  StartError(std::string program, std::string step, int code, bool not_found);
  std::string Message() const override;
  std::vector<errors::Error> Unwrap() const override;
  /// The call that failed: "pipe", "open", "fork", "chdir" or "exec".
  const std::string& Step() const { return step_; }
  int Errno() const { return code_; }

 private:
  std::string program_;
  std::string step_;
  int code_;
  bool not_found_;
};

/// Runs argv[0] (searched on PATH when it has no '/', unless opts.path names the file) with
/// argv. Fails only when the program cannot be started (a StartError), outlives the time-out (it
/// is then killed) or is stopped by opts.ctx (the error wraps the context's, "run "<argv[0]>":
/// context canceled"); a non-zero exit or a signal is reported in the result. The program
/// inherits no descriptor of ours but the three standard ones. It is started and waited for on
/// the calling thread, which so outlives it (the death signal follows the thread that started a
/// program).
errors::Result<ProcessResult> Run(const std::vector<std::string>& argv, const Options& opts = {});

/// Run with an input and a time-out.
inline errors::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const std::string& input,
                                                std::chrono::milliseconds timeout) {
  return Run(argv, Options{.input = input, .env = std::nullopt, .timeout = timeout, .pass_stderr = false, .dir = ""});
}

/// Called on the reaper thread with how a background program ended; `out` holds its standard
/// output and error together, in the order written.
using ExitHandler = std::function<void(ProcessResult)>;

/// Starts argv as Run does (PATH, opts.path, opts.env, opts.dir, opts.death_signal; input,
/// time-out, stream choices and the context are not used: the program runs on after the call)
/// with standard input from /dev/null and standard output and error into one buffer, and returns
/// its process id as soon as it runs. A detached reaper thread starts it, waits for its end, reaps
/// it and calls on_exit. Nobody waits for the reaper: once the process starts to exit no handler
/// is called any more (one already running is let finish), and a program still running gets its
/// death signal when the process is gone. Objects with static storage that on_exit uses must exist
/// before the first call, so that they outlive that cut-off.
errors::Result<pid_t> StartBackground(const std::vector<std::string>& argv, const Options& opts,
                                      ExitHandler on_exit);

}  // namespace platform::process
