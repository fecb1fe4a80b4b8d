#include "platform/goyaml/printable.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/gojson/gojson.h"
#include "platform/goyaml/decode.h"

namespace platform::goyaml {
namespace {

using namespace std::string_literals;

// What each reader of the library makes of text: the error's message, or the JSON of the value.
std::string ReadByDecode(const std::string& text) {
  auto d = Decode(text);
  return d ? gojson::Marshal(d->value) : d.error().Message();
}
std::string ReadByScalarTexts(const std::string& text) {
  auto d = DecodeScalarTexts(text);
  return d ? gojson::Marshal(*d) : d.error().Message();
}
std::string ReadByLoadNode(const std::string& text) {
  auto d = LoadNode(text);
  return d ? "read" : d.error().Message();
}

// A raw byte outside YAML's characters is refused with its line by every reader, whether the
// document is one the direct reader takes or one the parser reads, and wherever it stands: the
// parser would otherwise read a NUL byte in a plain scalar as the start of an escape.
TEST(CheckPrintable, RawControlCharactersAndMalformedBytesAreRefusedWithTheirLine) {
  const struct {
    std::string text, message;
  } cases[] = {
      {"name: lum\0nora\n"s, "yaml: line 1: control character U+0000 is not allowed"},
      {"a: 1\nname: lum\0x41ora\n"s, "yaml: line 2: control character U+0000 is not allowed"},
      {"a: 1\r\nb: x\x01y\r\n", "yaml: line 2: control character U+0001 is not allowed"},
      {"a: 1\nb: \x1b[2J\n", "yaml: line 2: control character U+001B is not allowed"},
      {"a: 1\n\n\n# note \x7f\n", "yaml: line 4: control character U+007F is not allowed"},
      {"a: \"x\x0by\"\n", "yaml: line 1: control character U+000B is not allowed"},
      {"a: |\n  x\x0cy\n", "yaml: line 2: control character U+000C is not allowed"},
      {"k\x1f: v\n", "yaml: line 1: control character U+001F is not allowed"},
      {"- [a, 'b\x08']\n", "yaml: line 1: control character U+0008 is not allowed"},
      {"a: x\xc2\x80\n", "yaml: line 1: control character U+0080 is not allowed"},
      {"a: x\xc2\x9b" "2J\n", "yaml: line 1: control character U+009B is not allowed"},
      {"a: \xef\xbf\xbe\n", "yaml: line 1: character U+FFFE is not allowed"},
      {"a: b\nc: \xef\xbf\xbf\n", "yaml: line 2: character U+FFFF is not allowed"},
      {"a: x\xff\n", "yaml: line 1: invalid UTF-8 byte 0xff"},
      {"a: x\xc3", "yaml: line 1: invalid UTF-8 byte 0xc3"},
      {"a: \xed\xa0\x80\n", "yaml: line 1: invalid UTF-8 byte 0xed"},
      {"a: \xc0\xaf\n", "yaml: line 1: invalid UTF-8 byte 0xc0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    auto st = CheckPrintable(c.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(ReadByDecode(c.text), c.message);
    EXPECT_EQ(ReadByScalarTexts(c.text), c.message);
    EXPECT_EQ(ReadByLoadNode(c.text), c.message);
    // Behind a document marker, which leaves the text to the parser, one line further down.
    const std::string marked = "---\n" + c.text;
    const std::string below = "yaml: line " + std::to_string(std::stoi(c.message.substr(11)) + 1) +
                              c.message.substr(c.message.find(':', 11));
    EXPECT_EQ(ReadByDecode(marked), below);
  }
}

// Tab, line ends, the next-line character, the byte-order mark and every character from U+00A0
// on are text; so are control characters written as escapes in double quotes.
TEST(CheckPrintable, PrintableTextAndEscapesRead) {
  const struct {
    std::string text, json;
  } cases[] = {
      {"a:\t\"x\ty\"\r\nb: 2\r\n", R"({"a":"x\ty","b":2})"},
      {"\xef\xbb\xbf" "a: 1\n", R"({"a":1})"},
      {"a: \"\\x01\\0\\e\\x7F\\x9B\\uFFFE\"\n", R"({"a":"\u0001\u0000\u001b)" "\x7f\xc2\x9b\xef\xbf\xbe" R"("})"},
      {"a: x\xc2\x85y \xc2\xa0 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf\n",
       "{\"a\":\"x\xc2\x85y \xc2\xa0 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_TRUE(CheckPrintable(c.text));
    EXPECT_EQ(ReadByDecode(c.text), c.json);
    EXPECT_EQ(ReadByLoadNode(c.text), "read");
  }
}

enum class Form { kUTF16LE, kUTF16BE, kUTF32LE, kUTF32BE };

// text in the given form, each code point as written (surrogates too), with a byte-order mark
// when asked.
std::string Encode(const std::u32string& text, Form form, bool bom) {
  const bool wide = form == Form::kUTF32LE || form == Form::kUTF32BE;
  const bool big = form == Form::kUTF16BE || form == Form::kUTF32BE;
  std::string out;
  const auto unit = [&](char32_t u) {
    const int bytes = wide ? 4 : 2;
    for (int k = 0; k < bytes; ++k) {
      const int shift = 8 * (big ? bytes - 1 - k : k);
      out += static_cast<char>((u >> shift) & 0xFF);
    }
  };
  if (bom) unit(0xFEFF);
  for (char32_t r : text) {
    if (!wide && r >= 0x10000) {
      unit(0xD800 + ((r - 0x10000) >> 10));
      unit(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      unit(r);
    }
  }
  return out;
}

// Texts in UTF-16 and UTF-32 are told by their first bytes, as the parser tells them, and held to
// the same characters.
TEST(CheckPrintable, WideEncodingsAreCheckedInTheirOwnCharacters) {
  for (Form form : {Form::kUTF16LE, Form::kUTF16BE, Form::kUTF32LE, Form::kUTF32BE}) {
    for (bool bom : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "form " << static_cast<int>(form) << (bom ? " with" : " without")
                                        << " a byte-order mark");
      EXPECT_EQ(ReadByDecode(Encode(U"a: b\u00e9\U0001F600\nc: 2\n", form, bom)),
                "{\"a\":\"b\xc3\xa9\xf0\x9f\x98\x80\",\"c\":2}");
      EXPECT_EQ(ReadByDecode(Encode(U"a: b\nc: x\u0001y\n", form, bom)),
                "yaml: line 2: control character U+0001 is not allowed");
      EXPECT_EQ(ReadByDecode(Encode(std::u32string(U"a: x") + char32_t{0} + U"ny\n", form, bom)),
                "yaml: line 1: control character U+0000 is not allowed");
    }
  }
  const struct {
    std::string text, message;
  } malformed[] = {
      {Encode(U"a: x\xD800y\n", Form::kUTF16LE, true), "yaml: line 1: invalid UTF-16: unpaired surrogate U+D800"},
      {Encode(U"a: b\nc: \xDC00\n", Form::kUTF16BE, false),
       "yaml: line 2: invalid UTF-16: unpaired surrogate U+DC00"},
      {Encode(U"a: x\xD800", Form::kUTF16LE, true), "yaml: line 1: invalid UTF-16: unpaired surrogate U+D800"},
      {Encode(U"a: x\n", Form::kUTF16LE, true) + "b", "yaml: line 2: invalid UTF-16: the text ends inside a character"},
      {Encode(U"a: x\xD800", Form::kUTF16BE, true) + "\xdc",
       "yaml: line 1: invalid UTF-16: the text ends inside a character"},
      {Encode(U"a: \x110000\n", Form::kUTF32BE, true), "yaml: line 1: invalid UTF-32: 0x00110000 is not a character"},
      {Encode(U"a: \xDFFF\n", Form::kUTF32LE, false), "yaml: line 1: invalid UTF-32: 0x0000dfff is not a character"},
      {Encode(U"a: x\n", Form::kUTF32LE, true) + "bc", "yaml: line 2: invalid UTF-32: the text ends inside a character"},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ReadByDecode(c.text), c.message);
    EXPECT_EQ(ReadByLoadNode(c.text), c.message);
  }
}

// A text with each line feed of text made the line break given.
std::string WithBreaks(const std::string& text, const std::string& brk) {
  std::string out;
  for (char c : text) out += c == '\n' ? brk : std::string(1, c);
  return out;
}

// YAML ends a line at a carriage return alone as at a line feed or the two together: every
// reader reads a document written with any of the three as the one written with line feeds (its
// values, its errors and their lines), in each encoding; a first line that is a comment no
// longer swallows the document. A carriage return written as an escape is text.
TEST(LineBreaks, ACarriageReturnAloneEndsALine) {
  const std::string documents[] = {
      "# a comment first\napiVersion: v1\nkind: Image\nspec:\n  osSpec:\n    name: lumora\n",
      "a:\n  - x\n  - w\nb: |\n  one\n  two\nc: >\n  folded\n  line\nd: \"p\n  q\"\ne: 'r\n\n  "
      "s'\n",
      "a: 1 # trailing\n\n\nb: \"x\\ry\"\n",
      "a: 1\nb: 2\nc: x\x01y\n",
      "a: 1\nb: [1,\nc: 3\n",
      "a: 1\n  b: 2\n",
      "a: 1\na: 2\n",
  };
  for (const std::string& lf : documents) {
    for (const std::string brk : {"\r", "\r\n"}) {
      const std::string text = WithBreaks(lf, brk);
      SCOPED_TRACE(::testing::PrintToString(text));
      EXPECT_EQ(ReadByDecode(text), ReadByDecode(lf));
      EXPECT_EQ(ReadByScalarTexts(text), ReadByScalarTexts(lf));
      EXPECT_EQ(ReadByLoadNode(text), ReadByLoadNode(lf));
      for (Form form : {Form::kUTF16LE, Form::kUTF16BE, Form::kUTF32LE, Form::kUTF32BE}) {
        std::u32string wide;
        for (unsigned char c : text) wide += static_cast<char32_t>(c);
        EXPECT_EQ(ReadByDecode(Encode(wide, form, false)), ReadByDecode(lf))
            << static_cast<int>(form);
      }
    }
  }
  EXPECT_EQ(ReadByDecode(WithBreaks(documents[0], "\r")),
            R"({"apiVersion":"v1","kind":"Image","spec":{"osSpec":{"name":"lumora"}}})");
  EXPECT_EQ(ReadByDecode(WithBreaks(documents[3], "\r")),
            "yaml: line 3: control character U+0001 is not allowed");
  EXPECT_EQ(ReadByDecode(WithBreaks(documents[1], "\r")),
            R"({"a":["x","w"],"b":"one\ntwo\n","c":"folded line\n","d":"p q","e":"r\ns"})");
  EXPECT_EQ(ReadByDecode("a: \"x\\ry\"\r"), R"({"a":"x\ry"})");
  // A node tree's texts are the same.
  auto node = LoadNode(WithBreaks(documents[1], "\r"));
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ((*node)["b"].Scalar(), "one\ntwo\n");
  // Texts without a carriage return alone are read as they are, not copied.
  for (const std::string text : {"", "a: 1\n", "a: 1\r\nb: 2\r\n", "a: \"x\\r\"\n"})
    EXPECT_FALSE(LoneCarriageReturnsAsLineFeeds(text)) << text;
  EXPECT_EQ(LoneCarriageReturnsAsLineFeeds("a\rb\r\nc\r"), "a\nb\r\nc\n");
}

}  // namespace
}  // namespace platform::goyaml
