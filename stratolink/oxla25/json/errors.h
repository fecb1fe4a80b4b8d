#pragma once
// Errors of JSON decoding that name the program's types.

#include <cstdint>
#include <string>

#include "platform/errors/errors.h"
#include "platform/rtype/type.h"

namespace stratolink::oxla25::json {

/// A JSON value that cannot be stored in its target.
class UnmarshalTypeError : public platform::errors::ErrorImpl {
 public:
  /// "bool", "string", "number", "array", "object", or "number " + text for a number that does
  /// not parse or fit.
  std::string Value;
  platform::rtype::Type Type;
  /// Where in the decoded text the mismatch was noticed.
  std::int64_t Offset = 0;
  /// The record holding the field, and the JSON names of the fields entered joined with ".".
  std::string Struct;
  std::string Field;

  std::string Message() const override;
};

/// The target of a decoding is not a reference to something; Type is invalid for none at all.
class InvalidUnmarshalError : public platform::errors::ErrorImpl {
 public:
  platform::rtype::Type Type;

  std::string Message() const override;
};

}  // namespace stratolink::oxla25::json
