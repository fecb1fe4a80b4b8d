/*
 * Finds a host program, runs it to its end and turns the outcome into text or an error. The public
 * run functions end up in one internal Run, handing it a RunRequest whose Output mode says where
 * the two streams go. Run resolves the name through LookPath, fills process::Options and calls
 * process::Run; in the shown mode the program's bytes pass through ShownLines into the log
 * meanwhile. Run then sorts the outcome: a start failure becomes a path error, another process
 * error passes through, an unsuccessful wait status becomes an ExitError, and success hands back
 * the captured output.
 */
#include "pkg/cmd/cmd.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/fileio/oserror.h"
#include "platform/gocompat/path.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/process/process.h"
#include "platform/slog/logger.h"

extern char** environ;

namespace pkg::cmd {

namespace errors = platform::errors;
namespace process = platform::process;
using errors::Error;
using errors::Result;
using errors::Status;

const Error ErrNotFound = errors::New("executable file not found in $PATH");

namespace {

// Separate from ErrNotFound, so that errors::Is does not take a program found through a relative
// PATH entry for a missing one.
const Error ErrDot = errors::New("cannot run executable found relative to current directory");

std::string ExecErrorText(const std::string& name, const Error& cause) {
  return fmt::format("exec: {}: {}", platform::gocompat::Quote(name), cause.Message());
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // stat follows symbolic links, so a link to a program passes. Directories commonly carry execute
  // bits too, hence the explicit test.
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0 && access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  // Nothing is checked here: a missing file with a slash in its name shows only when process::Run
  // fails to start it.
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t i = 0;
  // The <= gives an empty last entry its pass: for "/bin:" (5 characters) i goes 0, 5, 6, and the
  // pass at 5 looks in ".". An unset PATH likewise gives one pass, in ".".
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view dir = j > i ? path.substr(i, j - i) : std::string_view(".");
    i = j + 1;
    std::string candidate = platform::gocompat::CleanPath(std::string(dir) + "/" + name);
    if (!IsExecutable(candidate)) continue;
    // CleanPath turns "./tool" into "tool", so the first character tells a relative hit. Such a
    // hit ends the search; later entries are not tried.
    if (candidate.front() != '/')
      return errors::Fail(errors::WrapWith(ExecErrorText(name, ErrDot), {ErrDot}));
    return candidate;
  }
  return errors::Fail(errors::WrapWith(ExecErrorText(name, ErrNotFound), {ErrNotFound}));
}

namespace {

// Our environment with entry added last, earlier entries of its name removed.
std::vector<std::string> EnvironmentWith(const std::string& entry) {
  std::string_view key = std::string_view(entry).substr(0, entry.find('='));
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Whole names are compared, so adding "PATH=x" leaves "PATHEXT=y" in place.
    if (kv.substr(0, kv.find('=')) != key) out.emplace_back(kv);
  }
  out.push_back(entry);
  return out;
}

// kShow logs both streams; kDrop discards standard output but keeps standard error for a failure's
// message; kCapture keeps the two apart; kCombined merges standard error into standard output.
enum class Output { kShow, kDrop, kCapture, kCombined };

// A shown program's output as records of the bake's log at DEBUG, one a line, so that the log
// stays the only thing on its stream (a JSON log stays JSON). A line longer than kMaxShownLine
// is logged in pieces of that size; a last line without its line end is logged as the run ends.
class ShownLines {
 public:
  static constexpr std::size_t kMaxShownLine = 16384;

  explicit ShownLines(std::string program) : program_(std::move(program)) {}
  // A copy would hold the same pending text, and both destructors would log it.
  ShownLines(const ShownLines&) = delete;
  ShownLines& operator=(const ShownLines&) = delete;
  ~ShownLines() {
    for (int stream : {1, 2})
      if (!pending_[stream - 1].empty()) Log(stream, pending_[stream - 1]);
  }

