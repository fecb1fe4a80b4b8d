#include "platform/gocompat/strings.h"

#include <gtest/gtest.h>

namespace platform::gocompat {
namespace {

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\rx\r\n", "x"},
      {"\u00a0yes", "yes"},
      {"yes\u00a0", "yes"},
      {"\u3000pkg\u3000", "pkg"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fa b\u2000", "a b"},
      {"\u00a0\u3000 ", ""},
      // Not white space: zero-width space, byte-order mark, a lone continuation byte, a
      // truncated sequence.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\ufeffx", "\ufeffx"},
      {"\xa0x\x85", "\xa0x\x85"},
      {"x\xe3\x80", "x\xe3\x80"},
      // Only the ends are trimmed.
      {"a\u00a0b", "a\u00a0b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << c.in;
  }
}

TEST(ReplaceAll, LeftToRightWithoutOverlapOrRescan) {
  struct Case {
    std::string s, from, to, want;
  } cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"a-a", "a", "aa", "aa-aa"},  // what is put in is not searched again
      {"abc", "", "x", "abc"},
      {"abc", "abc", "", ""},
      {"", "a", "b", ""},
      {std::string("x\0y\0", 4), std::string(1, '\0'), "*", "x*y*"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << c.s << " " << c.from;
}

TEST(Split, EveryOccurrenceEmptyPiecesKept) {
  struct Case {
    std::string s, sep;
    std::vector<std::string_view> want;
  } cases[] = {
      {"a-b-c", "-", {"a", "b", "c"}},
      {"v1.36.0---corvan.1", "-", {"v1.36.0", "", "", "corvan.1"}},
      {"a---b---", "---", {"a", "b", ""}},
      {"----", "---", {"", "-"}},  // left to right, without overlap
      {"", "-", {""}},
      {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s << " " << c.sep;
}

}  // namespace
}  // namespace platform::gocompat
