#include <gtest/gtest.h>

#include "platform/gocompat/base64.h"
#include "platform/gocompat/path.h"

namespace platform::gocompat {
namespace {

TEST(Base64Test, RoundTripsEveryTailLengthAndRefusesMalformedText) {
  const struct {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9*"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(CleanPathTest, MatchesGo) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},         {"/", "/"},        {"a/b/", "a/b"},   {"//a//b", "/a/b"}, {"/a/./b", "/a/b"},
               {"/a/../..", "/"}, {"a/../..", ".."}, {"../a/..", ".."}, {"./", "."},        {"/../x", "/x"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform::gocompat
