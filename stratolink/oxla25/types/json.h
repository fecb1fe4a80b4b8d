#pragma once
// JSON streams with the platform's type discriminators: "_typeName" names the concrete type of a
// polymorphic value, "_value" holds a value that is not a record or map.

#include "stratolink/oxla25/json/stream.h"

namespace stratolink::oxla25::types {

/// A decoder reading from r whose type names resolve through the registry (`TypeFunc`), then
/// through the ten primitive schema names; other names fall to the codec's built-in ones.
json::Decoder NewJSONDecoder(json::Reader& r);

/// An encoder writing to w that names the type of the top-level value and of every record and
/// map, with the primitive schema names (`QuorbiTypeName`).
json::Encoder NewJSONEncoder(json::Writer& w);

}  // namespace stratolink::oxla25::types
