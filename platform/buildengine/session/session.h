#pragma once
// What the client lends the engine for one solve: the host directories offered as local sources,
// the attachables (such as a build-secret store), the cancellation flag and the status sink.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/buildengine/session/cancel.h"
#include "platform/buildengine/session/status.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::session {

/// A read-only view of a host directory: only the entries the patterns select are visible.
struct LocalDir {
  std::string path;
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;
};

/// A client-side provider handed to the engine with a solve.
class Attachable {
 public:
  virtual ~Attachable() = default;
};

/// A store of build secrets by id.
class SecretStore : public Attachable {
 public:
  /// The secret's value, nothing when the store has no such id, or an error.
  virtual errors::Result<std::optional<std::string>> GetSecret(std::string_view id) const = 0;
};

/// A secret store over a fixed table.
class MapSecretStore final : public SecretStore {
 public:
  explicit MapSecretStore(std::map<std::string, std::string, std::less<>> secrets)
      : secrets_(std::move(secrets)) {}
  errors::Result<std::optional<std::string>> GetSecret(std::string_view id) const override;

 private:
  std::map<std::string, std::string, std::less<>> secrets_;
};

/// What sources keep from resolving to loading within one solve (such as the manifest a tag
/// named), so that a load uses what its solve's key names even when a concurrent solve resolved
/// the same source to something else. The solver attaches one to every solve.
class SolveMemo final : public Attachable {
 public:
  std::shared_ptr<const void> Get(const std::string& key) const;
  void Put(const std::string& key, std::shared_ptr<const void> value);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const void>> values_;
};

/// One solve's session.
struct Session {
  std::map<std::string, LocalDir> local_dirs;
  std::vector<std::shared_ptr<Attachable>> attachables;
  CancelToken cancel;
  StatusSink* status = nullptr;

  /// Asks every secret store in turn; nothing when none has the id.
  errors::Result<std::optional<std::string>> GetSecret(std::string_view id) const;
  /// The solve's memo; null when none is attached.
  SolveMemo* Memo() const;
  /// Sends an update when a sink is attached.
  void Report(SolveStatus st) const {
    if (status) status->Write(std::move(st));
  }
};

}  // namespace platform::buildengine::session
