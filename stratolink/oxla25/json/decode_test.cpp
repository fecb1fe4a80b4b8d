#include "stratolink/oxla25/json/decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/testing/server_text.h"
#include "stratolink/oxla25/json/errors.h"
#include "stratolink/oxla25/json/number.h"
#include "stratolink/oxla25/json/test_types.h"

namespace stratolink::oxla25::json {
namespace {

using testing::Rec;
using testing::TestTypes;
namespace rt = platform::rtype;

// Decodes text into a fresh Rec (after `prepare`) and gives the error text ("" for none).
std::string DecodeRec(std::string_view text, Rec& r, DecodeState* state = nullptr) {
  rt::PtrData p{&r};
  DecodeState local;
  DecodeState& d = state ? *state : local;
  if (auto err = platform::gojson::CheckValid(text)) return (*err).Message();
  auto st = d.Unmarshal(text, rt::PointerTo(TestTypes().rec), &p);
  return st ? "" : st.error().Message();
}

std::int64_t TypeErrorOffset(std::string_view text) {
  Rec r;
  rt::PtrData p{&r};
  DecodeState d;
  auto st = d.Unmarshal(text, rt::PointerTo(TestTypes().rec), &p);
  if (st) return -1;
  auto* te = dynamic_cast<const UnmarshalTypeError*>(st.error().Impl());
  return te ? te->Offset : -2;
}

TEST(Decode, TargetMustReferToSomething) {
  std::int32_t x = 0;
  EXPECT_EQ(Unmarshal("1", rt::Int32(), &x).error().Message(),
            "json: Unmarshal(non-pointer int32)");
  rt::PtrData nil{};
  EXPECT_EQ(Unmarshal("1", rt::PointerTo(rt::Int32()), &nil).error().Message(),
            "json: Unmarshal(nil *int32)");
  EXPECT_EQ(Unmarshal("1", rt::Type(), nullptr).error().Message(), "json: Unmarshal(nil)");
  // The syntax is checked before anything is stored.
  EXPECT_EQ(Unmarshal("[1,]", &x).error().Message(),
            "invalid character ']' looking for beginning of value");
}

TEST(Decode, RecordFields) {
  struct Case {
    std::string text;
    std::string error;
    std::function<void(const Rec&)> check;
  };
  const Case cases[] = {
      {R"({"small":-5,"Flag":true,"f64":1.5,"f32":0.1,"u8":255,"skipped":"x","Skipped":"y","hidden":"h"})",
       "",
       [](const Rec& r) {
         EXPECT_EQ(r.small, -5);
         EXPECT_TRUE(r.flag);
         EXPECT_EQ(r.f64, 1.5);
         EXPECT_EQ(r.f32, 0.1f);
         EXPECT_EQ(r.u8, 255);
         EXPECT_EQ(r.skipped, "");  // "-" is never read
         EXPECT_EQ(r.hidden, "");   // nor a field that is not exported
       }},
      // Exact match first, then ignoring case; the Kelvin sign folds onto k.
      {R"({"SMALL":3,"flag":true,"BYINT":{"1":"a"}})", "",
       [](const Rec& r) {
         EXPECT_EQ(r.small, 3);
         EXPECT_TRUE(r.flag);
         EXPECT_EQ(r.by_int.size(), 1u);
       }},
      {"{\"\xE2\x84\xAA"
       "ey\":1,\"text\":\"\\\"k\\\"\"}",
       "", [](const Rec& r) { EXPECT_EQ(r.text, "k"); }},
      // int8 <- 300 is the decoding's error, though the rest of the object is read.
      {R"({"small":300,"flag":true,"u8":256})",
       "json: cannot unmarshal number 300 into Go struct field Rec.small of type int8", nullptr},
      {R"({"f32":1e39})",
       "json: cannot unmarshal number 1e39 into Go struct field Rec.f32 of type float32", nullptr},
      {R"({"small":"x"})",
       "json: cannot unmarshal string into Go struct field Rec.small of type int8", nullptr},
      {R"({"small":true})",
       "json: cannot unmarshal bool into Go struct field Rec.small of type int8", nullptr},
      {R"({"small":[1]})",
       "json: cannot unmarshal array into Go struct field Rec.small of type int8", nullptr},
      {R"({"small":{"a":1}})",
       "json: cannot unmarshal object into Go struct field Rec.small of type int8", nullptr},
      {R"({"inner":{"n":"x"}})",
       "json: cannot unmarshal string into Go struct field Inner.inner.n of type int32", nullptr},
      {R"({"inners":[{"n":1},{"n":1.5}]})",
       "json: cannot unmarshal number 1.5 into Go struct field Inner.inners.n of type int32",
       nullptr},
      // null leaves scalars alone and makes references, lists and maps absent.
      {R"({"small":null,"Flag":null,"list":null,"inner":null,"byInt":null})", "",
       [](const Rec& r) {
         EXPECT_EQ(r.small, 7);
         EXPECT_TRUE(r.list.IsNil());
         EXPECT_FALSE(r.inner.has_value());
         EXPECT_TRUE(r.by_int.IsNil());
       }},
      // Fixed arrays short and long; an empty list is present.
      {R"({"arr":[1,2,3,4,5],"list":[]})", "",
       [](const Rec& r) {
         EXPECT_EQ(r.arr[0], 1);
         EXPECT_EQ(r.arr[2], 3);
         EXPECT_FALSE(r.list.IsNil());
         EXPECT_TRUE(r.list.empty());
       }},
      {R"({"arr":[1,2]})", "", [](const Rec& r) { EXPECT_EQ(r.arr[2], 0); }},
      // A fixed array filled before the failure is as it was.
      {R"({"arr":[1,2,3],"small":300})",
       "json: cannot unmarshal number 300 into Go struct field Rec.small of type int8", nullptr},
      {R"({"list":[5,6,7,8,9,10,11,12,13,14]})", "",
       [](const Rec& r) {
         ASSERT_EQ(r.list.size(), 10u);
         EXPECT_EQ(r.list[9], 14);
       }},
      // A longer list is cut to what the text holds; records in it are filled in place.
      {R"({"list":[1],"inners":[{"n":5}]})", "",
       [](const Rec& r) {
         EXPECT_EQ(r.list.size(), 1u);
         ASSERT_EQ(r.inners.size(), 1u);
         EXPECT_EQ(r.inners[0].name, "kept");
         EXPECT_EQ(r.inners[0].n, 5);
       }},
      // Byte lists are standard Base64.
      {R"({"bytes":"AQID"})", "",
       [](const Rec& r) {
         ASSERT_EQ(r.bytes.size(), 3u);
         EXPECT_EQ(r.bytes[2], 3);
       }},
      {R"({"bytes":""})", "", [](const Rec& r) { EXPECT_FALSE(r.bytes.IsNil()); }},
      {R"({"bytes":"!!!!","small":1})", "illegal base64 data at input byte 0", nullptr},
      // The string option.
      {R"({"q":"12","text":"\"s\""})", "",
       [](const Rec& r) {
         EXPECT_EQ(r.quoted, 12);
         EXPECT_EQ(r.text, "s");
       }},
      {R"({"q":null})", "", [](const Rec& r) { EXPECT_EQ(r.quoted, 99); }},
      {R"({"q":12})",
       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64",
       nullptr},
      {R"({"q":[1]})",
       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64",
       nullptr},
      {R"({"q":""})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"\" into int64", nullptr},
      {R"({"q":"nul"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"nul\" into int64", nullptr},
      {R"({"q":"x"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"x\" into int64", nullptr},
      {R"({"q":"true"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"true\" into int64", nullptr},
      {R"({"q":"1x"})", "json: cannot unmarshal number 1x into Go struct field Rec.q of type int64",
       nullptr},
      {R"({"text":"12"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"12\" into string", nullptr},
      {R"({"text":"\"open"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"\\\"open\" into string",
       nullptr},
      // Strings: escapes, surrogates.
      {R"({"inner":{"name":"\u00e9 \ud800 \ud83d\ude00 \ud83dx"}})", "",
       [](const Rec& r) {
         EXPECT_EQ(r.inner->name, "\xC3\xA9 \xEF\xBF\xBD \xF0\x9F\x98\x80 \xEF\xBF\xBDx");
       }},
      // Map keys convert to the key type.
      {R"({"byInt":{"12":"a","x":"b","-3":"c","3000000000":"d"}})",
       "json: cannot unmarshal number x into Go struct field Rec.byInt of type int32", nullptr},
      {R"({"byBool":{"true":"a"},"small":2})",
       "json: cannot unmarshal object into Go struct field Rec.byBool of type map[bool]string",
       nullptr},
      // Members in any order, escaped or differing in case find their fields wherever the
      // previous member left off.
      {R"({"u8":9,"f64":2.5,"f32":0.5,"sm\u0061ll":4,"FLAG":true})", "",
       [](const Rec& r) {
         EXPECT_EQ(r.u8, 9);
         EXPECT_EQ(r.small, 4);
         EXPECT_EQ(r.f64, 2.5);
         EXPECT_EQ(r.f32, 0.5f);
         EXPECT_TRUE(r.flag);
       }},
      // A second member for a field, however its key is written, is an error.
      {R"({"small":1,"small":2})",
       R"(json: member "small" given twice for small, which holds one value)", nullptr},
      {R"({"small":1,"sm\u0061ll":2})",
       R"(json: member "small" given twice for small, which holds one value)", nullptr},
      {R"({"small":1,"SMALL":2})",
       R"(json: member "SMALL" given twice for small, which holds one value)", nullptr},
      {R"({"inner":{"name":"a"},"inner":{"n":3}})",
       R"(json: member "inner" given twice for inner, which holds one value)", nullptr},
      {R"({"inner":{"name":"a","n":1,"name":"b"}})",
       R"(json: member "name" given twice for inner.name, which holds one value)", nullptr},
      {R"({"list":[1],"list":[2,3]})",
       R"(json: member "list" given twice for list, which holds one value)", nullptr},
      // A map's keys, compared as the map stores them.
      {R"({"byInt":{"1":"a","01":"b"}})",
       R"(json: key "01" given twice in one object in field byInt)", nullptr},
      // The records of a list each take their own members.
      {R"({"inners":[{"name":"a"},{"name":"b"}]})", "",
       [](const Rec& r) { EXPECT_EQ(r.inners[1].name, "b"); }},
      // Two mismatches: the first is the result.
      {R"({"small":"a","u8":-1})",
       "json: cannot unmarshal string into Go struct field Rec.small of type int8", nullptr},
      {R"({"unknown":{"deep":[1,{"x":2}]},"small":4})", "",
       [](const Rec& r) { EXPECT_EQ(r.small, 4); }},
      {R"([1,2])", "json: cannot unmarshal array into Go value of type t.Rec", nullptr},
      {R"("x")", "json: cannot unmarshal string into Go value of type t.Rec", nullptr},
      {R"(null)", "", [](const Rec& r) { EXPECT_EQ(r.small, 7); }},
  };
  for (const auto& c : cases) {
    Rec r;
    r.small = 7;
    r.quoted = 99;
    r.arr[2] = 9;
    r.list = {1, 2, 3, 4, 5, 6};
    r.bytes = {9};
    r.inners.push_back(testing::Inner{"kept", 0});
    r.inners.push_back(testing::Inner{"dropped", 0});
    const Rec before = r;
    EXPECT_EQ(DecodeRec(c.text, r), c.error) << c.text;
    // A decoding that fails leaves the record as it was, whatever it had read.
    if (!c.error.empty()) {
      EXPECT_TRUE(rt::Equal(TestTypes().rec, &r, &before)) << c.text;
    }
    if (c.check) c.check(r);
  }
}

