/*
 * Tests schema values by reading JSON text, writing it back and comparing exact strings. Encode
 * and Decode wrap the table-driven codec, and Decode passes the source text along with the parsed
 * tree so that raw values keep their spelling. The cases cover a value with its members filled,
 * raw JSON, the either-or forms, memory budgets, deep copies and nesting up to the parser's depth
 * limit. The deepest texts are also handled on a thread with a small stack, since reading, copying
 * and destroying recurse through the schemas.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/api/apiextensions/v1/types.gen.h"
#include "pkg/api/apitest/golden.h"
#include "pkg/api/runtime/object.h"
#include "platform/gojson/gojson.h"
#include "platform/gojson/outline.h"
#include "platform/stack/stack.h"

namespace pkg::api::apiextensions::v1 {
namespace {

using runtime::Json;

std::string Encode(const JSONSchemaProps& v) { return platform::gojson::Marshal(runtime::ToJSON(v)); }

::platform::errors::Status Decode(std::string_view text, JSONSchemaProps& v) {
  auto parsed = runtime::ParseJSON(text);
  if (!parsed) return ::platform::errors::Fail(parsed.error());
  // `text` must be the very text that `parsed` came from, because raw values are cut out of it.
  return runtime::DecodeValue(JSONSchemaProps::Codec(), *parsed, &v, text);
}

// Every member set, the forms of the either-or members included.
constexpr std::string_view kFilled =
    R"({"id":"i","$schema":"s","$ref":"#/r","description":"d","type":"object","format":"f","title":"t",)"
    R"("default":{"b":1.50,"a":"\u003c"},"maximum":10.5,"exclusiveMaximum":true,"minimum":-1,"exclusiveMinimum":true,)"
    R"("maxLength":5,"minLength":0,"pattern":"^a","maxItems":3,"minItems":1,"uniqueItems":true,"multipleOf":2,)"
    R"("enum":["x",1e3,null,{"z":[]}],"maxProperties":9,"minProperties":2,"required":["a"],)"
    R"("items":[{"type":"string"},{"type":"integer"}],"allOf":[{"title":"a"}],"oneOf":[{"title":"o"}],)"
    R"("anyOf":[{"title":"y"}],"not":{"not":{"type":"null"}},"properties":{"a":{"type":"string"},"b":{}},)"
    R"("additionalProperties":false,"patternProperties":{"^x":{"type":"number"}},)"
    R"("dependencies":{"a":["b","c"],"d":{"required":["e"]}},"additionalItems":{"type":"boolean"},)"
    R"("definitions":{"def":{"type":"object"}},"externalDocs":{"description":"docs","url":"https://x"},)"
    R"("example":"ex","nullable":true,"x-kubernetes-preserve-unknown-fields":false,)"
    R"("x-kubernetes-embedded-resource":true,"x-kubernetes-int-or-string":true,)"
    R"("x-kubernetes-list-map-keys":["k"],"x-kubernetes-list-type":"map","x-kubernetes-map-type":"atomic",)"
    R"("x-kubernetes-validations":[{"rule":"self.a \u003e 0","message":"m","messageExpression":"e",)"
    R"("reason":"FieldValueInvalid","fieldPath":".a","optionalOldSelf":true},{"rule":""}]})";

TEST(JSONSchemaProps, GoldenFormsRoundTrip) {
  EXPECT_EQ(Encode(JSONSchemaProps{}), "{}");
  JSONSchemaProps v;
  auto st = Decode(kFilled, v);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Encode(v), kFilled);
  ASSERT_TRUE(v.items && v.items->json_schemas);
  EXPECT_EQ(v.items->json_schemas->size(), 2u);
  ASSERT_TRUE(v.not_ && v.not_->not_);
  EXPECT_EQ(v.not_->not_->type, "null");
  // The two dependencies take different forms: "a" holds an array and lands in `property`, while
  // "d" holds an object and lands in `schema`.
  EXPECT_EQ((*v.dependencies)["a"].property->size(), 2u);
  EXPECT_TRUE((*v.dependencies)["d"].schema);
  EXPECT_FALSE(v.additional_properties->allows);
}

TEST(JSON, KeepsTheTextAsReadAndWritesItCompacted) {
  JSONSchemaProps v;
  ASSERT_TRUE(Decode(R"({"default": { "z" : 1.0 , "a" : "\u00e9<" , "n" : [ 1E2 , -0 ] } })", v));
  EXPECT_EQ(v.default_->raw, R"({ "z" : 1.0 , "a" : "\u00e9<" , "n" : [ 1E2 , -0 ] })");
  EXPECT_EQ(Encode(v), R"({"default":{"z":1.0,"a":"\u00e9\u003c","n":[1E2,-0]}})");
  // A key named twice: the value kept is the last one, with its own text.
  ASSERT_TRUE(Decode(R"({"default":{"a":1},"default":[ 2.0 ]})", v));
  EXPECT_EQ(Encode(v), R"({"default":[2.0]})");
  // A tree made by code (no source text) is written anew.
  JSONSchemaProps w;
  ASSERT_TRUE(runtime::DecodeValue(JSONSchemaProps::Codec(), Json::parse(R"({"example":{"b":2,"a":1}})"), &w));
  // The fresh text follows the order of the tree, b before a, and does not sort the keys.
  EXPECT_EQ(w.example->raw, R"({"b":2,"a":1})");
}

TEST(JSON, TextThatIsNotJSONIsNeverWritten) {
  JSONSchemaProps v;
  // Copied out as it stands, this text would give {"default":1,"injected":true}, adding a member
  // to the enclosing object.
  v.default_ = JSON{R"(1,"injected":true)"};
  EXPECT_EQ(Encode(v), R"({"default":null})");
  auto strict = platform::gojson::TryMarshal(runtime::ToJSON(v));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character ',' after top-level value");
}

TEST(EitherOrForms, ReadAndWritten) {
  // A row has either `want` or `error`; a non-empty `error` means the read must fail. The last two
  // rows differ in how they name the place: a list inside a dependency is read as a document of
  // its own, so its error names no member, whereas `not` is a plain boxed schema and its error
  // carries the path JSONSchemaProps.not.type.
  struct Case {
    std::string in, want, error;
  } cases[] = {
      {R"({"items":{"type":"a"}})", R"({"items":{"type":"a"}})", ""},
      {R"({"items":[]})", R"({"items":null})", ""},
      {R"({"items":null})", R"({})", ""},
      {R"({"items":"x"})", "", "input does not contain a JSON object or array"},
      {R"({"additionalProperties":true})", R"({"additionalProperties":true})", ""},
      {R"({"additionalProperties":{}})", R"({"additionalProperties":{}})", ""},
      {R"({"additionalItems":1})", "", "boolean or JSON schema expected"},
      {R"({"dependencies":{"a":[],"b":"x","c":null}})", R"({"dependencies":{"a":null,"b":null,"c":null}})", ""},
      {R"({"dependencies":{"a":[1]}})", "", "json: cannot unmarshal number into Go value of type string"},
      {R"({"not":{"type":1}})", "",
       "json: cannot unmarshal number into Go struct field JSONSchemaProps.not.type of type string"},
  };
  for (const auto& c : cases) {
    // A fresh value for each row, so nothing read by an earlier row can show up in the output.
    JSONSchemaProps v;
    auto st = Decode(c.in, v);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().Message(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(st) << c.in << ": " << st.error().Message();
    EXPECT_EQ(Encode(v), c.want) << c.in;
  }
}

TEST(EitherOrForms, SchemasTheyHoldCountAgainstTheDecodersMemory) {
  // The smallest budget that reads each text; one byte less is refused at the schema.
  const std::size_t dependency = 4 * sizeof(void*) + sizeof(std::pair<const std::string, JSONSchemaPropsOrStringArray>);
  // The outermost schema belongs to the caller and is not charged. The second text therefore costs
  // two schemas, one for additionalProperties and one for the items inside it, and the third costs
  // one map entry plus the schema it holds.
  const struct {
    std::string in;
    std::size_t takes;
  } cases[] = {
      {R"({"items":{"type":"a"}})", sizeof(JSONSchemaProps)},
      {R"({"additionalProperties":{"items":{}}})", 2 * sizeof(JSONSchemaProps)},
      {R"({"dependencies":{"a":{}}})", dependency + sizeof(JSONSchemaProps)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Reading straight from the text and reading through the parsed tree must charge the same
    // amount and fail with the same message.
    for (bool direct : {true, false}) {
      auto read = [&](std::size_t budget) {
        JSONSchemaProps v;
        if (direct) return runtime::DecodeText(JSONSchemaProps::Codec(), c.in, &v, {.budget = budget});
        auto parsed = runtime::ParseJSON(c.in);
        return runtime::DecodeValue(JSONSchemaProps::Codec(), *parsed, &v, c.in, {.budget = budget});
      };
      EXPECT_TRUE(read(c.takes));
      auto refused = read(c.takes - 1);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Message(),
                fmt::format("json: cannot unmarshal object into Go value of type v1.JSONSchemaProps: decoded value "
                            "exceeds {} bytes",
                            c.takes - 1));
    }
  }
}

TEST(JSONSchemaProps, CopiesShareNothingAtAnyDepth) {
  JSONSchemaProps src;
  ASSERT_TRUE(Decode(R"({"properties":{"a":{"items":{"not":{"enum":[1],"required":["r"]}}}}})", src));
  JSONSchemaProps copy;
  src.DeepCopyInto(&copy);
  // Walks properties, a, items and not, passing through a map, an either-or form and two boxes.
  // Nothing is checked on the way, so each step must be present in the value given.
  auto deep = [](JSONSchemaProps& s) -> JSONSchemaProps& { return *(*s.properties)["a"].items->schema->not_; };
  deep(copy).required->push_back("added");
  deep(copy).enum_->front().raw = "2";
  EXPECT_EQ(Encode(src), R"({"properties":{"a":{"items":{"not":{"enum":[1],"required":["r"]}}}}})");
  EXPECT_EQ(Encode(copy), R"({"properties":{"a":{"items":{"not":{"enum":[2],"required":["r","added"]}}}}})");
  // The opposite direction: the source is changed after the copy was made, and the copy must keep
  // its list.
  auto boxed = src.DeepCopy();
  deep(src).required.reset();
  EXPECT_TRUE(deep(*boxed).required);
}

// The parser takes 10000 levels; each member below nests one schema per one or two levels,
// through the boxed schema, the either-or forms, lists and maps.
const apitest::Nesting kNestings[] = {
    {R"({"not":)", "}", 1},
    {R"({"items":)", "}", 1},
    {R"({"additionalProperties":)", "}", 1},
    {R"({"allOf":[)", "]}", 2},
    {R"({"properties":{"p":)", "}}", 2},
    {R"({"dependencies":{"d":)", "}}", 2},
};

TEST(JSONSchemaProps, NestedToTheParsersDepthLimit) {
  for (const auto& c : kNestings) {
    const std::string text = apitest::NestedToDepthLimit(c);
    JSONSchemaProps v;
    auto st = Decode(text, v);
    ASSERT_TRUE(st) << c.open << st.error().Message();
    // Copying recurses as deep as reading does, so writing the copy tests both at the limit.
    JSONSchemaProps copy = v;
    EXPECT_EQ(Encode(copy), text) << c.open;
    // One level more is refused by the parser, not by the stack.
    EXPECT_FALSE(Decode(c.open + text + c.close, v)) << c.open;
  }
}

TEST(JSONSchemaProps, NestedToTheLimitsOnASmallStack) {
  // On a worker thread of 1 MiB, schemas nested as deep as the parser goes are read (and copied,
  // written back and dropped) as on the main thread, and one level more is the parser's error.
  // So are schemas at the depth the reader takes straight from the text, and one level beyond it
  // (read through the parsed document).
  struct Case {
    std::string text, beyond;
    bool refused;  // beyond is refused
  };
  std::vector<Case> cases;
  for (const auto& c : kNestings) {
    const std::string text = apitest::NestedToDepthLimit(c);
    cases.push_back({text, c.open + text + c.close, true});
  }
  std::string direct;
  // 511 wrappers around one {} make 512 nested objects. The two assertions below pin that as the
  // deepest text OutlineOf accepts: with one more wrapper it gives no outline, and DecodeText has
  // to go through the parsed document. If that depth changes, they fail here instead of letting
  // the case test the wrong route.
  for (int i = 0; i < 511; ++i) direct += R"({"not":)";
  direct += "{}" + std::string(511, '}');
  ASSERT_TRUE(platform::gojson::OutlineOf(direct));
  ASSERT_FALSE(platform::gojson::OutlineOf(R"({"not":)" + direct + "}"));
  cases.push_back({direct, R"({"not":)" + direct + "}", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    // Filled in on the worker thread and compared only after RunOnThread returns, so the
    // expectations run on the test's own thread.
    std::string written, beyond;
    ASSERT_TRUE(platform::stack::RunOnThread(
        [&] {
          JSONSchemaProps v;
          auto st = runtime::DecodeText(JSONSchemaProps::Codec(), c.text, &v);
          // Copy construction, copy assignment and destruction each walk the whole nesting on the
          // small stack. `v` is emptied before writing, so `assigned` has to stand on its own.
          JSONSchemaProps copy = v, assigned;
          assigned = copy;
          v = JSONSchemaProps();
          // A failed read leaves its message here, so the comparison below shows the reason.
          written = st ? Encode(assigned) : st.error().Message();
          JSONSchemaProps w;
          st = runtime::DecodeText(JSONSchemaProps::Codec(), c.beyond, &w);
          beyond = st ? Encode(w) : st.error().Message();
        },
        std::size_t{1} << 20));
    EXPECT_EQ(written, c.text);
    if (c.refused) {
      // Only the two ends of the message are compared, as the part between them can differ with
      // the opener.
      EXPECT_TRUE(beyond.starts_with("invalid character ") && beyond.ends_with(" exceeded max depth")) << beyond;
    } else {
      EXPECT_EQ(beyond, c.beyond);
    }
  }
}

TEST(CustomResourceValidation, Forms) {
  CustomResourceValidation v;
  EXPECT_EQ(platform::gojson::Marshal(runtime::ToJSON(v)), "{}");
  // An absent schema is left out, but a present one with nothing set is still written as {}.
  v.open_apiv3_schema.emplace();
  EXPECT_EQ(platform::gojson::Marshal(runtime::ToJSON(v)), R"({"openAPIV3Schema":{}})");
}

}  // namespace
}  // namespace pkg::api::apiextensions::v1
