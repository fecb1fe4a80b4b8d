/*
 * Turns YAML text into the editable Node tree and works out the type tag of a scalar. Parse loads
 * the text through goyaml, then Convert copies the yaml-cpp tree recursively, so the result no
 * longer refers to the library's nodes. Tags are mostly left empty at that point; ShortTag
 * resolves them on demand from the kind, the quoting and the PlainIs functions, so a value edited
 * later resolves by its new text.
 */
#include "config/nodeutils/node.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <string_view>

#include "platform/goyaml/decode.h"

namespace config::nodeutils {

namespace {

Node Convert(const YAML::Node& in) {
  Node out;
  // yaml-cpp counts lines and columns from 0, while Node and the error texts count from 1.
  out.line = in.Mark().line + 1;
  out.column = in.Mark().column + 1;
  switch (in.Type()) {
    case YAML::NodeType::Map:
      out.kind = Kind::Mapping;
      out.style = in.Style() == YAML::EmitterStyle::Flow ? Style::Flow : Style::Default;
      for (const auto& kv : in) {
        // Key and value are pushed as neighbours: {a: 1, b: 2} becomes the four nodes a, 1, b, 2.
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
      // Keeps an explicit string tag, without which !!str 5 would resolve to !!int.
      if (in.Tag() == "tag:yaml.org,2002:str") out.tag = "!!str";
      break;
  }
  return out;
}

// The plain-scalar forms of the YAML 1.1 core tags, read in one pass each (a pattern matcher
// would recurse once per character of a long scalar).
bool PlainIsNull(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

// Just these spellings count; "yes" or "tRUE" stays a string.
bool PlainIsBool(std::string_view v) {
  return v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE";
}

// At least one character of v from pos on, all passing is; pos moves past them.
template <typename Pred>
bool PlainRun(std::string_view v, std::size_t& pos, Pred is) {
  const std::size_t start = pos;
  while (pos < v.size() && is(v[pos])) ++pos;
  return pos > start;
}

bool PlainDigit(char c) { return c >= '0' && c <= '9'; }

// The sign is dropped before the prefix is tested, so -0x1F is an integer.
bool PlainIsInt(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  std::size_t pos = 0;
  if (v.starts_with("0o")) {
    pos = 2;
    if (PlainRun(v, pos, [](char c) { return c >= '0' && c <= '7'; }) && pos == v.size()) return true;
  } else if (v.starts_with("0x")) {
    pos = 2;
    if (PlainRun(v, pos, [](char c) { return PlainDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }) &&
        pos == v.size())
      return true;
  }
  // A failed prefix form is tried again as decimal: for "0o8" the run stops at the "o" with pos 1
  // of 3, so it is no integer.
  pos = 0;
  return PlainRun(v, pos, PlainDigit) && pos == v.size();
}

bool PlainIsFloat(std::string_view v) {
  // Tested before the sign is removed, so "-.inf" is a float but "-.nan" is not.
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return true;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  if (v == ".inf" || v == ".Inf" || v == ".INF") return true;
  std::size_t pos = 0;
  if (v.starts_with('.')) {
    pos = 1;
    if (!PlainRun(v, pos, PlainDigit)) return false;
  } else {
    if (!PlainRun(v, pos, PlainDigit)) return false;
    if (pos < v.size() && v[pos] == '.') {
      ++pos;
      // The result is ignored because digits after the point are optional: "1." is a float,
      // whereas "." alone fails above.
      PlainRun(v, pos, PlainDigit);
    }
  }
  if (pos < v.size() && (v[pos] == 'e' || v[pos] == 'E')) {
    ++pos;
    if (pos < v.size() && (v[pos] == '-' || v[pos] == '+')) ++pos;
    if (!PlainRun(v, pos, PlainDigit)) return false;
  }
  return pos == v.size();
}

}  // namespace

// The order of the tests matters. Quoting comes first, so "12" in quotes is a string, and integers
// come before floats, because a plain 12 also passes PlainIsFloat.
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
  if (PlainIsNull(value)) return "!!null";
  if (PlainIsBool(value)) return "!!bool";
  if (PlainIsInt(value)) return "!!int";
  if (PlainIsFloat(value)) return "!!float";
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
    // Gives exceptions thrown while copying the same "yaml: line N:" form, again with a line
    // counted from 1.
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
