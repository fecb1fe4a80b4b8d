#pragma once
// The value forms of schemas that are not plain records: free JSON values kept as text, and the
// members that hold either a schema or something else (a list of schemas, a flag, a list of
// names). Their JSON forms are written here by hand; the records around them are generated.

#include <string>

#include "pkg/api/runtime/codec.h"

namespace pkg::api::apiextensions::v1 {

namespace runtime = ::pkg::api::runtime;

struct JSONSchemaProps;

/// Any JSON value, kept as the text it was read from (number text, escapes and key order
/// included) and written compacted. Empty text is the absent value and is written as null. Text
/// set by code that is not one JSON value is never written as it is: runtime::TryMarshal fails
/// and runtime::Marshal writes null in its place.
struct JSON {
  std::string raw;

  bool operator==(const JSON&) const = default;
};

/// The items of a list: one schema for every item, or one schema per position. A non-empty list
/// wins over the single schema when written.
struct JSONSchemaPropsOrArray {
  runtime::Box<JSONSchemaProps> schema;
  runtime::List<JSONSchemaProps> json_schemas;
};

/// Whether further members (items) are allowed, or the schema they must follow (which allows
/// them). Written as the schema when there is one, else as the flag.
struct JSONSchemaPropsOrBool {
  bool allows = false;
  runtime::Box<JSONSchemaProps> schema;
};

/// A dependency: a schema, or the names of the members that must be present too. A non-empty
/// list wins over the schema when written; neither is written as null.
struct JSONSchemaPropsOrStringArray {
  runtime::Box<JSONSchemaProps> schema;
  runtime::List<std::string> property;
};

namespace codec {
extern const runtime::FieldType kJSON;
extern const runtime::FieldType kJSONSchemaPropsOrArray;
extern const runtime::FieldType kJSONSchemaPropsOrBool;
extern const runtime::FieldType kJSONSchemaPropsOrStringArray;
}  // namespace codec

}  // namespace pkg::api::apiextensions::v1
