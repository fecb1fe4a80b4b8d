/*
 * Decides whether the process can go on as it is or has to replace itself with unshare.
 * EnsureRootless looks at the marker variable and the uid map, then at the effective uid, and only
 * then gathers the executable path, arguments and environment for execve. The new image starts
 * from the beginning and meets the same checks, where the marker and the changed uid map stop it
 * from re-executing again.
 */
#include "internal/buildkit/rootless.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "pkg/cmd/cmd.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "platform/filelock/filelock.h"
#include "platform/slog/logger.h"

extern char** environ;

namespace internal::buildkit {

namespace errors = platform::errors;

bool RunningInUserNS() {
  auto map = pkg::file::ReadFile("/proc/self/uid_map");
  if (!map) return false;
  std::istringstream in(*map);
  long long inside = -1, outside = -1, length = -1;
  in >> inside >> outside >> length;
  // Only the first extent counts. "0 0 4294967295" is the initial namespace and gives false; "0
  // 1000 1" gives true because outside is 1000. An empty map fails the extraction and gives false.
  if (!in) return false;
  return !(inside == 0 && outside == 0 && length == 4294967295LL);
}

bool isRootlessChild() {
  const char* v = std::getenv(kRootlessChildEnv);
  return v && *v;
}

bool InUserNamespaceOrChild() { return RunningInUserNS() || isRootlessChild(); }

std::vector<std::string> buildReexecArgv(const std::string& unshare, const std::string& self,
                                         const std::vector<std::string>& args) {
  // The "--" ends unshare's own options, so flags in args reach the program instead.
  std::vector<std::string> argv = {unshare, "-r", "-m", "--map-auto", "--", self};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

errors::Status EnsureRootless() {
  const bool child = isRootlessChild(), userns = RunningInUserNS();
  // Tested before the root check, so a stray marker is refused for root as well.
  if (child && !userns)
    return errors::Fail(errors::Errorf(
        "{} is set but the process is not running in a user namespace; unset this internal env var — it is set "
        "only by qkrctl's own unshare -r re-exec and must not be inherited or set manually",
        kRootlessChildEnv));
  if (userns || child) return {};
  if (geteuid() == 0) {
    platform::slog::Info("rootless BuildKit: already root — running embedded controller in the initial namespace, "
                         "skipping unshare -r");
    return {};
  }
  auto unshare = pkg::cmd::LookPath("unshare");
  if (!unshare)
    return errors::Fail(errors::New("rootless bake requires the 'unshare' binary on PATH; install util-linux"));

  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0)
    return errors::Fail(
        errors::Errorf("resolve own executable: {}", pkg::file::NewPathError("readlink", "/proc/self/exe", errno)));
  // readlink writes no terminator; the byte held back from its size leaves room for this one.
  self[n] = '\0';

  // The arguments the process was started with, after its own name.
  auto cmdline = pkg::file::ReadFile("/proc/self/cmdline");
  if (!cmdline) return errors::Fail(errors::Errorf("resolve own executable: {}", cmdline.error()));
  std::vector<std::string> args;
  // Each argument ends in a NUL, so "kr\0\0-f\0" yields "kr", "" and "-f"; empty arguments
  // survive.
  for (size_t i = 0; i < cmdline->size();) {
    size_t end = cmdline->find('\0', i);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(i, end - i));
    i = end + 1;
  }
  // The old argv[0] goes, since buildReexecArgv puts the resolved path in its place.
  if (!args.empty()) args.erase(args.begin());

  std::vector<std::string> argv = buildReexecArgv(*unshare, self, args);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // The locks the bake holds (its working directory's) pass to the child without a moment free.
  for (auto& entry : platform::filelock::ExecHandOver()) env.push_back(std::move(entry));
  env.push_back(std::string(kRootlessChildEnv) + "=1");

  // These pointers reach into argv and env, so neither vector may change from here until execve.
  std::vector<char*> c_argv, c_env;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  execve(unshare->c_str(), c_argv.data(), c_env.data());
  // Reached only when execve failed, as success never returns.
  return errors::Fail(errors::Errorf("exec {}: {}", *unshare, errors::New(pkg::file::ErrnoText(errno))));
}

}  // namespace internal::buildkit
