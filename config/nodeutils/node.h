#pragma once
// A YAML document as a tree of nodes that can be edited in place: a mapping's content is a list
// in which keys and values alternate, a sequence's content its items, a scalar its value.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace config::nodeutils {

namespace errors = platform::errors;

enum class Kind { Document, Sequence, Mapping, Scalar, Alias };
enum class Style { Default, Flow, Block };

struct Node {
  Kind kind = Kind::Scalar;
  Style style = Style::Default;
  std::string tag;    // "!!str", "!!map", ... (empty: resolved from the value)
  std::string value;  // scalars only
  std::vector<Node> content;
  int line = 0;
  int column = 0;
  bool quoted = false;  // a scalar written in quotes

  /// The tag as the YAML core schema resolves it ("!!str", "!!int", "!!bool", "!!null", ...).
  std::string ShortTag() const;
};

/// Parses one YAML document. A document without content gives a Document node with no content.
/// The error text is "yaml: line N: <reason>".
errors::Result<Node> Parse(std::string_view text);

/// An empty mapping in block style.
Node EmptyMapping();

}  // namespace config::nodeutils
