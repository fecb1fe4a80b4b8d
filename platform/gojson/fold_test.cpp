/*
 * Checks which comparison a name selects, and then what the selected comparison answers for
 * various keys. The second test calls whatever FoldFunc returns, so a wrong choice can show up
 * there as a wrong match too.
 */
#include "platform/gojson/fold.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::gojson {
namespace {

TEST(Fold, ChoiceByName) {
  EXPECT_EQ(FoldFunc("Name"), &SimpleLetterEqualFold);
  EXPECT_EQ(FoldFunc("key"), &EqualFoldRight);
  EXPECT_EQ(FoldFunc("Sum"), &EqualFoldRight);
  EXPECT_EQ(FoldFunc("a_b"), &ASCIIEqualFold);
  EXPECT_EQ(FoldFunc("caf\xC3\xA9"), &UnicodeEqualFold);
}

TEST(Fold, KeysAgainstNames) {
  const std::string kelvin = "\xE2\x84\xAA", long_s = "\xC5\xBF", dotless_i = "\xC4\xB1";
  struct Case {
    std::string name, key;
    bool equal;
  };
  // The last "a1" row guards the choice made for digits: a comparison that just clears bit 0x20
  // would take 0x11 for '1' (0x31). The sigma row needs both sides folded, as both characters fold
  // to a third one, the ordinary small sigma.
  const Case cases[] = {
      {"Id", "ID", true},
      {"Id", "id", true},
      {"Id", "iD", true},
      {"Id", "I" + dotless_i, false},
      {"Id", "Ie", false},
      {"Id", "I", false},
      {"Kelvin", kelvin + "elvin", true},
      {"kind", "KIND", true},
      {"mask", "ma" + long_s + kelvin, true},
      {"mask", "mas", false},
      {"mask", "maskk", false},
      {"kind", "kin" + long_s, false},
      {"a_b", "A_B", true},
      {"a_b", "A-B", false},
      {"a1", "A1", true},
      {"a1", "A\x11", false},
      {"caf\xC3\xA9", "CAF\xC3\x89", true},
      {"stra\xC3\x9F" "e", "STRASSE", false},  // not a simple folding
      {"\xCE\xA3", "\xCF\x82", true},          // capital sigma and final sigma
      {"\xC3\xA9", "\xC3\xA9x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldFunc(c.name)(c.name, c.key), c.equal) << c.name << " " << c.key;
}

}  // namespace
}  // namespace platform::gojson
