/*
 * Checks the Base64 and path helpers against tables of inputs and expected results. The Base64
 * cases cover both directions, the exact error texts and line breaks in odd places. The path cases
 * pin down how empty text, repeated or trailing slashes and dot elements come out. Most loops
 * print the input on failure, which tells the table rows apart.
 */
#include <gtest/gtest.h>

#include "platform/gocompat/base64.h"
#include "platform/gocompat/path.h"

namespace platform::gocompat {
namespace {

TEST(Base64Test, RoundTripsEveryTailLengthAndRefusesMalformedText) {
  // The plain texts leave zero, one or two bytes after the last full group. The last case needs
  // its explicit length because it starts with a NUL; its bytes 00 ff fe give the indices 0, 15,
  // 63 and 62, which reach both symbols at the end of the alphabet.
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
  // Go's texts: the position of the offending byte, line breaks counted.
  const std::pair<std::string, std::string> errors[] = {
      {"!!!!", "illegal base64 data at input byte 0"},  {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"}, {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},  {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm\n9*", "illegal base64 data at input byte 4"}, {"Zg=x", "illegal base64 data at input byte 2"},
  };
  // In "Zm\n9*" the break counts as byte 2, which puts '*' at 4. "Zg=x" reports 2, the lone '=',
  // rather than the 'x' after it.
  for (const auto& [in, want] : errors) EXPECT_EQ(Base64Decode(in).error().Message(), want) << in;
  // A break may even separate the two padding characters, or follow them as in the next check.
  EXPECT_EQ(*Base64Decode("Zg=\r\n="), "f");
  EXPECT_EQ(*Base64Decode("Zg==\n"), "f");
  EXPECT_EQ(*Base64Decode(""), "");
}

TEST(CleanPathTest, MatchesGo) {
  // A ".." that climbs above the root vanishes, but one that climbs above a relative start has to
  // stay: "/a/../.." gives "/" and "a/../.." gives "..".
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},         {"/", "/"},        {"a/b/", "a/b"},   {"//a//b", "/a/b"}, {"/a/./b", "/a/b"},
               {"/a/../..", "/"}, {"a/../..", ".."}, {"../a/..", ".."}, {"./", "."},        {"/../x", "/x"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathExtTest, TakesTheLastDotOfTheLastElementOnly) {
  // A dot in a folder name must not count, as in "dir.d/a"; a name that is all extension, such as
  // ".hidden", is returned whole, and letter case is kept.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"", ""},          {"a", ""},           {"a.vmdk", ".vmdk"},     {"a.b.VMDK", ".VMDK"},
               {"dir.d/a", ""},   {"dir.d/a.x", ".x"}, {"a.", "."},             {".hidden", ".hidden"},
               {"[ds] x/y", ""},  {"x/", ""},          {"x.vmdk/notes", ""}};
  for (const auto& c : cases) EXPECT_EQ(PathExt(c.in), c.want) << c.in;
}

TEST(PathBaseTest, MatchesGo) {
  // Trailing slashes are ignored, yet a path made only of slashes gives "/" and an empty one ".".
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},     {"/", "/"},       {"///", "/"},    {"a", "a"},     {"/dc1/vm/web", "web"},
               {"/dc1/vm/", "vm"}, {"a//", "a"}, {"/a/b//", "b"}, {"..", ".."}, {"x/.", "."}};
  for (const auto& c : cases) EXPECT_EQ(PathBase(c.in), c.want) << c.in;
}

TEST(JoinPathTest, MatchesGo) {
  EXPECT_EQ(JoinPath({}), "");
  // Nothing but empty elements gives empty text, not the "." that CleanPath returns for it.
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/dc1", "vm"}), "/dc1/vm");
  EXPECT_EQ(JoinPath({"/dc1/", "vm"}), "/dc1/vm");
  EXPECT_EQ(JoinPath({"//dc1//", "", "vm/"}), "/dc1/vm");
  // The joined text is cleaned as a whole, so ".." in one element can cancel an earlier element.
  EXPECT_EQ(JoinPath({"a", "../.."}), "..");
  EXPECT_EQ(JoinPath({"", "/x"}), "/x");
}

}  // namespace
}  // namespace platform::gocompat
