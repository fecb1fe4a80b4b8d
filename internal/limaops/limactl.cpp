/*
 * Runs a host program to its end and folds a failed launch or a bad exit into one ProgramRun,
 * whose error callers test. RunProgram gets any changed environment from EnvironmentWith, passes
 * launch errors through StartFailure, and wraps a non-zero status or a signal in an ExitError.
 */
#include "internal/limaops/limactl.h"

#include <memory>

#include "pkg/cmd/cmd.h"
#include "pkg/file/oserror.h"
#include "platform/process/process.h"

extern char** environ;

namespace internal::limaops {

namespace errors = platform::errors;
namespace process = platform::process;

errors::Result<std::string> LookPath(const std::string& program) { return pkg::cmd::LookPath(program); }

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args, bool merge,
                      const pkg::types::Env* env, std::size_t max_output) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options opts;
  opts.path = path;
  opts.stdout_to = process::Stream::kCapture;
  opts.stderr_to = merge ? process::Stream::kMerge : process::Stream::kCapture;
  if (env && !env->empty()) opts.env = EnvironmentWith(*env);
  opts.max_output = max_output;

  ProgramRun run;
  auto r = process::Run(argv, opts);
  if (!r) {
    run.exit_code = 1;
    run.error = StartFailure(path, r.error());
    return run;
  }
  // Filled before the exit check, so a failed run still carries what the program printed.
  run.out = std::move(r->out);
  run.err = std::move(r->err);
  if (r->exit_code != 0 || r->signal != 0) {
    auto exit = std::make_shared<pkg::cmd::ExitError>(r->wait_status);
    // Must precede the move below, which leaves exit null.
    run.exit_code = exit->ExitCode();
    run.error = errors::Error(std::move(exit));
  }
  return run;
}

errors::Error StartFailure(const std::string& path, const errors::Error& err) {
  // Errors of another type or step pass through unchanged.
  if (const auto* start = errors::As<process::StartError>(err))
    if (start->Step() == "fork" || start->Step() == "exec")
      return pkg::file::NewPathError("fork/exec", path, start->Errno());
  return err;
}

std::string FileArg(const std::string& path) { return path.starts_with('/') ? path : "./" + path; }

std::vector<std::string> EnvironmentWith(const pkg::types::Env& env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // With env {A: 2}, an inherited "A=1" is skipped here and "A=2" appended below; an entry
    // without '=' is compared whole.
    if (!env.contains(std::string(kv.substr(0, kv.find('='))))) out.emplace_back(kv);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace internal::limaops
