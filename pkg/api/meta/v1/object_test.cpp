/*
 * Pins how metadata behaves under copying and how generic objects are decoded. Most tests build a
 * fully populated ObjectMeta with Filled, change one copy through a Holder and compare the JSON
 * text of both sides, so a leak of shared storage shows up as a text difference. SharedStorage
 * checks the same thing structurally, by path. The last tests cover the decoder's memory budget
 * and number handling.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/api/apitest/decode_paths.h"
#include "pkg/api/apitest/golden.h"
#include "pkg/api/meta/v1/intorstring.h"
#include "pkg/api/meta/v1/unstructured.h"
#include "platform/gojson/gojson.h"

namespace pkg::api::meta::v1 {
namespace {

using ::testing::IsEmpty;

std::string Text(const ObjectMeta& m) { return ::platform::gojson::Marshal(runtime::ToJSON(m)); }

// Object metadata with every member set (one element per list, one entry per map).
ObjectMeta Filled() {
  ObjectMeta m;
  // A failed read is reported but does not stop the test, which then continues with whatever was
  // decoded.
  EXPECT_TRUE(runtime::FromJSON(apitest::Filled(ObjectMeta::Codec()), &m).has_value());
  return m;
}

// The lists and maps of object metadata, each with a change to the content it holds.
struct Holder {
  // Spelled as SharedStorage spells it, since the paths are compared with its result directly.
  std::string path;
  // Must write into the existing content; replacing the holder would detach it and hide sharing.
  std::function<void(ObjectMeta&)> change;
};

// The order matters: one test expects SharedStorage to return exactly this sequence. The [0]
// accesses rely on Filled giving one element per list.
std::vector<Holder> Holders() {
  return {
      {".labels", [](ObjectMeta& m) { (*m.labels)["k"] = "changed"; }},
      {".annotations", [](ObjectMeta& m) { m.annotations->emplace("added", "v"); }},
      {".ownerReferences", [](ObjectMeta& m) { (*m.owner_references)[0].name = "changed"; }},
      {".finalizers", [](ObjectMeta& m) { m.finalizers->push_back("added"); }},
      {".managedFields", [](ObjectMeta& m) { (*m.managed_fields)[0].manager = "changed"; }},
  };
}

TEST(ObjectMeta, CopiesShareListsAndMapsAsGoAssignmentsDo) {
  for (const auto& h : Holders()) {
    SCOPED_TRACE(h.path);
    // Taken from a separate Filled document, so no later change can reach it.
    const std::string before = Text(Filled());

    auto src = Filled();
    ObjectMeta copied = src;
    h.change(copied);
    EXPECT_NE(Text(src), before) << "a change through a copy shows in its source";
    EXPECT_EQ(Text(src), Text(copied));

    // Assignment is checked apart from copy construction, and the change goes the other way, from
    // source to copy.
    auto target = Filled();
    ObjectMeta assigned;
    assigned = target;
    h.change(target);
    EXPECT_EQ(Text(assigned), Text(target)) << "a change through the source shows in an assigned copy";

    auto deep_src = Filled();
    auto deep = deep_src.DeepCopy();
    h.change(*deep);
    EXPECT_EQ(Text(deep_src), before) << "a change through a deep copy stays there";
    // A second, fresh pair covers DeepCopyInto with the change made on the source; the first pair
    // has already been altered.
    auto deep_src2 = Filled();
    ObjectMeta deep2;
    deep_src2.DeepCopyInto(&deep2);
    h.change(deep_src2);
    EXPECT_EQ(Text(deep2), before) << "a change through the source stays out of a deep copy";
  }
}

TEST(ObjectMeta, SharedStorageListsEveryHolderOfAPlainCopyAndNoneOfADeepCopy) {
  const auto src = Filled();
  const ObjectMeta copied = src;
  std::vector<std::string> paths;
  for (const auto& h : Holders()) paths.push_back(h.path);
  EXPECT_EQ(apitest::SharedStorage(ObjectMeta::Codec(), &src, &copied), paths);
  EXPECT_THAT(apitest::SharedStorage(ObjectMeta::Codec(), &src, src.DeepCopy().get()), IsEmpty());
}

// Assigning, emplacing or resetting a holder gives it other storage or none, in contrast to the
// writes in Holders, which go through to the shared content.
TEST(ObjectMeta, NewStorageThroughAHolderOfACopyLeavesTheSourceAlone) {
  auto src = Filled();
  ObjectMeta copied = src;
  copied.labels = std::map<std::string, std::string>{{"own", "map"}};
  copied.annotations.emplace();
  copied.finalizers.reset();
  copied.owner_references.emplace();
  EXPECT_EQ(Text(src), Text(Filled()));
}

// A list or map that is present but empty must stay present in the copy, while members absent from
// the source must be cleared from a target that held them.
TEST(ObjectMeta, DeepCopyKeepsPresenceAndDropsWhatTheTargetHeld) {
  ObjectMeta src;
  src.labels.emplace();
  src.finalizers.emplace();
  ObjectMeta target = Filled();
  // Shares storage with `target`, so it would reveal a deep copy that emptied the old lists in
  // place instead of letting go of them.
  const ObjectMeta before_target = target;
  src.DeepCopyInto(&target);
  EXPECT_TRUE(target.labels.has_value());
  EXPECT_TRUE(target.labels->empty());
  EXPECT_FALSE(target.labels.SharesWith(src.labels));
  EXPECT_TRUE(target.finalizers.has_value());
  EXPECT_TRUE(target.finalizers->empty());
  EXPECT_FALSE(target.annotations.has_value());
  EXPECT_FALSE(target.owner_references.has_value());
  EXPECT_FALSE(target.managed_fields.has_value());
  EXPECT_EQ(target.name, "");
  EXPECT_EQ(Text(before_target), Text(Filled())) << "what the target held is released, not changed";

  // A map a deep copy took over whole is not the source's.
  auto deep = src.DeepCopy();
  (*deep->labels)["x"] = "y";
  EXPECT_TRUE(src.labels->empty());
}

// Source and target are the same object here, so the copy must not clear a member before reading
// it. Afterwards `m` has the same text as `src` but its own storage.
TEST(ObjectMeta, DeepCopyIntoItselfUnsharesInPlace) {
  const auto src = Filled();
  ObjectMeta m = src;
  m.DeepCopyInto(&m);
  EXPECT_EQ(Text(m), Text(src));
  EXPECT_THAT(apitest::SharedStorage(ObjectMeta::Codec(), &src, &m), IsEmpty());
}

TEST(Unstructured, DeepCopyObjectSharesNoMetadata) {
  Unstructured u;
  u.metadata = Filled();
  // Content is outside the metadata's field table, so it is compared separately below.
  u.content["spec"] = runtime::Json{{"a", 1}};
  auto copy = u.DeepCopyObject();
  auto& c = static_cast<Unstructured&>(*copy);
  EXPECT_THAT(apitest::SharedStorage(ObjectMeta::Codec(), &u.metadata, &c.metadata), IsEmpty());
  (*c.metadata.labels)["k"] = "changed";
  EXPECT_EQ(Text(u.metadata), Text(Filled()));
  EXPECT_EQ(c.content, u.content);

  UnstructuredList list;
  list.items.push_back(u);
  // An item without metadata checks that the copy does not invent a labels map.
  list.items.push_back(Unstructured{});
  auto list_copy = list.DeepCopyObject();
  auto& lc = static_cast<UnstructuredList&>(*list_copy);
  ASSERT_EQ(lc.items.size(), 2u);
  EXPECT_THAT(apitest::SharedStorage(ObjectMeta::Codec(), &list.items[0].metadata, &lc.items[0].metadata), IsEmpty());
  lc.items[0].metadata.annotations->clear();
  EXPECT_EQ(Text(list.items[0].metadata), Text(Filled()));
  EXPECT_FALSE(lc.items[1].metadata.labels.has_value());
}

// The budget is charged for the whole item array first and then for the single label, and a budget
// equal to the total is enough. One byte less passes the array charge and fails at the label; one
// byte less than two items fails at the array, before an item is read.
TEST(UnstructuredList, ItemsCountAgainstTheDecodersMemory) {
  const std::string text = R"({"kind":"List","items":[{"metadata":{"labels":{"a":"b"}}},{}]})";
  const std::size_t label = 4 * sizeof(void*) + sizeof(std::pair<const std::string, std::string>);
  const std::size_t takes = 2 * sizeof(Unstructured) + label;
  const struct {
    std::size_t budget;
    std::string error;
  } cases[] = {
      {takes, ""},
      {takes - 1, fmt::format("json: cannot unmarshal object into Go struct field ObjectMeta.metadata.labels of "
                              "type map[string]string: decoded value exceeds {} bytes",
                              takes - 1)},
      {2 * sizeof(Unstructured) - 1,
       fmt::format("json: cannot unmarshal array into Go value of type []unstructured.Unstructured: decoded value "
                   "exceeds {} bytes",
                   2 * sizeof(Unstructured) - 1)},
  };
  for (const auto& c : cases) {
    UnstructuredList list;
    auto st = runtime::Unmarshal(text, list, {.budget = c.budget});
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
}

// Generic objects read their members as Kubernetes reads untyped values; an int-or-string reads
// its number as an int32 on its own, quoting the number as written.
TEST(Numbers, GenericObjectsAndIntOrString) {
  // 18446744073709551615 does not fit a signed 64-bit integer and comes back rounded as a double,
  // 18446744073709552000, while the smallest int64 stays exact and -0 loses its sign. 1e400 is
  // beyond a double's range and is refused.
  Unstructured u;
  ASSERT_TRUE(runtime::Unmarshal(R"({"spec":{"big":18446744073709551615,"min":-9223372036854775808,"z":-0}})", u));
  EXPECT_EQ(runtime::Marshal(u), R"({"spec":{"big":18446744073709552000,"min":-9223372036854775808,"z":0}})");
  auto wide = runtime::Unmarshal(R"({"spec":{"list":[1,1e400]}})", u);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(),
            "json: cannot unmarshal number 1e400 into Go struct field Unstructured.spec of type float64");

  const struct {
    std::string text;
    std::string want;  // the value written again, or the error
  } cases[] = {
      {"7", "7"},
      {"-0", "0"},
      {R"("50%")", R"("50%")"},
      {"1.0", "json: cannot unmarshal number 1.0 into Go value of type int32"},
      {" 1e2 ", "json: cannot unmarshal number 1e2 into Go value of type int32"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type int32"},
      {"2147483648", "json: cannot unmarshal number 2147483648 into Go value of type int32"},
  };
  for (const auto& c : cases) {
    // Each text is read by two decoding paths, which must agree on both the value and the error
    // wording.
    for (bool direct : {true, false}) {
      IntOrString v;
      const std::string got = apitest::ReadOnePath(codec::kIntOrString, c.text, &v, direct);
      const bool ok = got.starts_with("ok\n");
      // A success is "ok", a newline and the value, so 3 characters are dropped; otherwise the
      // message runs from the eighth character to the first newline.
      EXPECT_EQ(ok ? got.substr(3) : got.substr(7, got.find('\n') - 7), c.want) << c.text << (direct ? " from text" : "");
    }
  }
}

}  // namespace
}  // namespace pkg::api::meta::v1