// What a server sent, shown in an error: quoted where it is not printable and cut to 256 bytes
// however long it is, by every error that names a key, a member or a value of the text.
TEST(Decode, AServersTextInAnErrorIsQuotedAndCut) {
  using platform::testing::HugeShown;
  using platform::testing::kHugeServerText;
  // The huge text as a JSON string (its newline escaped), and 200 kB of digits.
  const std::string huge = "\"" + std::string("\u009b2J\\n") + kHugeServerText.substr(5) + "\"";
  const std::string digits(200'000, '9');
  const auto rec = [](std::string_view text) {
    Rec r;
    return DecodeRec(text, r);
  };
  const auto strict_rec = [](std::string_view text) {
    Rec r;
    DecodeState d;
    d.disallow_unknown_fields = true;
    return DecodeRec(text, r, &d);
  };
  const auto into = [](rt::Type t) {
    return [t](std::string_view text) -> std::string {
      void* v = rt::New(t);
      rt::PtrData p{v};
      auto st = Unmarshal(text, rt::PointerTo(t), &p);
      rt::Delete(t, v);
      return st ? "" : st.error().Message();
    };
  };
  // A literal's own text (a number's or a time's, escapes as written) is what those errors show.
  const std::string as_written = "\\u009b2J\\\\n";  // the first 6 bytes: U+009B, "2J", "\\n"
  struct Row {
    const char* what;
    std::string text;
    std::function<std::string(std::string_view)> decode;
    std::string error;
  } rows[] = {
      {"an unknown field", "{" + huge + ":1}", strict_rec, "json: unknown field " + HugeShown()},
      {"a map's key given twice", "{" + huge + ":\"a\"," + huge + ":\"b\"}",
       into(rt::TypeOf<rt::Map<std::string, std::string>>()),
       "json: key " + HugeShown() + " given twice in one object"},
      {"a map's key that is no number", R"({"byInt":{)" + huge + ":\"a\"}}", rec,
       "json: cannot unmarshal number " + HugeShown() +
           " into Go struct field Rec.byInt of type int32"},
      {"a number that does not fit", R"({"small":)" + digits + "}", rec,
       "json: cannot unmarshal number " + std::string(256, '9') +
           "... (199744 more bytes) into Go struct field "
           "Rec.small of type int8"},
      {"a number into any value that does not fit", "1" + digits + "e999",
       into(rt::EmptyInterface()),
       "json: cannot unmarshal number 1" + std::string(255, '9') +
           "... (199749 more bytes) into Go value of type "
           "float64"},
      {"a string's content for a number of the string option", R"({"q":)" + huge + "}", rec,
       "json: invalid use of ,string struct tag, trying to unmarshal " + HugeShown() +
           " into int64"},
      {"a string that is no number", huge, into(rt::TypeOf<Number>()),
       "json: invalid number literal, trying to unmarshal \"\\\"" + as_written +
           std::string(249, 'C') + "\"... (199752 more bytes) into Number"},
      {"a string that is no time", huge, into(rt::TimeType()),
       "parsing time \"" + as_written + std::string(250, 'C') +
           "\"... (199750 more bytes) as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.decode(row.text), row.error);
  }
}

TEST(Decode, TypeErrorOffsets) {
  struct Case {
    std::string text;
    std::int64_t offset;
  };
  const Case cases[] = {
      {R"({"small":300})", 12},        // after the literal
      {R"({"small": [1, 2]})", 11},    // after the bracket
      {R"({"small":{"a":1}})", 10},    // after the brace
      {R"({"byInt":{"x":"b"}})", 11},  // the key's first character
      {R"({"any": 1e400 })", 14},      // one past the byte after the literal
      {R"({"small":"x" })", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeErrorOffset(c.text), c.offset) << c.text;
}

TEST(Decode, GenericValues) {
  Rec r;
  ASSERT_EQ(DecodeRec(R"({"any":{"a":[1.5,"x",true,null,{}],"b":-0}})", r), "");
  auto* m = r.any.As<rt::Map<std::string, rt::Any>>();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->size(), 2u);
  auto* a = m->Find("a")->As<rt::List<rt::Any>>();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->size(), 5u);
  EXPECT_EQ(*(*a)[0].As<double>(), 1.5);
  // A generic object may not give a key twice either.
  EXPECT_EQ(DecodeRec(R"({"any":{"a":1,"b":2,"a":3}})", r),
            R"(json: key "a" given twice in one object in field any)");

  ASSERT_EQ(DecodeRec(R"({"any":[1.5,"x",true,null]})", r), "");
  auto* l = r.any.As<rt::List<rt::Any>>();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->size(), 4u);
  EXPECT_EQ(*(*l)[0].As<double>(), 1.5);
  EXPECT_EQ(*(*l)[1].As<std::string>(), "x");
  EXPECT_EQ(*(*l)[2].As<bool>(), true);
  EXPECT_TRUE((*l)[3].IsNil());

  // Numbers beyond float64: recorded for float64, kept as text with use_number.
  EXPECT_EQ(DecodeRec(R"({"any":1e400})", r),
            "json: cannot unmarshal number 1e400 into Go struct field Rec.any of type float64");
  DecodeState d;
  d.use_number = true;
  ASSERT_EQ(DecodeRec(R"({"any":1e400})", r, &d), "");
  ASSERT_NE(r.any.As<Number>(), nullptr);
  EXPECT_EQ(r.any.As<Number>()->text, "1e400");

  // A slot holding a reference decodes into what it refers to.
  Rec inner_holder;
  inner_holder.any = rt::Any::Of(rt::Opt<testing::Inner>(testing::Inner{"a", 1}));
  ASSERT_EQ(DecodeRec(R"({"any":{"n":2}})", inner_holder), "");
  auto* held = inner_holder.any.As<rt::Opt<testing::Inner>>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ((*held)->name, "a");
  EXPECT_EQ((*held)->n, 2);
  ASSERT_EQ(DecodeRec(R"({"any":null})", inner_holder), "");
  EXPECT_TRUE(inner_holder.any.IsNil());
}