  // Between calls each pending text is shorter than kMaxShownLine, so room is at least 1 and each
  // pass makes progress. Bytes may stop anywhere in a line; the rest joins on a later call. For
  // 16390 x's and then "end", 16384 are logged as one piece, and the 6 left wait and come out as
  // "xxxxxxend".
  void Take(int stream, std::string_view bytes) {
    std::string& pending = pending_[stream == 1 ? 0 : 1];
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      const std::size_t room = kMaxShownLine - pending.size();
      if (nl == std::string_view::npos && bytes.size() < room) {
        pending.append(bytes);
        return;
      }
      const std::size_t take = std::min(nl == std::string_view::npos ? room : nl, room);
      pending.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      // A newline right after a full piece ends that piece's line; left in place, it would log an
      // extra empty record.
      if (!bytes.empty() && bytes.front() == '\n') bytes.remove_prefix(1);
      Log(stream, pending);
      pending.clear();
    }
  }

 private:
  void Log(int stream, std::string_view line) const {
    if (line.ends_with('\r')) line.remove_suffix(1);
    platform::slog::Debug("program output", "program", program_, "stream",
                          stream == 1 ? "stdout" : "stderr", "line", line);
  }

  std::string program_;
  std::string pending_[2];
};

// The last kLastLines non-blank lines of text, without their line ends. A text that was cut at
// its front leaves its first line out, as that is likely cut too.
std::vector<std::string> LastLines(std::string_view text, bool cut) {
  if (cut) {
    const auto nl = text.find('\n');
    // A cut text with no newline is all one partial line, so nothing of it is kept.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming serves only the blank test; a kept line keeps its indentation.
    if (!platform::gocompat::TrimSpace(line).empty()) lines.push_back(line);
    at = nl + 1;
  }
  const std::size_t from = lines.size() > kLastLines ? lines.size() - kLastLines : 0;
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

// ctx is a reference, so the caller's context must outlive the request.
struct RunRequest {
  const platform::context::Context& ctx;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> extra_env;
  Output output = Output::kDrop;
};

Result<std::string> Run(const RunRequest& req) {
  auto path = LookPath(req.program);
  if (!path) return errors::Fail(path.error());

  std::vector<std::string> argv;
  argv.reserve(req.args.size() + 1);
  // argv[0] is the name as the caller gave it, while opts.path below is the file LookPath found.
  argv.push_back(req.program);
  argv.insert(argv.end(), req.args.begin(), req.args.end());

  process::Options opts;
  opts.path = *path;
  if (req.extra_env) opts.env = EnvironmentWith(*req.extra_env);
  std::optional<ShownLines> shown;
  switch (req.output) {
    case Output::kShow:
      // Through the log: a reader of the bake's output that goes away leaves the program
      // running, as it leaves the bake.
      opts.stdout_to = opts.stderr_to = process::Stream::kShow;
      shown.emplace(req.program);
      opts.show = [&shown](int stream, std::string_view bytes) { shown->Take(stream, bytes); };
      break;
    case Output::kDrop:
      opts.stdout_to = process::Stream::kDiscard;
      opts.stderr_to = process::Stream::kCapture;
      break;
    case Output::kCapture:
      opts.stdout_to = process::Stream::kCapture;
      opts.stderr_to = process::Stream::kCapture;
      break;
    case Output::kCombined:
      opts.stdout_to = process::Stream::kCapture;
      opts.stderr_to = process::Stream::kMerge;
      break;
  }
  // Standard error not shown is read for the error of a failure: its end says why.
  if (req.output != Output::kShow) opts.stderr_tail = kLastOutputBytes;
  // The programs write the bake's files (the VMDK among them): SIGTERM when we end lets one
  // remove what it was writing before it ends too.
  opts.death_signal = SIGTERM;
  opts.ctx = req.ctx;

  auto r = process::Run(argv, opts);
  // Logs unfinished lines before the outcome is reported. opts.show still refers to shown, so it
  // must not be called from here on.
  shown.reset();
  if (!r) {
    // Starting failures read as Go's: the step and the path it was tried on.
    if (const auto* start = errors::As<process::StartError>(r.error())) {
      const std::string& step = start->Step();
      // Both steps concern the program's file, so the resolved path is named; the "open" step
      // names /dev/null instead, and other steps the program as requested.
      if (step == "fork" || step == "exec")
        return errors::Fail(platform::fileio::NewPathError("fork/exec", *path, start->Errno()));
      if (step == "open") return errors::Fail(platform::fileio::NewPathError("open", "/dev/null", start->Errno()));
      return errors::Fail(platform::fileio::NewPathError(step, req.program, start->Errno()));
    }
    return errors::Fail(r.error());
  }
  // WEXITSTATUS has a meaning only after WIFEXITED, so a signal's end is caught first. Combined
  // output is held whole, hence no cut; a standard error of 8192 bytes or more counts as cut and
  // loses its first line.
  if (!WIFEXITED(r->wait_status) || WEXITSTATUS(r->wait_status) != 0)
    return errors::Fail(Error(std::make_shared<ExitError>(
        r->wait_status, req.output == Output::kCombined ? LastLines(r->out, false)
                                                        : LastLines(r->err, r->err.size() >= kLastOutputBytes))));
  return std::move(r->out);
}

Output QuietOutput() {
  // Asked anew for each run, so a changed default logger takes effect from the next one.
  return platform::slog::Default().Enabled(platform::slog::LevelDebug) ? Output::kShow
                                                                       : Output::kDrop;
}

}  // namespace

