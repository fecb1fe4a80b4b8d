#pragma once
// Build-graph states: immutable values. Every step returns a new state that points at its
// inputs; nothing runs until the graph is marshalled and solved. A state also carries the
// environment, working directory and user that RUN steps on it use.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/buildengine/definition/definition.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::llb {

/// The search path RUN steps get when their environment has none.
inline constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

using definition::ChownOpt;
using definition::NetMode;
using definition::UserOpt;

/// Owner and group root.
ChownOpt RootOwner();

struct MkdirOptions {
  bool make_parents = false;
  std::optional<ChownOpt> owner;
};

struct MkfileOptions {
  std::optional<ChownOpt> owner;
};

struct RmOptions {
  bool allow_not_found = false;
  bool allow_wildcard = false;
};

struct CopyOptions {
  std::optional<ChownOpt> owner;
  std::optional<uint32_t> mode;
  bool follow_symlinks = false;
  bool dir_contents_only = false;
  bool create_dest_path = false;
  bool allow_wildcard = false;
  bool allow_empty_wildcard = false;
  std::vector<std::string> exclude_patterns;
};

struct LocalOptions {
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;
};

class State;
struct RunOptions;
class ExecState;

namespace detail {
struct Node;
struct Meta {
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd = "/";
  std::string user;
};
}  // namespace detail

class State {
 public:
  /// The empty file system.
  State();

  bool IsScratch() const { return node_ == nullptr && !err_; }

  State Mkdir(const std::string& path, uint32_t mode, MkdirOptions opts = {}) const;
  State Mkfile(const std::string& path, uint32_t mode, std::string data, MkfileOptions opts = {}) const;
  State Rm(const std::string& path, RmOptions opts = {}) const;
  /// Copies src (a path of from) to dest in this state.
  State Copy(const State& from, const std::string& src, const std::string& dest, CopyOptions opts = {}) const;

  /// A RUN step on this state.
  ExecState Run(RunOptions opts) const;
  /// A RUN step of a command text split by shell-word rules.
  ExecState Run(const std::string& command) const;

  /// Sets an environment variable for later RUN steps (replacing an earlier value).
  State AddEnv(const std::string& key, const std::string& value) const;
  /// Sets the working directory; a relative path is taken from the current one.
  State Dir(const std::string& path) const;
  /// Sets the user of later RUN steps ("name", "uid", "uid:gid", "name:group").
  State User(const std::string& user) const;

  std::optional<std::string> GetEnv(const std::string& key) const;
  std::string GetDir() const;

  /// Marshals the graph that ends in this state into a definition for the platform.
  errors::Result<definition::Definition> Marshal(const definition::Platform& platform = {}) const;

 protected:
  friend State Local(const std::string&, LocalOptions);
  friend State Image(const std::string&, const struct ImageOptions&);
  friend State Merge(const std::vector<State>&);
  friend class ExecState;
  State(std::shared_ptr<const detail::Node> node, int output, std::shared_ptr<const detail::Meta> meta);
  static State Failed(errors::Error err);
  State WithFileAction(definition::FileAction action, const State* from, std::string name) const;

  std::shared_ptr<const detail::Node> node_;
  int output_ = 0;
  std::shared_ptr<const detail::Meta> meta_;
  std::optional<errors::Error> err_;
};

/// A state mounted into a RUN step.
struct Mount {
  std::string target;
  State source;  // scratch: an empty directory
  bool readonly = false;
  std::string selector;  // mount only this path of the source
};

/// A build secret mounted as a file.
struct SecretMount {
  std::string id;
  std::string path;  // empty: /run/secrets/<id>
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0400;
  bool required = true;  // a missing secret fails the step; otherwise the mount is left out
};

struct RunOptions {
  /// The argument vector, run unchanged...
  std::vector<std::string> args;
  /// ...or, when not empty, a command text split into it by shell-word rules.
  std::string command;
  std::vector<std::pair<std::string, std::string>> env;  // added to the state's environment
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  std::vector<Mount> mounts;
  std::vector<SecretMount> secrets;
  NetMode network = NetMode::Default;
  /// Shown for the step in progress and errors instead of "RUN <args>"; not part of its digest.
  std::string display_name = {};
};

/// The result of a RUN step: the root file system, and the writable mounts after the step.
class ExecState : public State {
 public:
  /// The root file system after the step (this state itself).
  State Root() const { return *this; }
  /// The tree of the writable mount at target after the step.
  State GetMount(const std::string& target) const;

 private:
  friend class State;
  ExecState(State root, std::map<std::string, int> outputs) : State(std::move(root)), outputs_(std::move(outputs)) {}
  std::map<std::string, int> outputs_;
};

/// How an image reference is resolved when the graph is solved: Default asks the registry each
/// time; PreferLocal uses an image the engine already holds without asking it.
enum class ResolveMode { Default, PreferLocal };

/// What RUN steps on an image take from its configuration.
struct ImageConfig {
  std::vector<std::string> env;  // "KEY=value"
  std::string working_dir;
  std::string user;
};

/// Looks an image's configuration up while the graph is built (an engine client is one).
class ImageMetaResolver {
 public:
  virtual ~ImageMetaResolver() = default;
  virtual errors::Result<ImageConfig> ResolveImageConfig(const std::string& ref, ResolveMode mode) = 0;
};

struct ImageOptions {
  ResolveMode resolve_mode = ResolveMode::Default;
  /// When set, the state takes the image's environment, working directory and user for its RUN
  /// steps; otherwise RUN steps on it run as root in "/" with the default search path.
  ImageMetaResolver* meta_resolver = nullptr;
};

/// The linux/amd64 root file system of a registry image ("ubuntu:22.04", "host:5000/a/b@sha256:...").
State Image(const std::string& ref, const ImageOptions& opts = {});

/// A host directory offered by the client under name, filtered by the patterns.
State Local(const std::string& name, LocalOptions opts = {});
/// The states laid over each other in order (later ones win); scratch states are skipped.
State Merge(const std::vector<State>& states);
/// The empty file system.
inline State Scratch() { return State(); }

}  // namespace platform::buildengine::llb
