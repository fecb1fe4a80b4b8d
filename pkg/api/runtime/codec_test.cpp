/*
 * Checks how records become JSON text and are read back through tables of fields, and where those
 * tables lie in memory. Many tests start from Filled() and its text kFilled, a matching pair: a
 * change to one needs the same change in the other. Reading has two routes, straight from the text
 * or through a parsed document, and several tests run both and demand equal results. Small
 * hand-made records pin down which member a key reaches when names collide. The closing tests
 * follow Link targets by address and ask the program loader's own segment list whether the
 * generated tables are left untouched at start.
 */
#include "pkg/api/runtime/codec.h"

#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "pkg/api/apitest/decode_paths.h"
#include "pkg/api/runtime/testdata/wire/types.gen.h"
#include "platform/gojson/gojson.h"

namespace pkg::api::runtime {
namespace {

namespace wire = testdata::wire;
namespace metav1 = ::pkg::api::meta::v1;

std::string Encode(const wire::Sample& s) { return Marshal(s); }

// A failed read is recorded as a test failure but does not stop the test, so the caller still gets
// the record in whatever state the failure left it.
wire::Sample Decode(std::string_view text) {
  wire::Sample s;
  auto st = Unmarshal(text, s);
  EXPECT_TRUE(st) << st.error().Message();
  return s;
}

// The members an empty record still writes: empty text, zero, null for absent lists and maps, and
// {} for nested records. OmitRules splices its expected members into this text by searching for
// "big" and "when", so those two keys must stay in it.
constexpr std::string_view kEmpty =
    R"({"metadata":{},"spec":{"text":"","big":0,"tags":null,"list":null,"labels":null,"nested":{},"when":null}})";

// Values are picked so that forms which look alike in C++ give different JSON: absent against
// present but empty, null elements inside lists and maps, and inline against named records.
wire::Sample Filled() {
  wire::Sample s;
  s.type_meta = {"Sample", "wire.example.com/v1"};
  s.metadata.name = "full";
  auto& p = s.spec;
  p.text = "a<b\xff";
  p.flag = false;
  // This is -(2^53 + 1), which a double cannot hold exactly; a detour through floating point would
  // change its last digit.
  p.big = -9007199254740993;
  p.ratio = 0.5;
  // Present but empty, so it is written as []; an absent list here gives null, as in kEmpty.
  p.tags = std::vector<std::string>{};
  p.list = std::vector<std::string>{"x"};
  // Also present but empty, yet kFilled has no member for it: this field's omit rule drops empty
  // lists as well as absent ones.
  p.list_opt = std::vector<std::string>{};
  p.items = std::vector<wire::Item>{{"i", std::nullopt}};
  p.maybe_items = std::vector<std::optional<wire::Item>>{std::nullopt, wire::Item{"m", {}}};
  // Given as b, a but expected as a, b: std::map keeps its keys sorted, so the written order does
  // not depend on insertion.
  p.labels = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  p.groups = std::map<std::string, List<std::string>>{{"none", std::nullopt}, {"one", std::vector<std::string>{"v"}}};
  p.maybe = wire::Item{};
  p.zeroed.name = "z";
  p.base.origin = "o";
  // Keys of a raw value keep the order they were read in (b before a), while the objects inside
  // the free map just below come out sorted (x before y).
  p.raw = Json::parse(R"({"b":1,"a":[true,null]})");
  p.free = AnyMap::Values{{"z", Json::parse(R"({"y":1,"x":2.5})")}};
  // 1704164645 seconds after the epoch is 2024-01-02T03:04:05Z: midnight of that day is
  // 1704153600, and the remaining 11045 seconds are 3 h 4 min 5 s.
  p.when = metav1::Time(metav1::Time::Instant(std::chrono::seconds(1704164645)));
  p.wait = metav1::Duration{std::chrono::seconds(90)};
  return s;
}

constexpr std::string_view kFilled =
    R"({"kind":"Sample","apiVersion":"wire.example.com/v1","metadata":{"name":"full"},"spec":{"text":"a\u003cb\ufffd",)"
    R"("flag":false,"big":-9007199254740993,"ratio":0.5,"tags":[],"list":["x"],"items":[{"name":"i"}],)"
    R"("maybeItems":[null,{"name":"m"}],"labels":{"a":"1","b":"2"},"groups":{"none":null,"one":["v"]},"maybe":{},)"
    R"("nested":{},"zeroed":{"name":"z"},"origin":"o","raw":{"b":1,"a":[true,null]},"free":{"z":{"x":2.5,"y":1}},)"
    R"("when":"2024-01-02T03:04:05Z","wait":"1m30s"}})";

TEST(Codec, GoldenForms) {
  EXPECT_EQ(Encode(wire::Sample{}), kEmpty);
  EXPECT_EQ(Encode(Filled()), kFilled);
}

TEST(Codec, DecodeThenEncodeIsByteIdentical) {
  // An invalid byte is written as the escape \ufffd; read back it is the valid character
  // U+FFFD, which is written as it is.
  std::string filled(kFilled);
  // Six characters of escape give way to the character itself. The escape occurs once in kFilled,
  // so a single replacement is enough.
  filled.replace(filled.find("\\ufffd"), 6, "\uFFFD");
  for (std::string_view text : {kEmpty, std::string_view(filled)}) EXPECT_EQ(Encode(Decode(text)), text);
}

// Each case changes one member of an otherwise empty record and compares the whole output with
// kEmpty plus the fragment in `want`; an empty fragment means the change must leave no trace.
TEST(Codec, OmitRules) {
  struct Case {
    const char* name;
    void (*fill)(wire::Spec&);
    const char* want;  // the spec's members after "text":"","big":0
  };
  // "Yes" and "zero" are two omit rules. Under the first, an optional false is written because it
  // is present, but a present empty list is dropped. Under the second, a record is dropped only
  // while it is wholly zero: a present empty list makes `zeroed` non-zero, though the list itself
  // is not written, which gives "zeroed":{}.
  const Case cases[] = {
      {"empty list under yes is left out", [](wire::Spec& s) { s.list_opt.emplace(); }, ""},
      {"present false under yes is written", [](wire::Spec& s) { s.flag = false; }, R"("flag":false,)"},
      {"record under zero with a present empty list is written",
       [](wire::Spec& s) { s.zeroed.values.emplace(); }, R"(,"zeroed":{})"},
      {"record under zero with texts empty is left out", [](wire::Spec& s) { s.zeroed.name = ""; }, ""},
      {"record under zero with a text is written", [](wire::Spec& s) { s.zeroed.name = "z"; },
       R"(,"zeroed":{"name":"z"})"},
      {"inline record contributes its members", [](wire::Spec& s) { s.base.origin = "o"; }, R"(,"origin":"o")"},
  };
  for (const auto& c : cases) {
    wire::Sample s;
    c.fill(s.spec);
    std::string got = Encode(s);
    std::string want(kEmpty);
    std::string w = c.want;
    // Output follows declaration order, so the place of a fragment matters. The flag stands
    // between "text" and "big" and carries a trailing comma; the other fragments carry a leading
    // comma and go right before ,"when".
    if (w.starts_with("\"flag\"")) {
      want.replace(want.find("\"big\""), 0, w);
    } else if (!w.empty()) {
      auto at = w.starts_with(",\"origin\"") ? want.find(",\"when\"") : want.find(",\"when\"");
      want.insert(at, w);
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

// Unmarshal writes onto the record it is given, so starting from Filled() shows what null does to
// values already there: the plain text and number keep theirs, while the optional list, record and
// free map become absent.
TEST(Codec, NullLeavesPlainMembersAndClearsOptionalOnes) {
  wire::Sample s = Filled();
  ASSERT_TRUE(Unmarshal(R"({"spec":{"text":null,"big":null,"list":null,"maybe":null,"free":null}})", s));
  EXPECT_EQ(s.spec.text, "a<b\xff");
  EXPECT_EQ(s.spec.big, -9007199254740993);
  EXPECT_FALSE(s.spec.list);
  EXPECT_FALSE(s.spec.maybe);
  EXPECT_FALSE(s.spec.free.present());
}

// Encoding keeps no room for the members a record leaves out: a list of many records whose
// optional fields are empty costs the members written, not every field of every record.
TEST(Codec, EncodedObjectsKeepNoRoomForOmittedMembers) {
  // A lambda cannot name itself, so it is handed itself as `self`; the written return type is
  // needed because the body calls it before a type could be deduced.
  const auto check = [](const auto& self, const Json& j) -> void {
    if (j.is_object()) {
      const auto& members = j.get_ref<const Json::object_t&>();
      // Allows for growth by doubling and a small first allocation: one member may hold room for
      // 4, three members for 6. Room reserved for every field of a wide record would go past this.
      EXPECT_LE(members.capacity(), std::max<std::size_t>(4, 2 * members.size())) << j.dump();
    }
    if (j.is_structured())
      for (const auto& e : j) self(self, e);
  };
  for (const wire::Sample& s : {wire::Sample{}, Filled()}) check(check, ToJSON(s));
}

TEST(Codec, CopiesShareNothing) {
  const wire::Sample src = Filled();
  // Taken before the edits, this text is what the source must still encode to after the copy has
  // been changed through its list, map, optional, raw and free members.
  const std::string before = Encode(src);
  auto copy = src.DeepCopy();
  EXPECT_EQ(Encode(*copy), before);
  auto& p = copy->spec;
  (*p.list)[0] = "changed";
  (*p.items)[0].name = "changed";
  (*p.maybe_items)[1]->name = "changed";
  (*p.labels)["a"] = "changed";
  (*(*p.groups)["one"])[0] = "changed";
  p.maybe->name = "changed";
  p.raw.get()["b"] = 7;
  (*p.free.values())["z"]["x"] = 7;
  copy->metadata.name = "changed";
  EXPECT_EQ(Encode(src), before);
  // The edits above never touch this element, so its absence is checked directly; the next check
  // does the same for the difference between a present empty list and an absent one.
  EXPECT_FALSE(src.spec.maybe_items->at(0));  // absent element stays absent
  EXPECT_TRUE(copy->spec.tags && copy->spec.tags->empty());
  wire::Sample empty;
  EXPECT_FALSE(empty.DeepCopy()->spec.tags);
  // A null source gives a null copy, not an empty record.
  EXPECT_EQ(DeepCopy<wire::Sample>(nullptr), nullptr);
  auto obj = src.DeepCopyObject();
  EXPECT_EQ(Marshal(*obj), before);
}

TEST(AnyMap, CopiesHoldTheSameValues) {
  AnyMap absent;
  EXPECT_FALSE(AnyMap(absent).present());
  // An absent map and a present empty one are different states, and copying must preserve which
  // one it was.
  AnyMap empty(AnyMap::Values{});
  AnyMap empty_copy(empty);
  ASSERT_TRUE(empty_copy.present());
  EXPECT_TRUE(empty_copy.values()->empty());

  // Covers a small integer, the largest unsigned 64-bit value, which fits neither a signed 64-bit
  // integer nor a double exactly, and a nested object that shows whether copies go all the way
  // down.
  AnyMap src(AnyMap::Values{{"n", 3}, {"u", std::numeric_limits<std::uint64_t>::max()},
                            {"o", Json::parse(R"({"k":[1,{"d":2}]})")}});
  AnyMap copy = src;
  ASSERT_TRUE(copy.values()->at("n").is_number_integer());
  EXPECT_EQ(copy.values()->at("u"), std::numeric_limits<std::uint64_t>::max());
  copy.values()->at("o")["k"][0] = "changed";
  EXPECT_EQ(src.values()->at("o")["k"][0], 1);
  EXPECT_EQ(platform::gojson::Marshal(EncodeValue(kAnyMap, &copy)),
            R"({"n":3,"o":{"k":["changed",{"d":2}]},"u":18446744073709551615})");
  AnyMap assigned;
  assigned = src;
  // Self-assignment must leave the contents intact; an assignment that cleared its target before
  // copying would lose them here.
  assigned = assigned;
  EXPECT_EQ(EncodeValue(kAnyMap, &assigned), EncodeValue(kAnyMap, &src));
}

TEST(Codec, BadInputIsAnError) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A message names the innermost named record, then the path of keys from the top: a bad name
  // inside a list item reads Item.spec.items.name, without the index. An inline record does not
  // appear, so "origin" is reported under Spec. The number itself is quoted only when a number was
  // acceptable but this one does not fit, as with 1.5 or 3000000000 for an int32, whose largest
  // value is 2147483647.
  const Case cases[] = {
      {R"({"spec":{"text":1}})", "json: cannot unmarshal number into Go struct field Spec.spec.text of type string"},
      {R"({"spec":{"count":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field Spec.spec.count of type int32"},
      {R"({"spec":{"count":3000000000}})",
       "json: cannot unmarshal number 3000000000 into Go struct field Spec.spec.count of type int32"},
      {R"({"spec":{"color":5}})", "json: cannot unmarshal number into Go struct field Spec.spec.color of type wire.Color"},
      {R"({"spec":{"items":{}}})",
       "json: cannot unmarshal object into Go struct field Spec.spec.items of type []wire.Item"},
      {R"({"spec":{"items":[{"name":true}]}})",
       "json: cannot unmarshal bool into Go struct field Item.spec.items.name of type string"},
      {R"({"spec":{"labels":{"a":1}}})",
       "json: cannot unmarshal number into Go struct field Spec.spec.labels of type string"},
      {R"({"spec":{"origin":[]}})", "json: cannot unmarshal array into Go struct field Spec.spec.origin of type string"},
      {R"({"metadata":{"name":{}}})",
       "json: cannot unmarshal object into Go struct field ObjectMeta.metadata.name of type string"},
      {"[]", "json: cannot unmarshal array into Go value of type wire.Sample"},
      {R"({"spec":)", "unexpected end of JSON input"},
      {R"({"spec":{"text":"x"}} x)", "invalid character 'x' after top-level value"},
      {R"({"spec":{"when":"yesterday"}})",
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time"},
      {R"({"spec":{"wait":"5 minutes"}})", "time: unknown unit \" minutes\" in duration \"5 minutes\""},
      {R"({"spec":{"wait":"5"}})", "time: missing unit in duration \"5\""},
  };
  for (const auto& c : cases) {
    wire::Sample s;
    auto st = Unmarshal(c.text, s);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.message) << c.text;
  }
}

TEST(Codec, DeepNestingFailsWithoutCrashing) {
  // The 200000 levels must come back as an error, not exhaust the stack; the 5000 levels below
  // must still be accepted, so a lower nesting limit would break this test.
  std::string text = R"({"spec":{"raw":)" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  wire::Sample s;
  EXPECT_FALSE(Unmarshal(text, s));
  std::string ok = R"({"spec":{"raw":)" + std::string(5000, '[') + std::string(5000, ']') + "}}";
  EXPECT_TRUE(Unmarshal(ok, s));
}

TEST(Codec, UnknownKeysAreIgnored) {
  auto s = Decode(R"({"spec":{"text":"t","unknown":{"deep":[1,2]}},"other":1})");
  EXPECT_EQ(s.spec.text, "t");
}

TEST(Codec, CaseFoldedKeysOnlyWhenAsked) {
  // An exact key wins over a folded one wherever it stands; inline members fold too.
  const std::string text = R"({"spec":{"TEXT":"folded","text":"exact","ORIGIN":"o","Count":2}})";
  // Both records read the same text. Without folding, "TEXT", "ORIGIN" and "Count" are unknown
  // keys and are skipped, which is why count and origin stay at their defaults.
  wire::Sample exact, folded;
  ASSERT_TRUE(Unmarshal(text, exact));
  EXPECT_EQ(exact.spec.text, "exact");
  EXPECT_EQ(exact.spec.count, 0);
  EXPECT_EQ(exact.spec.base.origin, "");
  ASSERT_TRUE(Unmarshal(text, folded, {.fold_case = true}));
  EXPECT_EQ(folded.spec.text, "exact");
  EXPECT_EQ(folded.spec.count, 2);
  EXPECT_EQ(folded.spec.base.origin, "o");
  wire::Sample only_folded;
  // Folding applies at the outer level too: "SPEC" must match before "Text" inside it can be
  // reached.
  ASSERT_TRUE(Unmarshal(R"({"SPEC":{"Text":"t"}})", only_folded, {.fold_case = true}));
  EXPECT_EQ(only_folded.spec.text, "t");
}

// Hand-made records: an inline record and a later member answer to the same key ("b"), an earlier
// member shares a key with the inline record ("a"), and a wide record has keys that collide.
struct Inner {
  std::string a, b;
};
struct Outer {
  std::string a;
  Inner in;
  std::string b;
};
struct Wide {
  std::string v[80];
};
constexpr char kAbKeys[] = "ab";
// A field gives the start and length of its key in the shared key text, the index of its type in
// the record's type list, and the member's offset. So {1, 1, 0, ...} is the key "b" with type 0, a
// string.
constexpr Field kInnerFields[] = {{0, 1, 0, offsetof(Inner, a)}, {1, 1, 0, offsetof(Inner, b)}};
constinit const Link<const FieldType> kStringTypes[] = {&kString};
constinit const RecordType kInnerRecord{"Inner", "t", kInnerFields, nullptr, nullptr, false, kAbKeys, kStringTypes};
constinit const FieldType kInnerType = RecordOf(&kInnerRecord, "t.Inner");
constinit const Link<const FieldType> kOuterTypes[] = {&kString, &kInnerType};
// The order of these rows is what the test relies on: a, then the inline record, then b. The
// inline row has a key of length 0, because its own members supply the keys, and type 1, which is
// kInnerType.
constexpr Field kOuterFields[] = {{0, 1, 0, offsetof(Outer, a)},
                                  {0, 0, 1, offsetof(Outer, in), Omit::kNo, true},
                                  {1, 1, 0, offsetof(Outer, b)}};
constinit const RecordType kOuterRecord{"Outer", "t", kOuterFields, nullptr, nullptr, false, kAbKeys, kOuterTypes};
constinit const FieldType kOuterType = RecordOf(&kOuterRecord, "t.Outer");
// Keys "k0" ... "k79" cut from one text.
constexpr auto kWideKeys = [] {
  // Keys are stored back to back with no terminators and are found by position and length alone:
  // key 42 starts at 126 and its three characters read "k42".
  std::array<char, 80 * 3> k{};
  for (int i = 0; i < 80; ++i) {
    k[3 * i] = 'k';
    k[3 * i + 1] = static_cast<char>('0' + i / 10);
    k[3 * i + 2] = static_cast<char>('0' + i % 10);
  }
  return k;
}();
constexpr auto kWideFields = [] {
  // Field i points at key characters 3*i to 3*i+2 and at string i of the array in Wide. The casts
  // are required, since braces reject narrowing from a value that is not constant.
  std::array<Field, 80> f{};
  for (int i = 0; i < 80; ++i)
    f[i] = {static_cast<std::uint32_t>(3 * i), 3, 0, static_cast<std::uint32_t>(offsetof(Wide, v) + i * sizeof(std::string))};
  return f;
}();
// The same 80 entries as a plain array, the form the other hand-made records also use. The count
// 80 is repeated in Wide, both builders, this list and the thread test, so they have to change
// together.
constexpr Field kWideFieldArray[80] = {
#define OZV_W(i) kWideFields[i]
    OZV_W(0),  OZV_W(1),  OZV_W(2),  OZV_W(3),  OZV_W(4),  OZV_W(5),  OZV_W(6),  OZV_W(7),  OZV_W(8),  OZV_W(9),
    OZV_W(10), OZV_W(11), OZV_W(12), OZV_W(13), OZV_W(14), OZV_W(15), OZV_W(16), OZV_W(17), OZV_W(18), OZV_W(19),
    OZV_W(20), OZV_W(21), OZV_W(22), OZV_W(23), OZV_W(24), OZV_W(25), OZV_W(26), OZV_W(27), OZV_W(28), OZV_W(29),
    OZV_W(30), OZV_W(31), OZV_W(32), OZV_W(33), OZV_W(34), OZV_W(35), OZV_W(36), OZV_W(37), OZV_W(38), OZV_W(39),
    OZV_W(40), OZV_W(41), OZV_W(42), OZV_W(43), OZV_W(44), OZV_W(45), OZV_W(46), OZV_W(47), OZV_W(48), OZV_W(49),
    OZV_W(50), OZV_W(51), OZV_W(52), OZV_W(53), OZV_W(54), OZV_W(55), OZV_W(56), OZV_W(57), OZV_W(58), OZV_W(59),
    OZV_W(60), OZV_W(61), OZV_W(62), OZV_W(63), OZV_W(64), OZV_W(65), OZV_W(66), OZV_W(67), OZV_W(68), OZV_W(69),
    OZV_W(70), OZV_W(71), OZV_W(72), OZV_W(73), OZV_W(74), OZV_W(75), OZV_W(76), OZV_W(77), OZV_W(78), OZV_W(79),
#undef OZV_W
};
constinit const RecordType kWideRecord{"Wide", "t", kWideFieldArray, nullptr, nullptr, false, kWideKeys.data(), kStringTypes};

TEST(ResolvedRecord, KeysGoToTheFirstMemberInDeclarationOrder) {
  // The text has b before a, against the declaration order, so a result that followed the order of
  // the text would show up.
  const std::string text = R"({"b":"B","a":"A"})";
  for (bool direct : {false, true}) {
    Outer o;
    errors::Status st;
    if (direct) {
      st = DecodeText(kOuterType, text, &o);
    } else {
      auto parsed = ParseJSON(text);
      ASSERT_TRUE(parsed);
      // The original text goes in beside the parsed value; both routes must then fill the same
      // members.
      st = DecodeValue(kOuterType, *parsed, &o, text);
    }
    ASSERT_TRUE(st) << st.error().Message();
    // "a" is Outer's own first member; "b" is first answered by the inline record.
    EXPECT_EQ(o.a, "A") << direct;
    EXPECT_EQ(o.in.a, "") << direct;
    EXPECT_EQ(o.in.b, "B") << direct;
    EXPECT_EQ(o.b, "") << direct;
  }
}

TEST(ResolvedRecord, EveryKeyOfAWideRecordIsFoundFromManyThreadsAtOnce) {
  std::string text = "{";
  // Keys are written from k79 down to k00 with unpadded values, so "k07" maps to "7". The reverse
  // order means that a lookup assuming text and table run in step would not pass.
  for (int i = 79; i >= 0; --i) text += fmt::format(R"({}"k{:02}":"{}")", i == 79 ? "" : ",", i, i);
  // Near misses: one past the last key, a bare prefix of all the keys, and the empty key. They
  // must be ignored and not land in a member.
  text += ",\"k80\":\"x\",\"k\":\"x\",\"\":\"x\"}";
  // Nothing in this test resolves kWideRecord before the threads start, so they may all meet it
  // unresolved at the same moment.
  const FieldType wide = RecordOf(&kWideRecord, "t.Wide");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      Wide w;
      // A thread that fails to decode or finds a wrong value returns without counting itself,
      // which leaves `good` below 8.
      if (!DecodeText(wide, text, &w)) return;
      for (int i = 0; i < 80; ++i)
        if (w.v[i] != std::to_string(i)) return;
      ++good;
    });
  // The threads hold references to the local text, type and counter, so they must finish before
  // the count is read and those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);
  // Equal addresses show that the resolved form is kept and handed out again, not rebuilt on each
  // call.
  EXPECT_EQ(&detail::Resolve(kWideRecord), &detail::Resolve(kWideRecord));
  EXPECT_EQ(detail::Resolve(kWideRecord).fields.size(), 80u);
}

using apitest::ReadOnePath;

TEST(DecodeText, EveryMemberFormTakesEveryKindOfValueAsTheParsedDocumentDoes) {
  // Numbers sit on both sides of the int32, int64 and uint64 limits, and 1e400 is beyond a double.
  // Strings hold brackets, braces, escaped quotes, a lone surrogate and an invalid byte, to catch
  // a reader that loses its place while skipping a value.
  constexpr std::string_view kValues[] = {
      "null", "true", "false", "0", "-0", "-1", "1.5", "1.0", "1e3", "1E+2", "-1e-2", "2147483647", "2147483648",
      "-2147483648", "-2147483649", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "1e400", "\"s\"", "\"\"",
      "\"a\\u00e9\\ud800\\n\xff\"", "\"2024-01-02T03:04:05Z\"", "\"q\\\"]}\\\\\"", "[\"]\\\"[\",{\"a\":\"}\"}]", "\"1m30s\"", "[]", "[null]", "[\"a\",1]",
      "[{\"name\":\"n\"},null,{}]", "{}", "{\"k\":\"v\"}", "{\"k\":null,\"j\":[]}", "{\"name\":1}",
      " { \"origin\" : \"o\" } ",
  };
  const wire::Sample filled = Filled();
  const auto& spec = *wire::Spec::Codec().record;
  std::vector<std::string> keys;
  // An inline record has no key of its own, so the key of one of its members, "origin", stands in
  // for it.
  for (const Field& f : spec.fields)
    keys.emplace_back(f.inline_record ? "origin" : std::string(spec.Key(f)));
  keys.emplace_back("unknown");
  for (const auto& key : keys) {
    for (const auto v : kValues) {
      // The first form puts a known member after the value, which shows whether reading resumes at
      // the right place. The second puts the value inside a list item and again under the key.
      // When the key is itself "text" or "items", the object holds that key twice, so duplicates
      // are compared too.
      for (const std::string& text : {fmt::format(R"({{"spec":{{"{}":{},"text":"after"}}}})", key, v),
                                      fmt::format(R"({{"spec":{{"items":[{{"name":"a"}},{{"values":{1}}},{{"name":"c"}}],"{0}":{1}}}}})",
                                                  key, v)}) {
        // The two calls differ only in the flag that picks the route. They run from an empty and
        // from a filled record, because what was there before affects the result, for instance
        // with null.
        EXPECT_EQ(ReadOnePath(text, wire::Sample(), true), ReadOnePath(text, wire::Sample(), false)) << text;
        EXPECT_EQ(ReadOnePath(text, filled, true), ReadOnePath(text, filled, false)) << text;
      }
    }
  }
  // Whole documents of every kind, and documents at the limits of the direct reading (nesting,
  // members of one object), where reading hands over to the parsed document.
  std::string labels;
  // Makes 65 members. One document below uses them whole, and the next cuts up to the first comma,
  // dropping "k0" and leaving 64.
  for (int i = 0; i < 65; ++i) labels += fmt::format("{}\"k{}\":\"{}\"", i ? "," : "", i, i);
  // The three objects around the value count as levels too: 509 brackets make 512 levels, and 510
  // make 513.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string documents[] = {
      "[]", "\"x\"", "1", "-1.5e3", "null", "true", " {} ", "\t{\"spec\":null}\n",
      R"({"spec":{"labels":{)" + labels + "}}}",
      R"({"spec":{"labels":{)" + labels.substr(labels.find(',') + 1) + "}}}",
      R"({"spec":{"free":{"x":)" + nested(509) + "}}}",
      R"({"spec":{"free":{"x":)" + nested(510) + "}}}",
      R"({"spec":{"items":)" + nested(600) + "}}",
  };
  for (const auto& text : documents) {
    EXPECT_EQ(ReadOnePath(text, wire::Sample(), true), ReadOnePath(text, wire::Sample(), false)) << text;
    EXPECT_EQ(ReadOnePath(text, filled, true), ReadOnePath(text, filled, false)) << text;
  }
  // Inline optional records, folded keys, maps of optional records.
  const std::string holders[] = {
      R"({"Origin":"o","COUNT":2,"mode":"m","byName":{"a":null,"b":{"name":"n"},"c":{"values":[1]}}})",
      R"({"count":null,"origin":null})",
      R"({"byName":{"a":{"name":"x"}},"count":"2"})",
  };
  for (const auto& text : holders) {
    // With folding off, "Origin" and "COUNT" are unknown keys; with it on, they reach members of
    // the optional inline records. The routes must agree in both modes.
    for (bool fold : {false, true})
      EXPECT_EQ(ReadOnePath(text, wire::Holder(), true, {.fold_case = fold}),
                ReadOnePath(text, wire::Holder(), false, {.fold_case = fold}))
          << text;
  }
}

TEST(NamedListCopy, AbsentSourceGivesPresentEmptyList) {
  wire::Tags absent, out = std::vector<std::string>{"x"};
  // Copying into a list replaces what it held and leaves it present even when the source is
  // absent, whereas DeepCopy below keeps an absent source absent.
  wire::DeepCopyInto(absent, &out);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_FALSE(wire::DeepCopy(absent));
  wire::Tags some = std::vector<std::string>{"a"};
  auto copy = wire::DeepCopy(some);
  copy->push_back("b");
  EXPECT_EQ(some->size(), 1u);
}

// Optional inline records contribute keys only when present and are made when one of their keys is
// read (a null one included); absent entries of a map of optional records keep their keys.
TEST(Codec, OptionalInlineRecordsAndMapsOfOptionalRecords) {
  struct Case {
    std::string_view in;
    bool base, extra;
    std::string_view out;
  };
  // Reading and writing are not symmetric here: {"count":0,"origin":""} makes both inline records,
  // but the empty origin is omitted on output, so only the count returns. A null count makes its
  // record and then writes nothing.
  const Case cases[] = {
      {"{}", false, false, "{}"},
      {R"({"mode":"m","origin":"o"})", true, false, R"({"mode":"m","origin":"o"})"},
      {R"({"count":null})", false, true, "{}"},
      {R"({"count":0,"origin":""})", true, true, R"({"count":0})"},
      {R"({"unknown":1})", false, false, "{}"},
      {R"({"byName":{"a":null,"b":{"name":"n"}}})", false, false, R"({"byName":{"a":null,"b":{"name":"n"}}})"},
  };
  for (const auto& c : cases) {
    wire::Holder h;
    auto j = ParseJSON(c.in);
    ASSERT_TRUE(j);
    auto st = FromJSON(*j, &h);
    ASSERT_TRUE(st) << c.in << ": " << st.error().Message();
    EXPECT_EQ(h.base.has_value(), c.base) << c.in;
    EXPECT_EQ(h.extra.has_value(), c.extra) << c.in;
    EXPECT_EQ(platform::gojson::Marshal(ToJSON(h)), c.out) << c.in;
    auto copy = h;
    EXPECT_EQ(platform::gojson::Marshal(ToJSON(copy)), c.out) << c.in;
  }
  wire::Holder h;
  auto j = ParseJSON(R"({"count":"x"})");
  auto st = FromJSON(*j, &h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal string into Go struct field Holder.count of type int32");
}

// Keys are cut from one text per generated source: quotes, backslashes, question marks and
// non-ASCII bytes come through, and keys that begin alike or differ in case stay apart.
TEST(Codec, KeysOfEveryShape) {
  const auto& rec = *wire::Keys::Codec().record;
  std::vector<std::string_view> keys;
  for (const auto& f : rec.fields) keys.push_back(rec.Key(f));
  EXPECT_EQ(keys, (std::vector<std::string_view>{"a\"b\\c?\?/",
                                                 "gr\xC3\xB6\xC3\x9F"
                                                 "e",
                                                 "tag", "tags", "Tag", "odd"}));

  // Members stand in declaration order and "odd" is left out, as the encoder does with it when
  // empty, so the same text serves as input and as expected output.
  const std::string text =
      "{\"a\\\"b\\\\c?\?/\":\"q\","
      R"("größe":"g","tag":"t","tags":["s"],"Tag":"u"})";
  wire::Keys k;
  auto j = ParseJSON(text);
  ASSERT_TRUE(j);
  ASSERT_TRUE(FromJSON(*j, &k));
  EXPECT_EQ(k.quote, "q");
  EXPECT_EQ(k.accent, "g");
  EXPECT_EQ(k.tag, "t");
  EXPECT_EQ(k.upper, "u");
  EXPECT_EQ(platform::gojson::Marshal(ToJSON(k)), text);

  // Type names reach decoding errors as written, whatever bytes they hold.
  auto bad = ParseJSON(R"({"odd":{}})");
  ASSERT_TRUE(bad);
  // The type name contains a percent sign, a quote, a backslash and braces, characters that would
  // be altered if it were ever treated as a format or an escaped string.
  auto st = FromJSON(*bad, &k);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal object into Go struct field Keys.odd of type []o%c0\"\\{}");
}

// Links of tables written in C++ hold addresses; those of the generated tables hold distances.
// Both reach targets at any address, odd ones too (text has no alignment).
constexpr char kLinkText[] = "xodd";
extern const Link<const char> kRelativeLink;
extern const Link<const char> kRelativeNull;
// Never called: the function exists so that its assembly is emitted, which defines the two links
// declared above, and the attribute keeps the compiler from dropping it. Each link is one 8-byte
// word holding the target's address minus the word's own, plus 0x4000000000000000; a zero word
// reads as null. Popping the section returns the assembler to the function's own code.
[[gnu::used]] void WriteRelativeLinks() {
  asm(".pushsection .rodata.codec_test_links,\"a\",@progbits\n"
      ".balign 8\n"
      "%c0:\n"
      ".quad %c1 - . + 0x4000000000000000\n"
      "%c2:\n"
      ".quad 0\n"
      ".popsection\n"
      :
      : "i"(&kRelativeLink), "i"(kLinkText + 1), "i"(&kRelativeNull));
}

// Whether p lies in data the loader relocates when the program starts (the read-only-after-
// relocation range or a writable segment of any loaded object).
bool InRelocatedData(const void* p) {
  struct Search {
    std::uintptr_t at;
    bool found = false;
  } search{reinterpret_cast<std::uintptr_t>(p)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          const bool relocated = ph.p_type == PT_GNU_RELRO || (ph.p_type == PT_LOAD && (ph.p_flags & PF_W));
          // Segment addresses are relative to where the object was loaded, so the load address is
          // added; the end of the range is exclusive.
          const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
          if (relocated && s.at >= lo && s.at < lo + ph.p_memsz) s.found = true;
        }
        // Zero tells dl_iterate_phdr to go on to the next loaded object; the callback does not
        // stop early after a match.
        return 0;
      },
      &search);
  return search.found;
}

