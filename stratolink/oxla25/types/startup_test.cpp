// A program that uses the package's types and names nothing of its hand-written sources: the
// package's start-up step still runs (the generated registry links it), so the self-coding types
// write and read themselves. This source must include no hand-written header of the package.

#include <gtest/gtest.h>

#include "stratolink/oxla25/types/records/ArrayOfByte.gen.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"

namespace stratolink::oxla25::types {
namespace {

TEST(StartupTest, ByteSliceCodesItselfWithoutANameOfTheHandWrittenSources) {
  ArrayOfByte bytes;
  bytes.Byte.value = {0, 1, 127, 128, 255};
  auto text = xml::Marshal(bytes);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "<ArrayOfByte><byte>0</byte><byte>1</byte><byte>127</byte><byte>-128</byte><byte>-1</byte>"
                   "</ArrayOfByte>");
  ArrayOfByte back;
  xml::Decoder d(*text);
  ASSERT_TRUE(d.Decode(&back));
  EXPECT_EQ(back.Byte.value, bytes.Byte.value);
}

}  // namespace
}  // namespace stratolink::oxla25::types
