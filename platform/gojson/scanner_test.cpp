/*
 * Pins down what the JSON syntax checker answers: the opcode for a byte, the wording and offset of
 * the first error, and where a value ends. Texts are fed byte by byte to a scanner, given to
 * CheckValid, or read by ScanValueQuickly, whose answers are compared with a scanner run over the
 * same text. Offsets come out right because the feeding helper raises the byte count before it
 * feeds a byte. The last tests cover what outlives one value: the sticky error, the kept count and
 * the pool.
 */
#include "platform/gojson/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform::gojson {
namespace {

// Feeds every byte as a counting caller does; the opcodes of all bytes, then the end's.
std::vector<int> Ops(Scanner& s, std::string_view text) {
  std::vector<int> ops;
  for (const char c : text) {
    // The count goes up before the byte is fed, so an error's offset includes the offending byte:
    // for [x the error at x reports 2, not 1.
    ++s.bytes;
    ops.push_back(s.Step(static_cast<unsigned char>(c)));
  }
  ops.push_back(s.Eof());
  return ops;
}

TEST(Scanner, OpcodesOfStructure) {
  const struct {
    std::string text;
    std::vector<int> ops;
  } cases[] = {
      {"{}", {kScanBeginObject, kScanEndObject, kScanEnd}},
      {"[]", {kScanBeginArray, kScanEndArray, kScanEnd}},
      {"[ ]", {kScanBeginArray, kScanSkipSpace, kScanEndArray, kScanEnd}},
      {R"({"a":1,"b":[2,3]})",
       {kScanBeginObject, kScanBeginLiteral, kScanContinue, kScanContinue, kScanObjectKey,
        kScanBeginLiteral, kScanObjectValue, kScanBeginLiteral, kScanContinue, kScanContinue,
        kScanObjectKey, kScanBeginArray, kScanBeginLiteral, kScanArrayValue, kScanBeginLiteral,
        kScanEndArray, kScanEndObject, kScanEnd}},
      {" true\t", {kScanSkipSpace, kScanBeginLiteral, kScanContinue, kScanContinue, kScanContinue,
                   kScanEnd, kScanEnd}},
      // A number ends only at the byte after it.
      {"12 ", {kScanBeginLiteral, kScanContinue, kScanEnd, kScanEnd}},
      {"1", {kScanBeginLiteral, kScanEnd}},
      // At the top level 01 is the value 0 followed by a byte that is answered "end" first.
      {"01", {kScanBeginLiteral, kScanEnd, kScanError}},
  };
  for (const auto& c : cases) {
    PooledScanner s = NewScanner();
    EXPECT_EQ(Ops(*s, c.text), c.ops) << c.text;
  }
}

TEST(Scanner, SyntaxErrorsWithOffsets) {
  // An offset counts the bytes up to and including the bad one: in [01] the second digit is byte
  // 3. When the text stops too early the offset is its length, and a half-read number or literal
  // reports a blank as the bad character: the lone minus gives ' ' at offset 1.
  const struct {
    std::string text;
    std::string msg;
    std::int64_t offset;
  } cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"[1", "unexpected end of JSON input", 2},
      {R"({"a")", "unexpected end of JSON input", 4},
      {"{1}", "invalid character '1' looking for beginning of object key string", 2},
      {"[01]", "invalid character '1' after array element", 3},
      {"01", "invalid character '1' after top-level value", 2},
      {"1 x", "invalid character 'x' after top-level value", 3},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"1e", "invalid character ' ' in exponent of numeric literal", 2},
      {"1e+", "invalid character ' ' in exponent of numeric literal", 3},
      {"+1", "invalid character '+' looking for beginning of value", 1},
      {".5", "invalid character '.' looking for beginning of value", 1},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 3},
      {"\"\x01\"", "invalid character '\\x01' in string literal", 2},
      {R"("\x")", "invalid character 'x' in string escape code", 3},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"tx", "invalid character 'x' in literal true (expecting 'r')", 2},
      {"fals!", "invalid character '!' in literal false (expecting 'e')", 5},
      {"nul", "invalid character ' ' in literal null (expecting 'l')", 3},
      {"nux", "invalid character 'x' in literal null (expecting 'l')", 3},
      {R"({"a" 1})", "invalid character '1' after object key", 6},
      {R"({"a":1 "b"})", "invalid character '\"' after object key:value pair", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"'", "invalid character '\\'' looking for beginning of value", 1},
      {"\"", "unexpected end of JSON input", 1},
      {"\x85", "invalid character '\\u0085' looking for beginning of value", 1},
      {"\xff", "invalid character 'ÿ' looking for beginning of value", 1},
      {"\xe9", "invalid character 'é' looking for beginning of value", 1},
      {"\\", "invalid character '\\\\' looking for beginning of value", 1},
  };
  for (const auto& c : cases) {
    auto err = CheckValid(c.text);
    ASSERT_TRUE(err.has_value()) << c.text;
    const auto* se = errors::As<SyntaxError>(*err);
    ASSERT_NE(se, nullptr) << c.text;
    EXPECT_EQ(se->Message(), c.msg) << c.text;
    EXPECT_EQ(se->Offset(), c.offset) << c.text;
  }
}

