/*
 * Table-driven GoogleTest checks for Go-style quoting and parsing of text. The quoting tests
 * compare the returned string byte for byte, from plain quoting through the forms that quote on
 * demand or stop at a limit. The parsing tests check values, range limits and exact error texts,
 * and the last one joins both halves: the text inside a parse error has to appear in the bounded
 * quoted form. Tables stream the row's input into a failed check, so the failing row can be told
 * from the output.
 */
#include "platform/gocompat/strconv.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/gocompat/floatconv.h"

namespace platform::gocompat {
namespace {

TEST(Quote, MatchesGo) {
  // Inputs are std::string rather than const char* so that a row can hold a NUL: the explicit
  // length 2 keeps the byte that would otherwise end the literal.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"builder", R"("builder")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"✕ ünï", "\"✕ ünï\""},
      {"\xff", R"("\xff")"},
      {"\u00a0\u2028", R"("\u00a0\u2028")"},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Printable text (other scripts, blanks, quotes and U+FFFD itself included) as it is; anything a
// terminal would act on, or a byte that is not UTF-8, quoted whole.
TEST(QuoteIfUnprintable, QuotesOnlyWhatATerminalWouldActOn) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"img \"q\" \\ \u2019s \u00fcn\u00ef", "img \"q\" \\ \u2019s \u00fcn\u00ef"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"a\x1b[2Jb", R"("a\x1b[2Jb")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"tab\there", R"("tab\there")"},
      {"caf\xe9", R"("caf\xe9")"},
      {"bidi\u202e", R"("bidi\u202e")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIfUnprintable(c.in), c.want) << c.in;
}

// Line by line: each line keeps its own form, the line ends stay.
TEST(QuoteLinesIfUnprintable, QuotesEachLineOnItsOwn) {
  // A carriage return belongs to the line before the "\n", so "cr\r\n" gives a quoted "cr\r"
  // followed by a bare line end. Empty lines stay empty and gain no quotes.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"one\ntwo\n", "one\ntwo\n"},
      {"ok\nbad\x1b[2J\n\nlast\x07", "ok\n\"bad\\x1b[2J\"\n\n\"last\\a\""},
      {"cr\r\n", "\"cr\\r\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteLinesIfUnprintable(c.in), c.want) << c.in;
}

// A value is quoted once: in the message's quotes, or Go-quoted in their place.
TEST(InQuotes, QuotesOnce) {
  EXPECT_EQ(InQuotes("a.yaml", '\''), "'a.yaml'");
  // An empty value still gets its quotes, so the message shows that something was there and was
  // empty.
  EXPECT_EQ(InQuotes("", '\''), "''");
  // Its own quote character would end the message's quotes early.
  EXPECT_EQ(InQuotes("it's.yaml", '\''), "\"it's.yaml\"");
  // Left in single quotes, this value would close them after x and its middle would read as the
  // message's own words.
  EXPECT_EQ(InQuotes("x' is valid. 'y", '\''), "\"x' is valid. 'y\"");
  // The same value under both quote characters: with '"' it clashes and is escaped, with '\''
  // below it can stay as it is.
  EXPECT_EQ(InQuotes("say \"hi\"", '"'), R"("say \"hi\"")");
  EXPECT_EQ(InQuotes("say \"hi\"", '\''), "'say \"hi\"'");
  EXPECT_EQ(InQuotes("a\x1b[2J.yaml", '\''), "\"a\\x1b[2J.yaml\"");
  EXPECT_EQ(InQuotes("a\xff", '\''), "\"a\\xff\"");
}

// Bounded: the first bytes up to the limit, cut where a character starts, shown as above, and
// how many bytes were left out.
TEST(QuoteIfUnprintable, BoundedToALimit) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"short", 5, "short"},
      {"longer text", 6, "longer... (5 more bytes)"},
      {"a\x1b[2Jb and more", 6, R"("a\x1b[2Jb"... (9 more bytes))"},
      {"ab\u00fc", 3, "ab... (2 more bytes)"},
      {"\U0001F600\U0001F600", 6, "\U0001F600... (4 more bytes)"},
      {"ok then\x1b", 4, "ok t... (4 more bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIfUnprintable(c.in, c.limit), c.want) << c.in;
}

// Always quoted, bounded the same way.
TEST(Quote, BoundedToALimit) {
  // The count stands outside the closing quote, so it can't be mistaken for part of the value.
  // Escapes don't count against the limit: the last row has 5 input bytes, under its limit of 10,
  // and is shown whole.
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"short", 5, R"("short")"},
      {"longer text", 6, R"("longer"... (5 more bytes))"},
      {"ab\u00fc", 3, R"("ab"... (2 more bytes))"},
      {"a\nb\"c", 10, R"("a\nb\"c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in, c.limit), c.want) << c.in;
}

TEST(QuoteRune, MatchesGo) {
  struct Case {
    char32_t in;
    std::string want;
  } cases[] = {
      {'a', "'a'"},      {'\'', R"('\'')"},       {'"', R"('"')"},     {'\\', R"('\\')"},
      {'\n', R"('\n')"}, {0x01, R"('\x01')"},     {0xC3, "'\u00c3'"}, {0x85, R"('\u0085')"},
      {0x7F, R"('\x7f')"}, {0x110000, "'\ufffd'"},
  };
  // The cast makes the message show the code point as a number; C++20 deletes the stream operator
  // for char32_t on narrow streams.
  for (const auto& c : cases) EXPECT_EQ(QuoteRune(c.in), c.want) << uint32_t(c.in);
}

TEST(CanBackquote, MatchesGo) {
  // A tab is the one control character accepted here; a line end is refused although it is common
  // in text. The byte-order mark is refused even though it is valid UTF-8.
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"", true},       {"plain words", true}, {"tab\there", true}, {"ünï ✕", true},
      {"a`b", false},   {"a\nb", false},       {"\x7f", false},     {"\xff", false},
      {"\ufeffbom", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CanBackquote(c.in), c.want) << c.in;
}

TEST(ParseBool, AcceptedFormsAndError) {
  for (auto s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(s)) << s;
  for (auto s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(s)) << s;
  auto bad = ParseBool("yes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
  // The sentinel has to be found through the error even though the message carries the function
  // name and the input as well.
  EXPECT_TRUE(errors::Is(bad.error(), ErrSyntax));
}

TEST(ParseInt, BasesRangesAndErrors) {
  // Base 0 takes the base from the prefix, so "017" is octal 15, and allows an underscore between
  // digits or right after a prefix, but not leading, doubled or trailing. With base 10 given,
  // "1_000" is a syntax error. The 32-bit rows sit on both limits and one above the upper. An
  // empty err means success; want is not read in rows that expect an error.
  struct Case {
    std::string in;
    int base, bits;
    int64_t want;
    std::string err;
  } cases[] = {
      {"42", 10, 32, 42, ""},
      {"-42", 0, 32, -42, ""},
      {"0x1F", 0, 64, 31, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0b101", 0, 64, 5, ""},
      {"1_000", 0, 64, 1000, ""},
      {"0x_1F", 0, 64, 31, ""},
      {"0_17", 0, 64, 15, ""},
      {"-0b_1_01", 0, 64, -5, ""},
      {"0x_", 0, 64, 0, R"(strconv.ParseInt: parsing "0x_": invalid syntax)"},
      {"_1", 0, 64, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1__0", 0, 64, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"1_", 0, 64, 0, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"0", 0, 32, 0, ""},
      {"2147483647", 0, 32, 2147483647, ""},
      {"-2147483648", 0, 32, -2147483648LL, ""},
      {"2147483648", 0, 32, 0, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"1_000", 10, 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"abc", 0, 32, 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"", 0, 32, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"99999999999999999999", 10, 64, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base, c.bits);
    if (c.err.empty()) {
      // ASSERT leaves the test on failure, so the next line doesn't dereference a result that
      // holds an error.
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // 255 is the largest value 8 bits hold, 256 is one too many, and an unsigned parse takes no
  // sign.
  EXPECT_EQ(*ParseUint("255", 10, 8), 255u);
  EXPECT_FALSE(ParseUint("256", 10, 8));
  EXPECT_FALSE(ParseUint("-1", 10, 8));
}

// A template because the parsers return results of different value types; turning each into a
// string lets one table hold them.
template <class Result>
std::string ErrorOf(const Result& r) {
  return r ? "no error" : r.error().Message();
}

// The text a parser is given is often a server's: its error shows it quoted and cut to
// kShownTextBytes (256 bytes), however long it is and whatever it holds.
TEST(ParseErrors, ShowTheTextCut) {
  const std::string text = "\x1b[2J\n" + std::string(1000, 'x');
  // The first 5 bytes of text are the escape sequence and the line end, so 256 - 5 = 251 of the
  // x's fit, and 1005 - 256 = 749 bytes are left out.
  const std::string shown = "\"\\x1b[2J\\n" + std::string(251, 'x') + "\"... (749 more bytes)";
  // The lambdas hold text by reference, which works because it is declared before rows and
  // outlives it. The rows with base 99 and base 1 use a text that is also malformed, and expect
  // the base to be what is reported.
  struct Row {
    const char* what;
    std::function<std::string()> parse;
    std::string error;
  } rows[] = {
      {"an int", [&] { return ErrorOf(ParseInt(text, 10, 64)); },
       "strconv.ParseInt: parsing " + shown + ": invalid syntax"},
      {"an int of a base there is not", [&] { return ErrorOf(ParseInt(text, 99, 64)); },
       "strconv.ParseInt: parsing " + shown + ": invalid base 99"},
      {"an unsigned int", [&] { return ErrorOf(ParseUint(text, 10, 64)); },
       "strconv.ParseUint: parsing " + shown + ": invalid syntax"},
      {"an unsigned int of a base there is not", [&] { return ErrorOf(ParseUint(text, 1, 64)); },
       "strconv.ParseUint: parsing " + shown + ": invalid base 1"},
      {"a boolean", [&] { return ErrorOf(ParseBool(text)); },
       "strconv.ParseBool: parsing " + shown + ": invalid syntax"},
      {"a number", [&] { return ErrorOf(ParseFloat(text, 64)); },
       "strconv.ParseFloat: parsing " + shown + ": invalid syntax"},
      {"digits out of range", [&] { return ErrorOf(ParseInt(std::string(1000, '9'), 10, 64)); },
       "strconv.ParseInt: parsing \"" + std::string(256, '9') +
           "\"... (744 more bytes): value out of range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.parse(), row.error);
  }
}

}  // namespace
}  // namespace platform::gocompat
