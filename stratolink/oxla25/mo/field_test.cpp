/*
 * Runs Field::FromString over a table of property names and compares its result flag and the three
 * parts it leaves behind: the path before the first bracket, the key inside it and the item after
 * the dot. Names that fail are compared too, because the parts parsed before the failure stay set.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "stratolink/oxla25/mo/loader.h"

namespace stratolink::oxla25::mo {
namespace {

using Key = std::variant<std::monostate, std::int32_t, std::string>;

TEST(Field, FromString) {
  struct Case {
    std::string in;
    bool ok;
    std::string path;
    Key key;
    std::string item;
  };
  // Integer keys take base prefixes and underscores, so 017 is octal 15 and 0x_ff is 255, within
  // 32 bits. The key is stored before the tail is looked at, which is why a[7]x fails yet leaves
  // 7. The first closing bracket ends the key, even between quotes.
  const std::vector<Case> cases = {
      {"summary.overallStatus", true, "summary.overallStatus", {}, ""},
      {"config.hardware.device[4000].backing", true, "config.hardware.device", 4000, "backing"},
      {"config.extraConfig[\"guestinfo.ip\"].value", true, "config.extraConfig",
       std::string("guestinfo.ip"), "value"},
      {"a[\"\"\"k\"\"]", true, "a", std::string("k"), ""},
      {"a[\"\"]", true, "a", std::string(""), ""},
      {"a[\"x\"]", true, "a", std::string("x"), ""},
      {"a[7]", true, "a", 7, ""},
      {"a[-7]", true, "a", -7, ""},
      {"a[+7]", true, "a", 7, ""},
      {"a[0x1F]", true, "a", 31, ""},
      {"a[0X1f]", true, "a", 31, ""},
      {"a[0o17]", true, "a", 15, ""},
      {"a[017]", true, "a", 15, ""},
      {"a[0b101]", true, "a", 5, ""},
      {"a[1_000]", true, "a", 1000, ""},
      {"a[0x_ff]", true, "a", 255, ""},
      {"a[2147483647]", true, "a", 2147483647, ""},
      {"a[-2147483648]", true, "a", -2147483647 - 1, ""},
      {"a[2147483648]", false, "a", {}, ""},
      {"a[-2147483649]", false, "a", {}, ""},
      {"a[1__0]", false, "a", {}, ""},
      {"a[_1]", false, "a", {}, ""},
      {"a[08]", false, "a", {}, ""},
      {"a[x]", false, "a", {}, ""},
      {"a[]", false, "a", {}, ""},
      {"a[7", false, "a", {}, ""},
      {"a[", false, "a", {}, ""},
      {"a[7]x", false, "a", 7, ""},
      {"a[7]]", false, "a", 7, ""},
      {"a[7].", true, "a", 7, ""},
      {"a[7].b.c", true, "a", 7, "b.c"},
      {"a[7][8]", false, "a", 7, ""},
      {"a[\"]\"]", false, "a", std::string(""), ""},
      {"", true, "", {}, ""},
      {"[1].x", true, "", 1, "x"},
  };
  for (const auto& c : cases) {
    Field f;
    // A leftover item makes the cases that expect an empty one prove that FromString clears it.
    f.Item = "stale";
    EXPECT_EQ(f.FromString(c.in), c.ok) << c.in;
    EXPECT_EQ(f.Path, c.path) << c.in;
    EXPECT_EQ(f.Key, c.key) << c.in;
    EXPECT_EQ(f.Item, c.item) << c.in;
  }
}

}  // namespace
}  // namespace stratolink::oxla25::mo
