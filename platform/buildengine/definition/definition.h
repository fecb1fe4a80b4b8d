#pragma once
// A marshalled build graph: its operations in dependency order (every input before its user),
// each under its digest, and the output that is the graph's result.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/buildengine/definition/op.h"

namespace platform::buildengine::definition {

/// One operation of the graph; the name is shown in progress and error texts and is not digested.
struct Vertex {
  std::string digest;
  std::string name;
  Op op;
};

class Definition {
 public:
  /// Appends a vertex; a digest already present is ignored. Inputs must already be present.
  errors::Status Add(Vertex v);
  void SetResult(std::optional<Input> result) { result_ = std::move(result); }

  const std::vector<Vertex>& Vertices() const { return vertices_; }
  /// The vertex of a digest, or null.
  const Vertex* Find(const std::string& digest) const;
  /// The graph's result; nothing for an empty (scratch) result.
  const std::optional<Input>& Result() const { return result_; }

  /// The graph as indented JSON with sorted keys: {"ops": [...], "result": ...}; each op is its
  /// canonical form plus "digest" and "name". Secrets appear by id only.
  std::string Dump() const;
  /// The "ops" list of the dump.
  nlohmann::json OpsJSON() const;
  /// Reads a dump back, checking every digest and that inputs come before their users.
  static errors::Result<Definition> Parse(std::string_view dump);

 private:
  std::vector<Vertex> vertices_;
  std::map<std::string, size_t> index_;
  std::optional<Input> result_;
};

}  // namespace platform::buildengine::definition
