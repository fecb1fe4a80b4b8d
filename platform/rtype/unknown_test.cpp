#include "platform/rtype/unknown.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtype/value.h"

namespace platform::rtype {
namespace {

// The name is a peer's: messages show it quoted, escaped and cut short, never as it came.
TEST(UnknownValue, DescribedForMessages) {
  EXPECT_EQ(UnknownValue{}.Described(), "no type name");
  EXPECT_EQ(UnknownValue{"NoSuch"}.Described(), "\"NoSuch\"");
  EXPECT_EQ(UnknownValue{"a\x1b[2J\"b"}.Described(), "\"a\\x1b[2J\\\"b\"");
  const std::string shown = UnknownValue{std::string(300, 'n')}.Described();
  EXPECT_EQ(shown, "\"" + std::string(256, 'n') + "\"... (44 more bytes)");
  EXPECT_EQ(HeldTypeText(Any::Of(UnknownValue{"NoSuch"}).data()), "\"NoSuch\" (unknown)");
  EXPECT_EQ(HeldTypeText(Any::Of(std::string("NoSuch")).data()), "string");
  EXPECT_EQ(HeldTypeText(Any().data()), "<nil>");
}

}  // namespace
}  // namespace platform::rtype
