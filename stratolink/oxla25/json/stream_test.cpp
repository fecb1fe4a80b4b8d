#include "stratolink/oxla25/json/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/testing/growth.h"
#include "stratolink/oxla25/json/test_types.h"

namespace stratolink::oxla25::json {
namespace {

namespace rt = platform::rtype;

// Hands out its text a few bytes at a time, then an error of choice.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string text, std::size_t chunk, platform::errors::Error end = ErrEOF())
      : text_(std::move(text)), chunk_(chunk), end_(std::move(end)) {}
  Result Read(char* buf, std::size_t size) override {
    const std::size_t n = std::min({size, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf);
    pos_ += n;
    if (pos_ == text_.size()) return {n, end_};
    return {n, std::nullopt};
  }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  platform::errors::Error end_;
};

// Decodes every value of the stream into an any-value slot until the first error, which is
// returned after the values (written back as JSON).
std::vector<std::string> DecodeAll(Reader& r, Decoder* use = nullptr) {
  Decoder own(r);
  Decoder& d = use ? *use : own;
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) {
    rt::Any v;
    auto st = d.Decode(&v);
    if (!st) {
      out.push_back("error: " + st.error().Message());
      // A lasting error comes back on every later call.
      auto again = d.Decode(&v);
      if (!again && again.error().Message() == st.error().Message()) return out;
      continue;
    }
    out.push_back(*Marshal(v));
  }
  return out;
}

TEST(Decoder, ValuesOneAfterAnother) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"12 {\"a\": 1}", {"12", R"({"a":1})", "error: EOF"}},
      {"12", {"12", "error: EOF"}},
      {" [1,[2]]\n\"s\"true null  \n", {"[1,[2]]", R"("s")", "true", "null", "error: EOF"}},
      {"", {"error: EOF"}},
      {"{", {"error: unexpected EOF"}},
      {"[1, 2", {"error: unexpected EOF"}},
      {"nulx", {"error: invalid character 'x' in literal null (expecting 'l')"}},
      {"1 ]", {"1", "error: invalid character ']' looking for beginning of value"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      ChunkReader r(c.text, chunk);
      EXPECT_EQ(DecodeAll(r), c.want) << c.text << " in chunks of " << chunk;
    }
  }
}

TEST(Decoder, OffsetsAndErrorsThatDoNotLast) {
  StringReader r("12 {\"a\":1}");
  Decoder d(r);
  std::int32_t n = 0;
  ASSERT_TRUE(d.Decode(&n));
  EXPECT_EQ(n, 12);
  EXPECT_EQ(d.InputOffset(), 2);
  // A value that does not fit its target is consumed: the next one reads fine.
  EXPECT_EQ(d.Decode(&n).error().Message(), "json: cannot unmarshal object into Go value of type int32");
  EXPECT_EQ(d.InputOffset(), 10);

  ChunkReader failing("[1] [2", 2, platform::errors::New("connection reset"));
  EXPECT_EQ(DecodeAll(failing), (std::vector<std::string>{"[1]", "error: connection reset"}));
}

TEST(Decoder, LongValuesAcrossRefills) {
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) text += (i ? ",\"" : "\"") + std::string(i % 50, 'x') + "\"";
  text += "] 7";
  ChunkReader r(text, 1000);
  Decoder d(r);
  rt::List<std::string> l;
  ASSERT_TRUE(d.Decode(&l));
  EXPECT_EQ(l.size(), 5000u);
  std::int32_t seven = 0;
  ASSERT_TRUE(d.Decode(&seven));
  EXPECT_EQ(seven, 7);
  EXPECT_EQ(d.InputOffset(), static_cast<std::int64_t>(text.size()));
}

// A value that arrives in small reads (a slow or dripping server) is looked at again only as
// often as its text doubles: ten times the text takes about ten times as long, not a hundred.
TEST(Decoder, AValueInSmallReadsIsScannedInLinearTime) {
  std::string text;
  const auto array = [&](int n) {
    text = "[";
    for (int i = 0; i < n; ++i) text += i ? ",1" : "1";
    text += "]";
  };
  std::size_t got = 0;
  const auto decode = [&] {
    ChunkReader r(text, 16);
    Decoder d(r);
    rt::List<std::int32_t> l;
    ASSERT_TRUE(d.Decode(&l));
    got = l.size();
  };
  EXPECT_TRUE(platform::testing::GrowsLinearly(5000, array, decode));
  EXPECT_EQ(got, 50000u);
}

class FailingWriter : public Writer {
 public:
  int calls = 0;
  platform::errors::Status Write(std::string_view) override {
    ++calls;
    return platform::errors::Fail(platform::errors::New("disk full"));
  }
};

TEST(Encoder, OneWritePerValue) {
  std::string out;
  StringWriter w(out);
  Encoder e(w);
  ASSERT_TRUE(e.Encode(std::int32_t{1}));
  EXPECT_EQ(out, "1\n");
  // A failed encoding writes nothing and does not last.
  EXPECT_EQ(e.Encode(std::nan("")).error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "1\n");
  e.SetDiscriminator("_typeName", "_value", kDiscriminatorEncodeTypeNameRootValue);
  ASSERT_TRUE(e.Encode(std::int32_t{1}));
  EXPECT_EQ(out, "1\n{\"_typeName\":\"int32\",\"_value\":1}\n");

  out.clear();
  Encoder indented(w);
  indented.SetIndent("", "  ");
  testing::Inner in{"x", 2};
  ASSERT_TRUE(indented.Encode(in));
  EXPECT_EQ(out, "{\n  \"name\": \"x\",\n  \"n\": 2\n}\n");

  FailingWriter fw;
  Encoder broken(fw);
  EXPECT_EQ(broken.Encode(std::int32_t{1}).error().Message(), "disk full");
  EXPECT_EQ(broken.Encode(std::int32_t{1}).error().Message(), "disk full");
  EXPECT_EQ(fw.calls, 1);
}

}  // namespace
}  // namespace stratolink::oxla25::json
