#include "pkg/cmd/cmd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "platform/gocompat/strconv.h"
#include "platform/slog/logger.h"

extern char** environ;

namespace pkg::cmd {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using errors::Status;

const Error ErrNotFound = errors::New("executable file not found in $PATH");

namespace {

const Error ErrDot = errors::New("cannot run executable found relative to current directory");

std::string ExecErrorText(const std::string& name, const Error& cause) {
  return fmt::format("exec: {}: {}", platform::gocompat::Quote(name), cause.Message());
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0 && access(path.c_str(), X_OK) == 0;
}

// The program to start: a name with a slash as given, any other searched on PATH.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view dir = j > i ? path.substr(i, j - i) : std::string_view(".");
    i = j + 1;
    std::string candidate = file::Join(dir, name);
    if (!IsExecutable(candidate)) continue;
    if (candidate.front() != '/')
      return errors::Fail(errors::WrapWith(ExecErrorText(name, ErrDot), {ErrDot}));
    return candidate;
  }
  return errors::Fail(errors::WrapWith(ExecErrorText(name, ErrNotFound), {ErrNotFound}));
}

// Our environment with entry added last, earlier entries of its name removed.
std::vector<std::string> EnvironmentWith(const std::string& entry) {
  std::string_view key = std::string_view(entry).substr(0, entry.find('='));
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.substr(0, kv.find('=')) != key) out.emplace_back(kv);
  }
  out.push_back(entry);
  return out;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

enum class Output { kShow, kDrop, kCapture };

struct RunRequest {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> extra_env;
  Output output = Output::kDrop;
};

Result<std::string> Run(const RunRequest& req) {
  auto path = LookPath(req.program);
  if (!path) return errors::Fail(path.error());

  std::vector<std::string> argv_store;
  argv_store.reserve(req.args.size() + 1);
  argv_store.push_back(req.program);
  argv_store.insert(argv_store.end(), req.args.begin(), req.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (req.extra_env) {
    env_store = EnvironmentWith(*req.extra_env);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  int pipe_fds[2] = {-1, -1};
  if (req.output == Output::kCapture && pipe2(pipe_fds, O_CLOEXEC) != 0)
    return errors::Fail(file::NewPathError("pipe", req.program, errno));

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  switch (req.output) {
    case Output::kShow:
      break;
    case Output::kDrop:
      posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
      break;
    case Output::kCapture:
      posix_spawn_file_actions_adddup2(&actions.fa, pipe_fds[1], 1);
      posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
      break;
  }
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &actions.fa, nullptr, argv.data(), env);
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    return errors::Fail(file::NewPathError("fork/exec", *path, rc));
  }

  std::string out;
  if (pipe_fds[0] >= 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(pipe_fds[0]);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Fail(file::NewPathError("wait", *path, errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return errors::Fail(Error(std::make_shared<ExitError>(status)));
  return out;
}

Output QuietOutput() {
  return platform::slog::Default().Enabled(platform::slog::LevelDebug) ? Output::kShow
                                                                       : Output::kDrop;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ExitError::Message() const {
  if (WIFSIGNALED(status_)) {
    std::string name = strsignal(WTERMSIG(status_));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("exit status {}", WEXITSTATUS(status_));
}

int ExitError::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

Status QuietRun(const std::string& program, const std::vector<std::string>& args) {
  auto r =
      Run({.program = program, .args = args, .extra_env = std::nullopt, .output = QuietOutput()});
  if (!r) return errors::Fail(r.error());
  return {};
}

Status QuietRunEnv(const std::string& program, const std::string& env,
                   const std::vector<std::string>& args) {
  std::optional<std::string> extra;
  if (!env.empty()) extra = env;
  auto r = Run({.program = program, .args = args, .extra_env = extra, .output = QuietOutput()});
  if (!r) return errors::Fail(r.error());
  return {};
}

Result<std::string> OutputRun(const std::string& program, const std::vector<std::string>& args) {
  auto r = Run(
      {.program = program, .args = args, .extra_env = std::nullopt, .output = Output::kCapture});
  if (!r) return errors::Fail(r.error());
  return std::string(TrimSpace(*r));
}

}  // namespace pkg::cmd
