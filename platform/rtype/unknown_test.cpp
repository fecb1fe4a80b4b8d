#include "platform/rtype/unknown.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtype/value.h"

namespace platform::rtype {
namespace {

// The name is a peer's: messages show it in quotes and cut short, never whole when it is long.
TEST(UnknownValue, DescribedForMessages) {
  EXPECT_EQ(UnknownValue{}.Described(), "no type name");
  EXPECT_EQ(UnknownValue{"NoSuch"}.Described(), "\"NoSuch\"");
  EXPECT_EQ(UnknownValue{std::string(300, 'n')}.Described(),
            "\"" + std::string(256, 'n') + "\"... (44 more bytes)");
  // Cut where a character starts: a two-byte character across the bound is left out whole.
  EXPECT_EQ(UnknownValue{std::string(255, 'n') + "\xC3\xA9" + std::string(10, 'n')}.Described(),
            "\"" + std::string(255, 'n') + "\"... (12 more bytes)");
  // A quote or a control character of the peer's is escaped, never shown raw.
  EXPECT_EQ(UnknownValue{"No\"Such\x1b[2J\n"}.Described(), R"("No\"Such\x1b[2J\n")");
  EXPECT_EQ(HeldTypeText(Any::Of(UnknownValue{"NoSuch"}).data()), "\"NoSuch\" (unknown)");
  EXPECT_EQ(HeldTypeText(Any::Of(std::string("NoSuch")).data()), "string");
  EXPECT_EQ(HeldTypeText(Any().data()), "<nil>");
}

}  // namespace
}  // namespace platform::rtype