// The generated tables (records, their member types and containers, the type lists) are read-only
// data the loader never writes: more kinds cost no work when the program starts.
TEST(Codec, GeneratedTablesNeedNoRelocation) {
  // A table written in C++ holds addresses, which the loader relocates.
  ASSERT_TRUE(InRelocatedData(&kString));
  const RecordType* records[] = {&wire::codec::kSampleRecord, &wire::codec::kSampleListRecord,
                                 &wire::codec::kSpecRecord, &wire::codec::kHolderRecord,
                                 &wire::codec::kKeysRecord};
  // These negative checks carry weight because kString, tested first, was found in relocated data;
  // a search that always answered no would have failed there.
  for (const RecordType* rec : records) {
    EXPECT_FALSE(InRelocatedData(rec)) << rec->name;
    EXPECT_FALSE(InRelocatedData(rec->codec.get())) << rec->name;
    // A generated type may point at the runtime's shared kRecordForm, which is written in C++ and
    // so is exempt.
    EXPECT_FALSE(InRelocatedData(rec->codec->form.get()) && rec->codec->form.get() != &detail::kRecordForm)
        << rec->name;
    for (const Field& f : rec->fields) {
      // Checks the list entry itself; the checks after it look at the type the entry leads to and
      // at that type's operations.
      EXPECT_FALSE(InRelocatedData(&rec->types.get()[f.type])) << rec->Key(f);
      const FieldType& t = rec->Type(f);
      if (!t.ops) continue;  // the fixed forms of the runtime (string, int32...)
      EXPECT_FALSE(InRelocatedData(&t)) << rec->Key(f);
      EXPECT_FALSE(InRelocatedData(t.ops.get())) << rec->Key(f);
    }
  }
}

TEST(Link, AbsoluteAndRelativeTargetsAtOddAddresses) {
  static constinit const Link<const char> absolute{kLinkText + 1};
  EXPECT_EQ(absolute.get(), kLinkText + 1);
  EXPECT_EQ(kRelativeLink.get(), kLinkText + 1);
  EXPECT_EQ(kRelativeNull.get(), nullptr);
  // The view covers three characters without relying on a terminator, and the address check below
  // shows that the text refers to the original characters instead of copying them.
  static constinit const Text text{std::string_view(kLinkText + 1, 3)};
  EXPECT_EQ(text.view(), "odd");
  EXPECT_EQ(text.view().data(), kLinkText + 1);
}

}  // namespace
}  // namespace pkg::api::runtime