TEST(Decode, AReusedStateReadsANewTextInTheSameStorageAfresh) {
  // The second text reuses the first one's storage; its string in the place of the first one's
  // plain string needs its escape decoded.
  std::string text = R"(["abcdefgh",1])";
  const char* storage = text.data();
  DecodeState d;
  const auto first_text = [&] {
    rt::Any any;
    rt::PtrData p{&any};
    EXPECT_TRUE(d.Unmarshal(text, rt::PointerTo(rt::EmptyInterface()), &p));
    auto* list = any.As<rt::List<rt::Any>>();
    return list && !list->empty() && (*list)[0].As<std::string>() ? *(*list)[0].As<std::string>()
                                                                  : "?";
  };
  EXPECT_EQ(first_text(), "abcdefgh");
  text.assign(R"(["a\u0062",1])");
  ASSERT_EQ(text.data(), storage);
  EXPECT_EQ(first_text(), "ab");
}

TEST(Decode, NumberTargets) {
  Number n;
  ASSERT_TRUE(Unmarshal("-1.5e3", &n));
  EXPECT_EQ(n.text, "-1.5e3");
  ASSERT_TRUE(Unmarshal("\"12\"", &n));
  EXPECT_EQ(n.text, "12");
  EXPECT_EQ(Unmarshal("\"1x\"", &n).error().Message(),
            "json: invalid number literal, trying to unmarshal \"\\\"1x\\\"\" into Number");
}

