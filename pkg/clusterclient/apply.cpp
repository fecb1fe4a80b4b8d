#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "pkg/clusterclient/client.h"
#include "pkg/cmd/cmd.h"
#include "pkg/log/log.h"
#include "platform/fileio/fileio.h"
#include "platform/fileio/oserror.h"
#include "platform/process/process.h"

namespace pkg::clusterclient {

namespace {

using namespace std::chrono_literals;

constexpr Duration kApplyInterval = 5s;
constexpr Duration kApplyTimeout = 30s;
constexpr const char* kKeepAppliedYamlEnv = "MKG_KEEP_APPLIED_YAML";
/// What kubectl may take of each request it makes.
constexpr const char* kRequestTimeout = "30s";
/// The end of kubectl's output kept for an error: enough for its messages, however many objects
/// it reports.
constexpr std::size_t kKeptOutput = std::size_t{1} << 20;

/// A scratch file of one apply attempt, removed when it goes out of scope unless
/// MKG_KEEP_APPLIED_YAML is set.
class AppliedFile {
 public:
  AppliedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  AppliedFile(const AppliedFile&) = delete;
  AppliedFile& operator=(const AppliedFile&) = delete;
  ~AppliedFile() {
    if (fd_ >= 0) ::close(fd_);
    const char* keep = std::getenv(kKeepAppliedYamlEnv);
    if (keep && *keep) {
      ::pkg::log::Infof("Applied yaml saved at {}", path_);
      return;
    }
    if (::unlink(path_.c_str()) != 0)
      ::pkg::log::Infof("Unable to remove file {}, Error: {}", path_,
                        ::platform::fileio::NewPathError("remove", path_, errno).Message());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  /// Closes the file before kubectl reads it, checked.
  errors::Status Close() { return ::platform::fileio::Close(std::exchange(fd_, -1), path_); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

errors::Status ClusterClient::ApplyWithRetry(
    const std::function<errors::Status(Duration)>& attempt) {
  // The poll keeps its own time (the poller's clock); kubectl runs in real time, and no attempt
  // may run past the apply's 30 s. Once they are spent, an attempt gives the last real one's
  // error again instead of starting kubectl.
  const auto deadline = std::chrono::steady_clock::now() + kApplyTimeout;
  std::optional<errors::Error> last;
  auto got = poller_->PollImmediateWithGetter(kApplyInterval, kApplyTimeout, [&]() -> GetterResult {
    const Duration left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero() && last) return {{}, last};
    auto st = attempt(std::max(left, Duration(1ms)));
    if (!st) {
      last = st.error();
      return {{}, st.error()};
    }
    return {};
  });
  if (!got) return errors::Fail(got.error());
  return {};
}

errors::Status ClusterClient::Apply(const std::string& yaml) {
  return ApplyWithRetry([&](Duration left) { return KubectlApply(yaml, left); });
}

errors::Status ClusterClient::ApplyFile(const std::string& path) {
  return ApplyWithRetry([&](Duration left) { return KubectlApplyFileImpl(path, false, "", left); });
}

errors::Status ClusterClient::ApplyFileRecursively(const std::string& path, const std::string& ns) {
  return ApplyWithRetry([&](Duration left) { return KubectlApplyFileImpl(path, true, ns, left); });
}

errors::Status ClusterClient::KubectlApply(const std::string& yaml, Duration time_limit) {
  std::filesystem::path dir = platform::fileio::TempDirectory();
  std::string tmpl = (dir / "kubeapply-XXXXXX").string();
  // mkstemp makes the file with mode 0600 and opens it exclusively, so nothing else can have
  // put a file or a link there first.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return errors::Fail(errors::Wrap(::platform::fileio::NewPathError("open", tmpl, errno),
                                     "unable to create temp file"));
  AppliedFile file(fd, tmpl);
  auto written = ::platform::fileio::WriteAll(fd, yaml, tmpl);
  if (written) written = file.Close();
  if (!written) return errors::Fail(errors::Wrap(written.error(), "unable to write temp file"));
  return KubectlApplyFileImpl(file.path(), false, "", time_limit);
}

errors::Status ClusterClient::KubectlApplyFileImpl(const std::string& path, bool recursive,
                                                   const std::string& ns, Duration time_limit) {
  std::vector<std::string> argv = {"kubectl", "apply"};
  if (!kube_config_path_.empty()) argv.insert(argv.end(), {"--kubeconfig", kube_config_path_});
  if (!current_context_.empty()) argv.insert(argv.end(), {"--context", current_context_});
  if (recursive) argv.push_back("--recursive");
  if (!ns.empty()) argv.insert(argv.end(), {"--namespace", ns});
  argv.insert(argv.end(), {"--request-timeout", kRequestTimeout, "-f", path});
  auto program = ::pkg::cmd::LookPath("kubectl");
  if (!program)
    return errors::Fail(errors::Wrap(program.error(), "kubectl apply failed, output: "));
  ::platform::process::Options options;
  options.stdout_to = ::platform::process::Stream::kCapture;
  options.stderr_to = ::platform::process::Stream::kMerge;
  options.path = *program;
  // kubectl and whatever it starts (credential plug-ins) end together when the time is up, and
  // with us when we end.
  options.own_process_group = true;
  options.timeout = std::chrono::ceil<std::chrono::milliseconds>(time_limit);
  options.max_output = kKeptOutput;
  options.keep_last_output = true;
  auto run = ::platform::process::Run(argv, options);
  if (!run) return errors::Fail(errors::Wrap(run.error(), "kubectl apply failed, output: "));
  if (run->exit_code != 0 || run->signal != 0)
    return errors::Fail(
        errors::Wrap(errors::Error(std::make_shared<::pkg::cmd::ExitError>(run->wait_status)),
                     fmt::format("kubectl apply failed, output: {}", run->out)));
  return {};
}

}  // namespace pkg::clusterclient
