#include "config/nodeutils/node.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <regex>

#include "platform/goyaml/decode.h"

namespace config::nodeutils {

namespace {

Node Convert(const YAML::Node& in) {
  Node out;
  out.line = in.Mark().line + 1;
  out.column = in.Mark().column + 1;
  switch (in.Type()) {
    case YAML::NodeType::Map:
      out.kind = Kind::Mapping;
      out.style = in.Style() == YAML::EmitterStyle::Flow ? Style::Flow : Style::Default;
      for (const auto& kv : in) {
        out.content.push_back(Convert(kv.first));
        out.content.push_back(Convert(kv.second));
      }
      break;
    case YAML::NodeType::Sequence:
      out.kind = Kind::Sequence;
      out.style = in.Style() == YAML::EmitterStyle::Flow ? Style::Flow : Style::Default;
      for (const auto& item : in) out.content.push_back(Convert(item));
      break;
    case YAML::NodeType::Null:
      out.kind = Kind::Scalar;
      out.value = in.Scalar();
      out.tag = "!!null";
      break;
    default:
      out.kind = Kind::Scalar;
      out.value = in.Scalar();
      // yaml-cpp marks quoted scalars with the non-specific tag "!".
      out.quoted = in.Tag() == "!";
      if (in.Tag() == "tag:yaml.org,2002:str") out.tag = "!!str";
      break;
  }
  return out;
}

}  // namespace

std::string Node::ShortTag() const {
  if (!tag.empty()) return tag;
  switch (kind) {
    case Kind::Mapping: return "!!map";
    case Kind::Sequence: return "!!seq";
    case Kind::Document: return "";
    case Kind::Alias: return "";
    case Kind::Scalar: break;
  }
  if (quoted) return "!!str";
  static const std::regex kNull("^(~|null|Null|NULL|)$");
  static const std::regex kBool("^(true|True|TRUE|false|False|FALSE)$");
  static const std::regex kInt("^[-+]?([0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$");
  static const std::regex kFloat(
      "^([-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN))$");
  if (std::regex_match(value, kNull)) return "!!null";
  if (std::regex_match(value, kBool)) return "!!bool";
  if (std::regex_match(value, kInt)) return "!!int";
  if (std::regex_match(value, kFloat)) return "!!float";
  return "!!str";
}

errors::Result<Node> Parse(std::string_view text) {
  // Bounded (depth, alias growth) and with merge keys resolved before the tree is copied.
  auto loaded = platform::goyaml::LoadNode(text);
  if (!loaded) return errors::Fail(loaded.error());
  try {
    const YAML::Node& root = *loaded;
    Node doc;
    doc.kind = Kind::Document;
    // A document of nothing but comments or white space has no root node.
    if (root.IsDefined() && !root.IsNull()) doc.content.push_back(Convert(root));
    return doc;
  } catch (const YAML::Exception& e) {
    return errors::Fail(errors::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg)));
  }
}

Node EmptyMapping() {
  Node n;
  n.kind = Kind::Mapping;
  n.style = Style::Block;
  n.tag = "!!map";
  return n;
}

}  // namespace config::nodeutils
