#pragma once
// The solver walks a definition from its result: a vertex whose cache key is in the cache is
// taken from there (its inputs are not needed); every other vertex runs once, after its inputs,
// with independent vertices in parallel. The cached results the vertices that run are given are
// vouched for by the backend before any runs. The first failure or a cancellation stops the
// solve and the steps still running.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/buildengine/definition/definition.h"
#include "platform/buildengine/session/session.h"
#include "platform/buildengine/solver/cache.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::solver {

/// What the solver needs of a worker.
class Backend {
 public:
  virtual ~Backend() = default;
  /// The outside-world part of a source's cache key.
  virtual errors::Result<std::string> ResolveSource(const definition::SourceOp& op,
                                                    const session::Session& s) = 0;
  /// Whether that part names the source's tree by itself, wherever the source is found: the
  /// key then leaves out the identifier's place and the attributes.
  virtual bool ContentAddressed(const definition::SourceOp& /*op*/) { return false; }
  /// Runs a vertex on the snapshots of its inputs ("" for an empty tree); returns one snapshot per
  /// output.
  virtual errors::Result<std::vector<std::string>> Exec(
      const definition::Vertex& v, const std::vector<std::string>& inputs,
      const session::Session& s, const std::function<void(int, std::string_view)>& output) = 0;
  /// Vouches for the cached snapshots that the steps a solve runs are given, before any of them
  /// starts; an error stops the solve.
  virtual errors::Status CheckInputs(const std::vector<std::string>& /*snapshots*/,
                                     const session::Session& /*s*/) {
    return {};
  }
};

class Solver {
 public:
  /// parallelism: the most vertices running at once (0: the number of processors).
  Solver(Backend& backend, CacheStore& cache, int parallelism = 0);

  /// The cache key of every vertex by digest: its digest, its inputs' keys and, for sources, the
  /// digest of what they read from outside the graph. A content-addressed source, and every
  /// vertex on one, takes what its operation does by itself (definition::KeyText) in place of
  /// its digest: such a key names content, not places, so a step on an image found at another
  /// address has the key it had there.
  errors::Result<std::map<std::string, std::string>> CacheKeys(const definition::Definition& def,
                                                               const session::Session& s);
  /// Solves the definition and returns the snapshot of its result ("" for an empty tree).
  errors::Result<std::string> Solve(const definition::Definition& def, const session::Session& s);

 private:
  Backend& backend_;
  CacheStore& cache_;
  int parallelism_;
};

}  // namespace platform::buildengine::solver
