#include "internal/bakery/prebake/prebake.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/buildkit/buildkit.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "platform/buildengine/client/remote.h"
#include "platform/buildengine/wire/conn.h"
#include "platform/slog/logger.h"

namespace internal::bakery::prebake {

namespace errors = platform::errors;
namespace slog = platform::slog;
using errors::Status;

const errors::Error ErrOutputDirExistenceCheck = errors::New("prebake/output_dir: existence check failed");
const errors::Error ErrOutputDirCreate = errors::New("prebake/output_dir: create failed");
const errors::Error ErrBuildKitClientInit = errors::New("prebake/buildkit: grpc client init failed");
const errors::Error ErrBuildKitStreamOpen = errors::New("prebake/buildkit: stream open failed");
const errors::Error ErrBuildKitConnect = errors::New("prebake/buildkit: connect failed");
const errors::Error ErrHyperVOpenSession = errors::New("prebake/hyperv: open host resource WMI session failed");
const errors::Error ErrHyperVHostProbe = errors::New("prebake/hyperv: host resource probe failed");
const errors::Error ErrHyperVInsufficientCPUs = errors::New("prebake/hyperv: insufficient host cpus");
const errors::Error ErrHyperVInsufficientMemory = errors::New("prebake/hyperv: insufficient host memory");
const errors::Error ErrLocalK8sImagePathUnset =
    errors::New("prebake/local_k8s_image: feature flag enabled but local path is unset");

namespace {

/// The sentinel and the failure, printed on two lines, matching both.
errors::Error Joined(const errors::Error& sentinel, const errors::Error& failure) {
  return *errors::Join(std::vector<errors::Error>{sentinel, failure});
}

}  // namespace

Status Checks(const std::string& artifacts_dir, const gates::RootlessDecision& decision,
              const pkg::types::FeatureFlags* flags) {
  std::shared_ptr<pkg::types::FeatureFlags> loaded;
  if (!flags) {
    loaded = pkg::types::NewFeatureFlags();
    flags = loaded.get();
  }
  if (auto st = checkOutputDir(artifacts_dir); !st) return st;
  for (const auto& check : platformChecks(artifacts_dir, decision, flags))
    if (auto st = check(); !st) return st;
  return {};
}

Status checkOutputDir(const std::string& dir) {
  slog::Debug("Checking output directory", "path", dir);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return {};
  int err = errno;
  if (err != ENOENT)
    return errors::Fail(Joined(ErrOutputDirExistenceCheck,
                               errors::Errorf("prebake: output directory existence check failed: {}",
                                              pkg::file::NewPathError("stat", dir, err))));
  slog::Debug("Output directory does not exist, creating it", "path", dir);
  if (auto made = pkg::file::MkdirAll(dir, 0755); !made)
    return errors::Fail(
        Joined(ErrOutputDirCreate, errors::Errorf("prebake: create output directory failed: {}", made.error())));
  slog::Debug("Output directory created successfully", "path", dir);
  return {};
}

std::vector<Check> platformChecks(const std::string&, const gates::RootlessDecision& decision,
                                  const pkg::types::FeatureFlags*) {
  if (decision.Enabled()) return {};
  return {checkBuildKit};
}

Status checkBuildKit() {
  namespace engine = platform::buildengine;
  const std::string address = engine::client::kDefaultAddress;
  slog::Info("checking buildkit connection", "socket", address);
  if (auto path = engine::wire::SocketPath(address); !path)
    return errors::Fail(Joined(ErrBuildKitClientInit,
                               errors::Errorf("prebake: error invoking grpc client to test buildkit connection: {}",
                                              path.error())));
  auto conn = engine::wire::Dial(address);
  if (!conn) {
    slog::Error("buildkit is not running");
    // What a user can do about it comes last, after the failure the check reports.
    return errors::Fail(*errors::Join(std::vector<errors::Error>{
        ErrBuildKitStreamOpen, conn.error(), internal::buildkit::NoDaemonRemedy()}));
  }
  // The connection closes when conn goes out of scope, on every way out.
  if (auto sent = (*conn)->Send(nlohmann::json::object()); !sent)
    return errors::Fail(
        Joined(ErrBuildKitConnect, errors::Errorf("prebake: error connecting to buildkit: {}", sent.error())));
  return {};
}

}  // namespace internal::bakery::prebake
