#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "pkg/clusterclient/client.h"
#include "pkg/cmd/cmd.h"
#include "platform/fileio/fileio.h"
#include "platform/fileio/oserror.h"
#include "pkg/log/log.h"
#include "platform/process/process.h"

namespace pkg::clusterclient {

namespace {

using namespace std::chrono_literals;

constexpr Duration kApplyInterval = 5s;
constexpr Duration kApplyTimeout = 30s;
constexpr const char* kKeepAppliedYamlEnv = "MKG_KEEP_APPLIED_YAML";

/// A scratch file of one apply attempt, removed when it goes out of scope unless
/// MKG_KEEP_APPLIED_YAML is set.
class AppliedFile {
 public:
  AppliedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  AppliedFile(const AppliedFile&) = delete;
  AppliedFile& operator=(const AppliedFile&) = delete;
  ~AppliedFile() {
    ::close(fd_);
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

 private:
  int fd_;
  std::string path_;
};

}  // namespace

errors::Status ClusterClient::ApplyWithRetry(const std::function<errors::Status()>& attempt) {
  auto got = poller_->PollImmediateWithGetter(kApplyInterval, kApplyTimeout, [&]() -> GetterResult {
    auto st = attempt();
    if (!st) return {{}, st.error()};
    return {};
  });
  if (!got) return errors::Fail(got.error());
  return {};
}

errors::Status ClusterClient::Apply(const std::string& yaml) {
  return ApplyWithRetry([&] { return KubectlApply(yaml); });
}

errors::Status ClusterClient::ApplyFile(const std::string& path) {
  return ApplyWithRetry([&] { return KubectlApplyFileImpl(path, false, ""); });
}

errors::Status ClusterClient::ApplyFileRecursively(const std::string& path, const std::string& ns) {
  return ApplyWithRetry([&] { return KubectlApplyFileImpl(path, true, ns); });
}

errors::Status ClusterClient::KubectlApply(const std::string& yaml) {
  std::filesystem::path dir = platform::fileio::TempDirectory();
  std::string tmpl = (dir / "kubeapply-XXXXXX").string();
  // mkstemp makes the file with mode 0600 and opens it exclusively, so nothing else can have
  // put a file or a link there first.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return errors::Fail(
        errors::Wrap(::platform::fileio::NewPathError("open", tmpl, errno), "unable to create temp file"));
  AppliedFile file(fd, tmpl);
  for (std::size_t off = 0; off < yaml.size();) {
    ssize_t n = ::write(fd, yaml.data() + off, yaml.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return errors::Fail(errors::Wrap(::platform::fileio::NewPathError("write", tmpl, errno),
                                       "unable to write temp file"));
    off += std::size_t(n);
  }
  return KubectlApplyFileImpl(file.path(), false, "");
}

errors::Status ClusterClient::KubectlApplyFileImpl(const std::string& path, bool recursive,
                                                   const std::string& ns) {
  std::vector<std::string> argv = {"kubectl", "apply"};
  if (!kube_config_path_.empty()) argv.insert(argv.end(), {"--kubeconfig", kube_config_path_});
  if (!current_context_.empty()) argv.insert(argv.end(), {"--context", current_context_});
  if (recursive) argv.push_back("--recursive");
  if (!ns.empty()) argv.insert(argv.end(), {"--namespace", ns});
  argv.insert(argv.end(), {"-f", path});
  auto program = ::pkg::cmd::LookPath("kubectl");
  if (!program)
    return errors::Fail(errors::Wrap(program.error(), "kubectl apply failed, output: "));
  ::platform::process::Options options;
  options.stdout_to = ::platform::process::Stream::kCapture;
  options.stderr_to = ::platform::process::Stream::kMerge;
  options.path = *program;
  auto run = ::platform::process::Run(argv, options);
  if (!run) return errors::Fail(errors::Wrap(run.error(), "kubectl apply failed, output: "));
  if (run->exit_code != 0 || run->signal != 0)
    return errors::Fail(
        errors::Wrap(errors::Error(std::make_shared<::pkg::cmd::ExitError>(run->wait_status)),
                     fmt::format("kubectl apply failed, output: {}", run->out)));
  return {};
}

}  // namespace pkg::clusterclient
