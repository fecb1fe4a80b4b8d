/*
 * Tests storing an object in the conversion annotation and reading it back, with the publish
 * request standing on both sides of the conversion. The first test fixes the exact stored text and
 * what happens to the other annotations. The second runs good and bad texts against a target with
 * preset values, so any unwanted write shows. The last joins both calls and compares the object
 * that comes back with the one that went in.
 */
#include "gantrix/api/utilconversion/conversion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gantrix/api/v1alpha6/types.h"

namespace gantrix::api::utilconversion {
namespace {

namespace hub = ::gantrix::api::v1alpha6;

// The annotation maps are keyed by std::string, and a string_view does not convert to that
// implicitly.
const std::string kKey(kDataAnnotation);

TEST(MarshalData, WritesTheSourceWithoutMetadataCompactAndInKeyOrder) {
  hub::VirtualMachinePublishRequest src;
  src.type_meta = {"VirtualMachinePublishRequest", "gantrix.corvan.com/v1alpha6"};
  src.metadata.name = "req";
  // The name and this annotation are set only to show that they do not turn up in the stored text.
  src.metadata.annotations.emplace()["x"] = "y";
  src.spec.backoff_limit = 3;
  src.spec.source.name = "vm<1>&";

  struct Row {
    const char* name;
    std::optional<std::map<std::string, std::string>> before;
    std::map<std::string, std::string> after_others;
  };
  const Row rows[] = {
      {"no annotations", std::nullopt, {}},
      {"others kept", std::map<std::string, std::string>{{"a", "1"}}, {{"a", "1"}}},
      {"earlier value replaced", std::map<std::string, std::string>{{kKey, "old"}, {"b", "2"}}, {{"b", "2"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hub::VirtualMachinePublishRequest dst;
    if (row.before) dst.metadata.annotations = *row.before;
    ASSERT_TRUE(MarshalData(src, dst));
    ASSERT_TRUE(dst.metadata.annotations);
    // A copy, so that the conversion key can be erased from it before the other annotations are
    // compared.
    auto annotations = *dst.metadata.annotations;
    ASSERT_TRUE(annotations.contains(kKey));
    // Unset times appear as `null` and empty records as `{}`, while the metadata is missing
    // altogether. The raw string keeps the backslashes as literal characters of the stored text.
    EXPECT_EQ(annotations[kKey],
              R"({"apiVersion":"gantrix.corvan.com/v1alpha6","kind":"VirtualMachinePublishRequest",)"
              R"("spec":{"backoffLimit":3,"source":{"name":"vm\u003c1\u003e\u0026"},"target":{"item":{},"location":{}}},)"
              R"("status":{"completionTime":null,"lastAttemptTime":null,"startTime":null}})");
    annotations.erase(kKey);
    EXPECT_EQ(annotations, row.after_others);
  }
}

TEST(UnmarshalData, ReadsExactMembersAndTakesTheAnnotation) {
  struct Row {
    const char* name;
    std::optional<std::map<std::string, std::string>> annotations;
    // `ok` tells whether the read succeeds and `found` whether it met the annotation. A missing
    // annotation is therefore a success with `found` false, and `found` is not looked at when `ok`
    // is false.
    bool ok;
    bool found;
    std::int64_t backoff_limit;  // of the target; it starts at 7
    std::string source_name;     // of the target; it starts as "before"
    bool annotation_left;
  };
  // Failing rows expect 7 and "before" even where a usable value comes first: in the text followed
  // by ` x`, the limit 3 has been read before the error shows, yet it must not reach the target.
  // Those rows also keep their annotation.
  const Row rows[] = {
      {"no annotations", std::nullopt, true, false, 7, "before", false},
      {"other annotations only", std::map<std::string, std::string>{{"a", "1"}}, true, false, 7, "before", false},
      {"members read, lacking ones left",
       std::map<std::string, std::string>{{kKey, R"({"spec":{"backoffLimit":3}})"}}, true, true, 3, "before", false},
      {"unknown members ignored",
       std::map<std::string, std::string>{{kKey, R"({"extra":1,"spec":{"source":{"name":"vm","more":[]}}})"}}, true,
       true, 7, "vm", false},
      {"names match exactly, not without regard to case",
       std::map<std::string, std::string>{{kKey, R"({"Spec":{"backoffLimit":3},"spec":{"BackoffLimit":4}})"}}, true,
       true, 7, "before", false},
      {"text that is not JSON", std::map<std::string, std::string>{{kKey, "{not json"}}, false, false, 7, "before",
       true},
      {"a member of the wrong type", std::map<std::string, std::string>{{kKey, R"({"spec":{"backoffLimit":"3"}})"}},
       false, false, 7, "before", true},
      {"a JSON text that is no object", std::map<std::string, std::string>{{kKey, R"("text")"}}, false, false, 7,
       "before", true},
      {"text after the value", std::map<std::string, std::string>{{kKey, R"({"spec":{"backoffLimit":3}} x)"}}, false,
       false, 7, "before", true},
      {"nesting past the reader's depth",
       std::map<std::string, std::string>{{kKey, std::string(100000, '[') + std::string(100000, ']')}}, false, false,
       7, "before", true},
      {"the key of another group is not read",
       std::map<std::string, std::string>{{"run.mirel.corvan.com/conversion-data", R"({"spec":{"backoffLimit":3}})"}},
       true, false, 7, "before", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hub::VirtualMachinePublishRequest src;
    if (row.annotations) src.metadata.annotations = *row.annotations;
    hub::VirtualMachinePublishRequest target;
    target.spec.backoff_limit = 7;
    target.spec.source.name = "before";
    auto found = UnmarshalData(src, target);
    // Must stop the test on a mismatch, since the branches below take the value or the error from
    // the result.
    ASSERT_EQ(found.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*found, row.found);
    } else {
      EXPECT_FALSE(found.error().Message().empty());
    }
    EXPECT_EQ(target.spec.backoff_limit, row.backoff_limit);
    EXPECT_EQ(target.spec.source.name, row.source_name);
    // An absent annotation set counts as the key not being left.
    EXPECT_EQ(src.metadata.annotations && src.metadata.annotations->contains(kKey), row.annotation_left);
    // Whatever else the source holds stays.
    if (row.annotations) {
      // The key is erased from both copies, so one comparison serves rows where it was taken and
      // rows where it stays. Reading the set without a check relies on UnmarshalData leaving it
      // present even once it is empty.
      auto rest = *row.annotations;
      rest.erase(kKey);
      auto now = *src.metadata.annotations;
      now.erase(kKey);
      EXPECT_EQ(now, rest);
    }
  }
}

TEST(UnmarshalData, RoundTripOfMarshalData) {
  // The metadata stays unset because MarshalData does not store it; a name given here would not
  // come back, and the final comparison would fail.
  hub::VirtualMachinePublishRequest src;
  src.spec.backoff_limit = 3;
  src.spec.ttl_seconds_after_finished.emplace(60);
  src.status.ready = true;
  hub::VirtualMachinePublishRequest spoke;
  ASSERT_TRUE(MarshalData(src, spoke));
  hub::VirtualMachinePublishRequest back;
  auto found = UnmarshalData(spoke, back);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  // Comparing the JSON of both objects covers every member it writes, not just the three set
  // above.
  EXPECT_EQ(runtime::Marshal(back), runtime::Marshal(src));
  ASSERT_TRUE(spoke.metadata.annotations);
  // Taking the last annotation leaves an empty set behind, not an absent one.
  EXPECT_TRUE(spoke.metadata.annotations->empty());
}

}  // namespace
}  // namespace gantrix::api::utilconversion