TEST(Decode, UnknownFieldsWhenRefused) {
  Rec r;
  DecodeState d;
  d.disallow_unknown_fields = true;
  EXPECT_EQ(DecodeRec(R"({"zzz":1,"small":1,"yyy":2})", r, &d), "json: unknown field \"zzz\"");
  EXPECT_EQ(r.small, 0) << "a decoding that fails leaves the record as it was";
  // The setting persists; a later decoding starts without the earlier error.
  EXPECT_EQ(DecodeRec(R"({"small":2})", r, &d), "");
}

TEST(Decode, EmbeddedRecords) {
  testing::Embeds e;
  rt::PtrData p{&e};
  ASSERT_TRUE(Unmarshal(R"({"name":"x","own":"o","n":4})", rt::PointerTo(TestTypes().embeds), &p));
  ASSERT_TRUE(e.inner.has_value());
  EXPECT_EQ(e.inner->name, "x");
  EXPECT_EQ(e.inner->n, 4);
  EXPECT_EQ(e.own, "o");

  testing::HiddenEmbed h;
  rt::PtrData hp{&h};
  auto st = Unmarshal(R"({"name":"x"})", rt::PointerTo(TestTypes().hidden_embed), &hp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "json: cannot set embedded pointer to unexported struct: t.Inner");
  EXPECT_FALSE(h.inner.has_value());
  h.inner.emplace(testing::Inner{});
  ASSERT_TRUE(Unmarshal(R"({"name":"y"})", rt::PointerTo(TestTypes().hidden_embed), &hp));
  EXPECT_EQ(h.inner->name, "y");
}

