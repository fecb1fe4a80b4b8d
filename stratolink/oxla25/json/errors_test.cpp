/*
 * Fills the error objects by hand, without running a decoder, and compares the whole message.
 */
#include "stratolink/oxla25/json/errors.h"

#include <gtest/gtest.h>

namespace stratolink::oxla25::json {
namespace {

namespace rtype = platform::rtype;

TEST(UnmarshalTypeError, TextInsideAndOutsideRecords) {
  UnmarshalTypeError e;
  e.Value = "number 300";
  e.Type = rtype::Int8();
  EXPECT_EQ(e.Message(), "json: cannot unmarshal number 300 into Go value of type int8");
  // The same object is reused: once Struct and Field are set, the message changes to the field
  // wording.
  e.Struct = "Outer";
  e.Field = "inner.small";
  EXPECT_EQ(e.Message(),
            "json: cannot unmarshal number 300 into Go struct field Outer.inner.small of type int8");
  UnmarshalTypeError list;
  list.Value = "array";
  list.Type = rtype::MapOf(rtype::String(), rtype::SliceOf(rtype::Int32()));
  EXPECT_EQ(list.Message(),
            "json: cannot unmarshal array into Go value of type map[string][]int32");
}

TEST(InvalidUnmarshalError, NamesWhatWasGiven) {
  // A default-constructed type stands for no target at all. A pointer type is reported as a nil
  // pointer, because the error carries only the type and any valid non-pointer has its own
  // wording.
  const std::pair<rtype::Type, std::string> cases[] = {
      {rtype::Type(), "json: Unmarshal(nil)"},
      {rtype::PointerTo(rtype::Int32()), "json: Unmarshal(nil *int32)"},
      {rtype::Int32(), "json: Unmarshal(non-pointer int32)"},
      {rtype::ArrayOf(3, rtype::Int32()), "json: Unmarshal(non-pointer [3]int32)"},
  };
  for (const auto& [type, text] : cases) {
    InvalidUnmarshalError e;
    e.Type = type;
    EXPECT_EQ(e.Message(), text);
  }
}

}  // namespace
}  // namespace stratolink::oxla25::json