TEST(Scanner, AcceptsValidValues) {
  // The string with the bytes ff and fe shows that invalid UTF-8 is no syntax error; repairing it
  // is left to the decoding of strings.
  for (const char* text : {"-0", "0.5", "1e5", "1E+5", "1.0e-5", "\"\xff\xfe\"", R"("\u00e9\n\/")",
                           " [ {\"a\" : [ ] } , null , false ] ", "{\"\":{}}"}) {
    EXPECT_FALSE(CheckValid(text).has_value()) << text;
  }
}

TEST(Scanner, NestingLimit) {
  // Exactly the limit, 10000 open lists, still passes; one more opener fails at that very byte,
  // hence offset 10001.
  const std::string ok = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_FALSE(CheckValid(ok).has_value());
  auto err = CheckValid(std::string(kMaxNestingDepth + 1, '['));
  ASSERT_TRUE(err.has_value());
  const auto* se = errors::As<SyntaxError>(*err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Message(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(se->Offset(), static_cast<std::int64_t>(kMaxNestingDepth + 1));
  // Mixed objects and lists count alike.
  std::string mixed;
  // Each round opens an object and a list, so 5000 rounds reach the limit and the single brace
  // after them is one too deep.
  for (std::size_t i = 0; i < kMaxNestingDepth / 2; ++i) mixed += "{\"k\":[";
  mixed += "{";
  err = CheckValid(mixed);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(errors::As<SyntaxError>(*err)->Message(), "invalid character '{' exceeded max depth");
}

// What the scanner makes of the value at the start of text, read byte by byte as a stream reader
// does: where the value ends, or that text ends first, or an error.
QuickScan ByScanner(std::string_view text) {
  Scanner s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (s.Step(static_cast<unsigned char>(text[i]))) {
      case kScanEnd:
        // The byte at i already lies past the value, so i is the end: 17 followed by a blank gives
        // 2. A closing bracket belongs to the value, hence i + 1 below.
        return {QuickScan::kComplete, i};
      case kScanEndObject:
      case kScanEndArray:
        // An empty stack after a closing bracket means it closed the outermost object or list;
        // inner ones leave entries behind.
        if (s.parse_state.empty()) return {QuickScan::kComplete, i + 1};
        break;
      case kScanError:
        return {QuickScan::kScanner, 0};
      default:
        break;
    }
  }
  // Eof is not asked, because a text that stops here may go on: it counts as unfinished, not as an
  // error.
  return {QuickScan::kMore, 0};
}

// The quick reading agrees with the scanner wherever it answers, on valid values, on every
// prefix of them and on every value with one byte replaced; valid values it reads itself.
TEST(Scanner, QuickReadingAgreesWithTheScanner) {
  // The last three values carry white space after them, since a top-level string, number or
  // literal is complete only once a following byte shows its end.
  const std::vector<std::string> valid = {
      R"({"_typeName":"KeyAnyValue","key":"k\u00e9\n","value":{"_typeName":"int","_value":-12.5e+3}})",
      R"( [ {"a" : [ ] } , null , false , true, 0, -0, 1E5, "\"\\\/\b\f\r\t", "Ã©ÿ" ] )",
      "{\"\":{}}",
      "[[[[[1]]],[[2]]],{}]",
      "\"top\" ",
      "17 ",
      "true\n",
  };
  std::vector<std::string> texts = valid;
  for (const std::string& v : valid) {
    for (std::size_t n = 0; n < v.size(); ++n) texts.push_back(v.substr(0, n));
    for (std::size_t i = 0; i < v.size(); ++i)
      for (const char c : std::string_view("{}[]\",:\\0-e. x\x01\xff", 16)) {
        std::string m = v;
        m[i] = c;
        texts.push_back(std::move(m));
      }
  }
  texts.push_back(std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']'));
  texts.push_back(std::string(kMaxNestingDepth + 1, '[') + std::string(kMaxNestingDepth + 1, ']'));
  int answered = 0;
  for (const std::string& t : texts) {
    const QuickScan quick = ScanValueQuickly(t);
    // The quick reading may leave a text to the scanner, so such an answer gives nothing to
    // compare.
    if (quick.outcome == QuickScan::kScanner) continue;
    ++answered;
    const QuickScan ref = ByScanner(t);
    EXPECT_EQ(quick.outcome, ref.outcome) << t;
    EXPECT_EQ(quick.end, ref.end) << t;
  }
  // Without this floor a quick reading that deferred every text would pass the comparison above
  // untested.
  EXPECT_GT(answered, static_cast<int>(texts.size() / 4));
  for (const std::string& v : valid) EXPECT_EQ(ScanValueQuickly(v).outcome, QuickScan::kComplete) << v;
  // These openers alone are a prefix that could go on, yet the answer must be kScanner and not
  // kMore, as the depth is already past the limit.
  EXPECT_EQ(ScanValueQuickly(std::string(kMaxNestingDepth + 1, '[')).outcome, QuickScan::kScanner);
}