TEST(Decode, GrowingListsAndRepeatedMapKeysKeepShortStrings) {
  rt::List<std::string> l;
  ASSERT_TRUE(Unmarshal(R"(["a","b","c","d","e","f","g","h","i"])", &l));
  ASSERT_EQ(l.size(), 9u);
  EXPECT_EQ(l[0], "a");
  EXPECT_EQ(l[8], "i");
  // A map that holds entries takes an object's members on top of them; one object may not give a
  // key twice, also where the map held it before.
  rt::Map<std::string, std::string> m;
  ASSERT_TRUE(Unmarshal(R"({"k":"first","j":"x"})", &m));
  ASSERT_TRUE(Unmarshal(R"({"k":"second"})", &m));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.Find("k"), "second");
  auto st = Unmarshal(R"({"k":"third","k":"fourth"})", &m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: key \"k\" given twice in one object");
  EXPECT_EQ(*m.Find("k"), "second") << "a decoding that fails leaves the map as it was";
}

TEST(Decode, LongListsGrowOnceToTheElementsThatFollow) {
  // Past its first few elements a full list counts those that follow and grows once to hold
  // them: commas and brackets inside strings and nested values are not counted.
  struct Case {
    std::string name, element;
  } cases[] = {
      {"numbers", "1"},
      {"strings holding commas, brackets and escaped quotes", R"(" ,[{\",\\")"},
      {"lists and objects", R"([1,{"a":[2,3],"b":"],"},[]])"},
      {"elements of very different sizes", "\"" + std::string(5000, 'x') + "\""},
  };
  for (const auto& c : cases) {
    for (std::size_t n : {5u, 9u, 100u, 1000u}) {
      std::string text = "[";
      for (std::size_t i = 0; i < n; ++i)
        text += (i ? ", " : " ") + (i % 7 == 3 ? std::string("0") : c.element);
      text += " ]";
      rt::List<rt::Any> l;
      ASSERT_TRUE(Unmarshal(text, &l)) << c.name << " " << n;
      EXPECT_EQ(l.size(), n) << c.name;
      // The first four elements fit the first storage; the list then grows to its length once.
      EXPECT_EQ(l.data().cap, std::max<std::size_t>(n, 8)) << c.name << " " << n;
    }
  }
}

TEST(Decode, DeepNestingUsesNoCallStack) {
  for (std::string_view open : {"[", "{\"a\":"}) {
    std::string text;
    const int depth = 10000;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += open[0] == '[' ? "]" : "}";
    rt::Any v;
    ASSERT_TRUE(Unmarshal(text, &v)) << open;
    EXPECT_FALSE(v.IsNil());
    // One level deeper is a syntax error.
    EXPECT_EQ(
        Unmarshal(std::string(open) + text + (open[0] == '[' ? "]" : "}"), &v).error().Message(),
        std::string("invalid character '") + open[0] + "' exceeded max depth");
  }
}

}  // namespace
}  // namespace stratolink::oxla25::json
