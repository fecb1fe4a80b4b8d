/*
 * Builds the texts of the two decoding errors from their public fields, choosing the wording by
 * which of them are filled in.
 */
#include "stratolink/oxla25/json/errors.h"

namespace stratolink::oxla25::json {

std::string UnmarshalTypeError::Message() const {
  // Either name alone selects this wording, so Field "a" with an empty Struct gives "Go struct
  // field .a".
  if (!Struct.empty() || !Field.empty()) {
    return "json: cannot unmarshal " + Value + " into Go struct field " + Struct + "." + Field +
           " of type " + Type.String();
  }
  return "json: cannot unmarshal " + Value + " into Go value of type " + Type.String();
}

std::string InvalidUnmarshalError::Message() const {
  if (!Type.valid()) return "json: Unmarshal(nil)";
  if (Type.kind() != platform::rtype::Kind::kPointer) {
    return "json: Unmarshal(non-pointer " + Type.String() + ")";
  }
  return "json: Unmarshal(nil " + Type.String() + ")";
}

}  // namespace stratolink::oxla25::json
