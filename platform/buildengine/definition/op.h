#pragma once
// The operations of a marshalled build graph. Each operation has a canonical JSON form (sorted
// keys, no secret values: a secret is referenced by its id) from which its digest is computed;
// the canonical form names the inputs by their digests, so a digest covers the whole sub-graph.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errors/errors.h"

namespace platform::buildengine::definition {

struct Platform {
  std::string os = "linux";
  std::string architecture = "amd64";
  bool operator==(const Platform&) const = default;
};

/// One output of another operation.
struct Input {
  std::string digest;
  int output = 0;
  bool operator==(const Input&) const = default;
};

/// A source: "local://<name>" (attributes "includepatterns", "excludepatterns" as JSON lists).
struct SourceOp {
  std::string identifier;
  std::map<std::string, std::string> attrs;
};

/// The process of a RUN step.
struct ExecMeta {
  std::vector<std::string> args;
  std::vector<std::string> env;  // "KEY=value"
  std::string cwd = "/";
  std::string user;  // empty: root
};

enum class MountType { Bind, Secret };
/// Network of a RUN step: Default is the worker's (the host's), None an isolated loopback.
enum class NetMode { Default, Host, None };

struct SecretOpt {
  std::string id;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0400;
  bool optional = false;
};

struct ExecMount {
  MountType type = MountType::Bind;
  int input = -1;  // index into the operation's inputs; -1: an empty (scratch) tree
  std::string selector;  // path inside the input that is mounted ("" or "/": all of it)
  std::string dest;
  int output = -1;  // index of the output this writable mount produces; -1: none
  bool readonly = false;
  SecretOpt secret;  // type Secret only
};

struct ExecOp {
  ExecMeta meta;
  std::vector<ExecMount> mounts;  // mounts[0] is the root ("/")
  NetMode network = NetMode::Default;
};

/// A user or group given by id or by name (names resolve against the tree's /etc/passwd, /etc/group).
using UserOpt = std::variant<uint32_t, std::string>;
struct ChownOpt {
  std::optional<UserOpt> user;
  std::optional<UserOpt> group;
};

struct MkdirAction {
  std::string path;
  uint32_t mode = 0755;
  bool make_parents = false;
  std::optional<ChownOpt> owner;
};

struct MkfileAction {
  std::string path;
  uint32_t mode = 0644;
  std::string data;
  std::optional<ChownOpt> owner;
};

struct RmAction {
  std::string path;
  bool allow_not_found = false;
  bool allow_wildcard = false;
};

struct CopyAction {
  int input = -1;  // the operation input copied from
  std::string src;
  std::string dest;
  std::optional<ChownOpt> owner;
  std::optional<uint32_t> mode;
  bool follow_symlinks = false;
  bool dir_contents_only = false;
  bool create_dest_path = false;
  bool allow_wildcard = false;
  bool allow_empty_wildcard = false;
  std::vector<std::string> exclude_patterns;
};

using FileAction = std::variant<MkdirAction, MkfileAction, RmAction, CopyAction>;

/// File actions applied in order to a copy of the base input (an empty tree when base is -1).
struct FileOp {
  int base = -1;
  std::vector<FileAction> actions;
};

/// The inputs laid over each other in order; later ones win.
struct MergeOp {};

struct Op {
  std::vector<Input> inputs;
  Platform platform;
  std::variant<SourceOp, ExecOp, FileOp, MergeOp> kind;

  /// The number of outputs (one, or for a RUN step one plus one per writable mount).
  int NumOutputs() const;
};

/// Checks what the worker relies on: every input, file-action base, copy source, mount input and
/// output index in range; a RUN step has a root mount first, outputs numbered 0..n-1 once each,
/// and mount targets that are absolute and clean; a source has no inputs.
errors::Status Validate(const Op& op);

/// The canonical JSON form of an operation.
nlohmann::json ToJSON(const Op& op);
errors::Result<Op> FromJSON(const nlohmann::json& j);
/// The compact canonical text, or an error for text that is not valid UTF-8.
errors::Result<std::string> CanonicalText(const Op& op);
/// The digest of the canonical text.
errors::Result<std::string> DigestOf(const Op& op);
/// The canonical text of what an operation does by itself, which its cache key takes in beside
/// its inputs' keys: the inputs' digests are left out (only their outputs stay), and for a
/// content-addressed source so are its identifier's place and its attributes, only its scheme
/// staying.
errors::Result<std::string> KeyText(const Op& op, bool content_addressed_source);

}  // namespace platform::buildengine::definition
