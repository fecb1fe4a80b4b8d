/*
 * Pins down the word rules by comparing split texts with expected lists, checks that incomplete
 * texts are refused, and checks joining by splitting its output again. The round trip matters more
 * than the exact quoting, of which just the start is compared.
 */
#include "platform/buildengine/llb/shellwords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::buildengine::llb {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWordsTest, SplitsLikeAShellWithoutExpanding) {
  struct Case {
    std::string text;
    Words want;
  };
  // Covers runs of blanks, nested quotes, escapes and text a shell would expand. In a''b the empty
  // quotes add nothing to a word already begun, while "" and '' standing alone each give an empty
  // word.
  const Case cases[] = {
      {"", {}},
      {"  systemctl   enable\tkubelet \n", {"systemctl", "enable", "kubelet"}},
      {"sh -c 'ln -s /a /b'", {"sh", "-c", "ln -s /a /b"}},
      {"sh -c 'echo \"dash dash/sh boolean false\" |  debconf-set-selections'",
       {"sh", "-c", "echo \"dash dash/sh boolean false\" |  debconf-set-selections"}},
      {R"(find /lib -type f -name "*.so*" ! -group root -exec chown :root {} +)",
       {"find", "/lib", "-type", "f", "-name", "*.so*", "!", "-group", "root", "-exec", "chown", ":root", "{}", "+"}},
      {R"(sed -i 's/^\(x.*\)$/\1 y/' /f)", {"sed", "-i", R"(s/^\(x.*\)$/\1 y/)", "/f"}},
      {R"(echo "a \"b\" \$HOME \n" c\ d)", {"echo", R"(a "b" $HOME \n)", "c d"}},
      {"echo $HOME *", {"echo", "$HOME", "*"}},
      {"a''b \"\" ''", {"ab", "", ""}},
      {"one\\\ntwo", {"onetwo"}},
  };
  for (const auto& c : cases) {
    auto got = SplitShellWords(c.text);
    // An assertion, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(SplitShellWordsTest, RefusesUnterminatedQuotesAndTrailingBackslash) {
  // The last literal is echo, a space and a single backslash with nothing left to escape.
  for (const char* text : {"sh -c 'oops", "echo \"half", "echo \\"}) {
    auto got = SplitShellWords(text);
    ASSERT_FALSE(got) << text;
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("invalid command line string")) << text;
  }
}

TEST(JoinShellWordsTest, QuotesWhatSplittingWouldBreakApart) {
  // The empty word and the one holding both kinds of quotes are the hard cases for the round trip.
  Words words = {"sh", "-c", "echo 'it' \"is\" $x", "", "a b", "plain/path=1"};
  std::string joined = JoinShellWords(words);
  EXPECT_EQ(joined.substr(0, 9), "sh -c 'ec");
  auto back = SplitShellWords(joined);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, words);
}

}  // namespace
}  // namespace platform::buildengine::llb
