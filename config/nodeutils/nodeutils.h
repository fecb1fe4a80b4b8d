#pragma once
// Operations on a parsed YAML document that create and find keys in place.

#include <optional>
#include <string>
#include <vector>

#include "config/nodeutils/node.h"

namespace config::nodeutils {

/// The kind of node FindNode creates for a missing key.
struct Key {
  std::string Name;
  std::string Value;
  Kind Type = Kind::Mapping;
};

struct CfgNode {
  bool ForceCreate = false;
  std::vector<Key> Keys;
};

inline auto WithForceCreate() {
  return [](CfgNode& c) { c.ForceCreate = true; };
}
inline auto WithKeys(std::vector<Key> keys) {
  return [keys = std::move(keys)](CfgNode& c) { c.Keys = keys; };
}

/// A plain key scalar and a new node of the kind; nothing for another kind.
std::optional<std::vector<Node>> CreateNode(const std::string& name, const std::string& value, Kind kind);
std::vector<Node> CreateSequenceNode(const std::string& name);
std::vector<Node> CreateMappingNode(const std::string& name);
/// Two plain "!!str" scalars: the key and the value.
std::vector<Node> CreateScalarNode(const std::string& key, const std::string& value);

/// The position of the value that follows the first key (at an even position) equal to key, or -1.
int GetNodeIndex(const std::vector<Node>& content, const std::string& key);

/// Walks the keys from start; a missing key is created when ForceCreate is set, else nothing is
/// found. Every node on the way is set to block style. The node of the last key.
Node* FindNodeWith(Node& start, const CfgNode& cfg);
template <typename... Opts>
Node* FindNode(Node& start, Opts&&... opts) {
  CfgNode cfg;
  (opts(cfg), ...);
  return FindNodeWith(start, cfg);
}

}  // namespace config::nodeutils