std::string ExitError::Message() const {
  std::string m;
  if (WIFSIGNALED(status_)) {
    std::string name = strsignal(WTERMSIG(status_));
    // strsignal gives "Killed" for SIGKILL, and the message reads "signal: killed". The cast is
    // needed because tolower is undefined for negative values other than EOF.
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    m = "signal: " + name;
  } else {
    m = fmt::format("exit status {}", WEXITSTATUS(status_));
  }
  if (!last_lines_.empty()) {
    m += "; last output:";
    for (const auto& l : last_lines_) m += "\n  " + l;
  }
  return m;
}

// A program that exits with 137 gives 137, while one killed by SIGKILL gives -1, so the two stay
// distinct.
int ExitError::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

Status QuietRun(const platform::context::Context& ctx, const std::string& program,
                const std::vector<std::string>& args) {
  return QuietRunEnv(ctx, program, "", args);
}

Status QuietRunEnv(const platform::context::Context& ctx, const std::string& program,
                   const std::string& env, const std::vector<std::string>& args) {
  std::optional<std::string> extra;
  if (!env.empty()) extra = env;
  auto r = Run(
      {.ctx = ctx, .program = program, .args = args, .extra_env = extra, .output = QuietOutput()});
  if (!r) return errors::Fail(r.error());
  return {};
}

Result<std::string> OutputRun(const platform::context::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  auto r = Run({.ctx = ctx,
                .program = program,
                .args = args,
                .extra_env = std::nullopt,
                .output = Output::kCapture});
  if (!r) return errors::Fail(r.error());
  return std::string(platform::gocompat::TrimSpace(*r));
}

Status RunDiscard(const platform::context::Context& ctx, const std::string& program,
                  const std::vector<std::string>& args) {
  // Asks for kDrop directly instead of through QuietOutput, which is what makes the log level
  // irrelevant.
  if (auto r = Run({.ctx = ctx,
                    .program = program,
                    .args = args,
                    .extra_env = std::nullopt,
                    .output = Output::kDrop});
      !r)
    return errors::Fail(r.error());
  return {};
}

Result<std::string> CombinedOutput(const platform::context::Context& ctx,
                                   const std::string& program,
                                   const std::vector<std::string>& args) {
  return Run({.ctx = ctx,
              .program = program,
              .args = args,
              .extra_env = std::nullopt,
              .output = Output::kCombined});
}

}  // namespace pkg::cmd
