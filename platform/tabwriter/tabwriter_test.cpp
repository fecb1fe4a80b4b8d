#include "platform/tabwriter/tabwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::tabwriter {
namespace {

// Keeps what it is given, one entry per call; fails from the n-th call on when told to.
class Sink final : public slog::Writer {
 public:
  errors::Status Write(std::string_view data) override {
    ++calls;
    if (fail_from && calls >= fail_from) return errors::Fail(errors::New("sink full"));
    text.append(data);
    return {};
  }
  std::string text;
  int calls = 0;
  int fail_from = 0;
};

std::string Aligned(std::string_view in, std::size_t minwidth, std::size_t padding) {
  Sink sink;
  Writer w(sink, minwidth, padding);
  w.Write(in);
  EXPECT_TRUE(w.Flush());
  return sink.text;
}

TEST(Writer, AlignsColumnsOverRuns) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t minwidth, padding;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one column", "a\tb\naaa\tb\n", 0, 1, "a   b\naaa b\n"},
      {"padding and minimum", "a\tx\nbb\ty\n", 6, 2, "a     x\nbb    y\n"},
      {"narrow cells take the minimum", "a\tx\n", 2, 0, "a x\n"},
      // The b's and the d's stand second in their lines but belong to different columns: the
      // line whose second cell is its last ends the first run of the second column.
      {"columns end where a line stops having them",
       "a\tb\tc\naa\tbb\tcc\naaa\t\naaaa\tdddd\teeee\n", 0, 1,
       "a    b  c\naa   bb cc\naaa  \naaaa dddd eeee\n"},
      {"a line without a tab ends every run", "key:\tv\nlonger key:\tv\nplain\nk:\tv\n", 0, 2,
       "key:         v\nlonger key:  v\nplain\nk:  v\n"},
      {"the text after the last tab is not padded", "a\tlong text   \n", 0, 1, "a long text   \n"},
      {"characters, not bytes", "é\tx\nab\ty\n", 0, 1, "é  x\nab y\n"},
      {"no line end at the end", "a\tb\ncc\td", 0, 1, "a  b\ncc d"},
      {"empty cells", "\tx\nab\ty\n", 0, 1, "   x\nab y\n"},
      {"no tabs at all", "one\ntwo\n", 0, 2, "one\ntwo\n"},
      {"nothing", "", 0, 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Aligned(c.in, c.minwidth, c.padding), c.want) << c.name;
}

TEST(Writer, TextInPiecesAlignsAsWhole) {
  Sink sink;
  Writer w(sink, 0, 1);
  for (std::string_view piece : {"a", "\t", "b\naa", "a\t", "b", "\n"}) w.Write(piece);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(sink.text, "a   b\naaa b\n");
}

TEST(Writer, WritesARunOnceItEnds) {
  Sink sink;
  Writer w(sink, 0, 1);
  w.Write("a\tb\nplain\n");
  EXPECT_EQ(sink.text, "a b\nplain\n");  // before any flush
  w.Write("c\td\n");
  EXPECT_EQ(sink.text, "a b\nplain\n");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(sink.text, "a b\nplain\nc d\n");
}

TEST(Writer, TheFirstErrorOfTheSinkIsKept) {
  Sink sink;
  sink.fail_from = 1;
  Writer w(sink, 0, 1);
  w.Write("a\tb\nplain\n");  // the sink refuses this
  w.Write("c\td\n");
  auto st = w.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sink full");
  EXPECT_EQ(sink.calls, 1);  // nothing is written after the error
  EXPECT_EQ(sink.text, "");
}

}  // namespace
}  // namespace platform::tabwriter

namespace platform::tabwriter {
namespace {

// Cells come from text a program does not control (a server's values): a line of a million
// cells, or a million lines, align like any other.
TEST(Writer, HugeLinesAndRuns) {
  constexpr std::size_t kMany = 1'000'000;
  EXPECT_EQ(Aligned(std::string(kMany, '\t') + "x\n", 0, 1), std::string(kMany, ' ') + "x\n");
  std::string lines, want;
  for (std::size_t i = 0; i < kMany / 10; ++i) {
    lines += i % 2 ? "a\tb\tc\n" : "aa\tb\n";
    want += i % 2 ? "a  b c\n" : "aa b\n";
  }
  EXPECT_EQ(Aligned(lines, 0, 1), want);
}

}  // namespace
}  // namespace platform::tabwriter