TEST(Scanner, ErrorStateIsStickyAndResetKeepsCount) {
  PooledScanner s = NewScanner();
  EXPECT_EQ(Ops(*s, "[x"), (std::vector<int>{kScanBeginArray, kScanError, kScanError}));
  EXPECT_EQ(s->err->Message(), "invalid character 'x' looking for beginning of value");
  // Fed without raising the count; after an error a further byte, even one that would fit, gets
  // the error again.
  EXPECT_EQ(s->Step('1'), kScanError);
  EXPECT_EQ(s->err->Offset(), 2);  // the first error stays
  s->Reset();
  EXPECT_EQ(s->err, nullptr);
  EXPECT_EQ(Ops(*s, "[1"), (std::vector<int>{kScanBeginArray, kScanBeginLiteral, kScanError}));
  EXPECT_EQ(s->err->Message(), "unexpected end of JSON input");
  EXPECT_EQ(s->err->Offset(), 4);  // counted over both values
}

TEST(Scanner, PoolHandsOutFreshScannersAndDropsLargeStacks) {
  Scanner* first = nullptr;
  {
    PooledScanner s = NewScanner();
    first = s.get();
    Ops(*s, std::string(5000, '['));
    EXPECT_GT(s->parse_state.capacity(), 1024u);
  }
  PooledScanner again = NewScanner();
  // The pool need not hand out the same scanner, so the capacity is checked just when it does;
  // first is compared as an address and not read through.
  if (again.get() == first) {
    EXPECT_LE(again->parse_state.capacity(), 1024u);
  }
  EXPECT_EQ(again->bytes, 0);
  EXPECT_TRUE(again->parse_state.empty());
  EXPECT_EQ(again->err, nullptr);
  EXPECT_EQ(Ops(*again, "{}"), (std::vector<int>{kScanBeginObject, kScanEndObject, kScanEnd}));
}

TEST(Scanner, PoolSharedByThreads) {
  std::vector<std::thread> threads;
  // One slot per thread, so the threads write without a lock; the slots are read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 500; ++i) {
        if (CheckValid(R"({"a":[1,2,{"b":null}]})").has_value()) ++failures[t];
        if (!CheckValid("[1,]").has_value()) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace platform::gojson
