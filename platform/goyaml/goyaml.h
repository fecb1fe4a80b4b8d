#pragma once
// YAML encoding with the exact output of Go's YAML encoder (the one behind the JSON-to-YAML
// conversion used across Kubernetes tools): block style, two-blank indentation, sequences under
// a mapping key not indented, "{}" and "[]" for empty collections, strings quoted whenever a
// YAML 1.1 reader would take them for another type, long lines folded at 80 columns.

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::goyaml {

struct Options {
  /// Write mapping keys in the encoder's map key order (see KeyLess); otherwise in the
  /// object's own order.
  bool sort_keys = true;
  /// Spaces per nesting level of block collections and literal blocks.
  int indent = 2;
};

/// The YAML document for v, ending with one line feed. Strings that would read as another
/// type ("", "yes", "on", "null", "1.10", "0x1F", "2001-12-14", "1:20" ...) are double-quoted;
/// strings that cannot be plain for their characters (leading indicators, ": ", " #", outer
/// blanks) are single-quoted; strings with control or non-printable characters are
/// double-quoted with escapes; strings with line feeds take the literal block form ("|", "|-",
/// "|+"). Floats are written in Go's %g form (1e+06, .inf, .nan). Invalid UTF-8 strings are
/// written as !!binary base64, which Decode reads back into the same bytes. Binary values fail.
errors::Result<std::string> Marshal(const nlohmann::ordered_json& v, const Options& opts = {});

/// Several documents in one stream, as one encoder writes them: each after the first begins
/// with "---" (on its own line before a collection, "--- " before a scalar). No documents
/// give the empty text.
errors::Result<std::string> MarshalDocuments(std::span<const nlohmann::ordered_json> docs,
                                             const Options& opts = {});

/// Converts a JSON document to YAML as the JSON-to-YAML conversion does: the JSON is decoded
/// (integers stay integers, other numbers become floats) and the value encoded by Marshal.
/// Fails with the JSON decoder's message.
errors::Result<std::string> JSONToYAML(std::string_view json, const Options& opts = {});

}  // namespace platform::goyaml
