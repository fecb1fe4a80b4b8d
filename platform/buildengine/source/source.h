#pragma once
// Sources: operations that bring a tree into the graph from outside (a client's local
// directory; registries come later). A source is identified by the scheme of its identifier.

#include <map>
#include <memory>
#include <string>

#include "platform/buildengine/definition/op.h"
#include "platform/buildengine/session/session.h"
#include "platform/buildengine/snapshot/snapshotter.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::source {

class Source {
 public:
  virtual ~Source() = default;
  /// The identifier scheme served, such as "local".
  virtual std::string Scheme() const = 0;
  /// A digest of everything outside the graph that the loaded tree depends on (for a local
  /// directory: the selected files' paths, metadata and contents). It enters the cache key.
  virtual errors::Result<std::string> Resolve(const definition::SourceOp& op, const session::Session& s) = 0;
  /// Whether what Resolve returns names the loaded tree by itself, checked as it is loaded, so
  /// that the same content found elsewhere (another address, a mirror, another name) is the
  /// same step: the cache key then leaves out the identifier's place and the attributes.
  virtual bool ContentAddressed() const { return false; }
  /// Loads the tree into a new committed snapshot and returns its name.
  virtual errors::Result<std::string> Load(const definition::SourceOp& op, const session::Session& s,
                                           snapshot::Snapshotter& snapshotter) = 0;
};

/// The sources of a worker by scheme.
class Manager {
 public:
  void Register(std::unique_ptr<Source> src);
  /// The source for an identifier "<scheme>://...", or an error for an unknown scheme.
  errors::Result<Source*> For(const std::string& identifier) const;

 private:
  std::map<std::string, std::unique_ptr<Source>> sources_;
};

}  // namespace platform::buildengine::source
