/*
 * Builds key and value node pairs and looks up or creates a path of keys inside a Node tree.
 * FindNodeWith descends one key at a time through GetNodeIndex and, if asked, fills gaps through
 * CreateNode.
 */
#include "config/nodeutils/nodeutils.h"

namespace config::nodeutils {

namespace {
Node PlainKey(const std::string& name) {
  Node k;
  k.kind = Kind::Scalar;
  k.value = name;
  return k;
}
}  // namespace

std::vector<Node> CreateSequenceNode(const std::string& name) {
  Node seq;
  seq.kind = Kind::Sequence;
  return {PlainKey(name), seq};
}

std::vector<Node> CreateMappingNode(const std::string& name) {
  Node map;
  map.kind = Kind::Mapping;
  return {PlainKey(name), map};
}

std::vector<Node> CreateScalarNode(const std::string& key, const std::string& value) {
  Node k = PlainKey(key);
  // The explicit tag keeps text such as "true" a string; without it ShortTag would give !!bool.
  k.tag = "!!str";
  Node v = PlainKey(value);
  v.tag = "!!str";
  return {k, v};
}

std::optional<std::vector<Node>> CreateNode(const std::string& name, const std::string& value, Kind kind) {
  switch (kind) {
    case Kind::Sequence: return CreateSequenceNode(name);
    case Kind::Mapping: return CreateMappingNode(name);
    case Kind::Scalar: return CreateScalarNode(name, value);
    default: return std::nullopt;
  }
}

// Returns the position of the value, not the key: in a, 1, b, 2 the key b gives 3. The first of
// duplicate keys wins.
int GetNodeIndex(const std::vector<Node>& content, const std::string& key) {
  for (size_t i = 0; i + 1 < content.size(); i += 2)
    if (content[i].value == key) return static_cast<int>(i + 1);
  return -1;
}

Node* FindNodeWith(Node& start, const CfgNode& cfg) {
  Node* node = &start;
  for (const auto& key : cfg.Keys) {
    node->style = Style::Block;
    int idx = GetNodeIndex(node->content, key.Name);
    if (idx == -1) {
      if (!cfg.ForceCreate) return nullptr;
      auto created = CreateNode(key.Name, key.Value, key.Type);
      if (!created) return nullptr;
      node->content.insert(node->content.end(), created->begin(), created->end());
      idx = GetNodeIndex(node->content, key.Name);
      if (idx == -1) return nullptr;
    }
    // Taken after the insertion, which may move the vector's elements. The returned pointer is
    // likewise valid only until a vector above it changes.
    node = &node->content[static_cast<size_t>(idx)];
  }
  node->style = Style::Block;
  return node;
}

}  // namespace config::nodeutils
