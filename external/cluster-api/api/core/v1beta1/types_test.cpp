/*
 * Checks the cluster records through small tables and single cases: text and JSON forms, zero
 * tests, failure domains, deep copies and metadata validation. Much of it pins the difference
 * between an absent value and a present but empty one, which can share a text form yet differ in
 * JSON or after a copy. JSON is compared as whole strings, so member order and omitted members
 * count too. Phases, IP families and MachineSet validation are not exercised here.
 */
#include "external/cluster-api/api/core/v1beta1/types.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/gojson/gojson.h"

namespace external::cluster_api::api::core::v1beta1 {
namespace {

namespace runtime = ::pkg::api::runtime;
namespace validation = ::pkg::api::validation;

// Goes through the runtime's JSON value and then the writer, so the tests see both the choice of
// members and their final text.
template <typename T>
std::string Encode(const T& v) {
  return platform::gojson::Marshal(runtime::ToJSON(v));
}

// The last two rows separate an empty list from an absent one: both print as empty text, but the
// JSON has `[]` for the first and `null` for the second.
TEST(NetworkRanges, StringAndWireForm) {
  struct Case {
    runtime::List<std::string> blocks;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {std::vector<std::string>{"10.0.0.0/16", "fd00::/48"}, "10.0.0.0/16,fd00::/48",
       R"({"cidrBlocks":["10.0.0.0/16","fd00::/48"]})"},
      {std::vector<std::string>{"10.0.0.0/16"}, "10.0.0.0/16", R"({"cidrBlocks":["10.0.0.0/16"]})"},
      {std::vector<std::string>{}, "", R"({"cidrBlocks":[]})"},
      {std::nullopt, "", R"({"cidrBlocks":null})"},
  };
  for (const auto& c : cases) {
    NetworkRanges r{c.blocks};
    EXPECT_EQ(r.String(), c.text);
    EXPECT_EQ(Encode(r), c.json);
  }
}

// The rows with only a host or only a port are neither zero nor valid. Port -1 counts as valid
// because the check only excludes 0.
TEST(APIEndpoint, ZeroValidAndText) {
  struct Case {
    APIEndpoint e;
    bool zero, valid;
    std::string text;
  };
  const Case cases[] = {
      {{"10.0.0.1", 6443}, false, true, "10.0.0.1:6443"},
      {{"fd00::1", 6443}, false, true, "[fd00::1]:6443"},
      {{"host", 0}, false, false, "host:0"},
      {{"", 0}, true, false, ":0"},
      {{"", 6443}, false, false, ":6443"},
      {{"host", -1}, false, true, "host:-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.IsZero(), c.zero) << c.text;
    EXPECT_EQ(c.e.IsValid(), c.valid) << c.text;
    EXPECT_EQ(c.e.String(), c.text);
  }
}

TEST(FailureDomains, FilterControlPlaneAndIDs) {
  FailureDomains domains = std::map<std::string, FailureDomainSpec>{
      {"a", {true, std::map<std::string, std::string>{{"zone", "z1"}}}},
      {"b", {false, std::nullopt}},
      {"c", {false, std::map<std::string, std::string>{}}},
  };
  auto cp = FilterControlPlane(domains);
  ASSERT_TRUE(cp);
  ASSERT_EQ(cp->size(), 1u);
  EXPECT_EQ(cp->at("a").attributes->at("zone"), "z1");
  auto none = FilterControlPlane(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto ids = GetIDs(domains);
  // Sorting keeps the check independent of the order in which the identifiers are returned.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(GetIDs(std::nullopt).empty());
  EXPECT_TRUE(GetIDs(FailureDomains{std::in_place}).empty());

  FailureDomains into;
  // The two copy forms differ for an absent map: DeepCopyInto leaves a present, empty map in the
  // target, while DeepCopy returns an absent one.
  DeepCopyInto(FailureDomains{}, &into);
  EXPECT_TRUE(into && into->empty());
  EXPECT_FALSE(DeepCopy(FailureDomains{}));
}

TEST(Conditions, CopiesOfAnAbsentList) {
  Conditions absent;
  Conditions into;
  DeepCopyInto(absent, &into);
  EXPECT_TRUE(into && into->empty());
  EXPECT_FALSE(DeepCopy(absent));

  Conditions one = std::vector<Condition>{{"Ready", "False", "Warning", {}, "Pending", "waiting"}};
  Conditions copy;
  // The copy must own its elements: changing its message below may not reach the source, which
  // still has to read "waiting".
  DeepCopyInto(one, &copy);
  (*copy)[0].message = "changed";
  EXPECT_EQ((*one)[0].message, "waiting");
}

TEST(Condition, WireForm) {
  // Empty severity, reason and message are left out of the JSON, but an unset transition time is
  // still written, as `null`.
  EXPECT_EQ(Encode(Condition{"Ready", "True", "", {}, "", ""}),
            R"({"type":"Ready","status":"True","lastTransitionTime":null})");
  // Zero seconds is a set time, unlike the `{}` above, so it is written as the start of 1970 and
  // not as `null`.
  Condition full{"Ready", "False", "Error", ::pkg::api::meta::v1::Time::Instant(std::chrono::seconds(0)), "R", "M"};
  EXPECT_EQ(Encode(full),
            R"({"type":"Ready","status":"False","severity":"Error","lastTransitionTime":"1970-01-01T00:00:00Z",)"
            R"("reason":"R","message":"M"})");
}

TEST(MachineHealthCheckClass, IsZero) {
  MachineHealthCheckClass c;
  EXPECT_TRUE(c.IsZero());
  // Creates an empty list, which is enough to make the class non-zero.
  c.unhealthy_conditions.emplace();
  EXPECT_FALSE(c.IsZero());
  MachineHealthCheckClass timeout;
  timeout.node_startup_timeout = ::pkg::api::meta::v1::Duration{std::chrono::minutes(10)};
  EXPECT_FALSE(timeout.IsZero());
  EXPECT_EQ(Encode(timeout), R"({"nodeStartupTimeout":"10m0s"})");
}

// Two of the three labels fail, one by its key and one by its value, and one of the two
// annotations fails. Comparing the whole message list fixes the count and the order as well as the
// text.
TEST(ObjectMeta, ValidateReportsLabelsThenAnnotations) {
  ObjectMeta m;
  m.labels = std::map<std::string, std::string>{{"good", "ok"}, {"bad key!", "ok"}, {"v", "-bad"}};
  m.annotations = std::map<std::string, std::string>{{"example.com/Fine", "x"}, {"/empty-prefix", "x"}};
  auto errs = m.Validate(validation::Path::Root("spec").Child("template").Child("metadata"));
  std::vector<std::string> got;
  for (const auto& e : errs) got.push_back(e.Message());
  // The doubled spaces after the commas belong to the expected message and must stay.
  const std::string qualified =
      "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
      "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
      "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
  EXPECT_EQ(got, (std::vector<std::string>{
                     "spec.template.metadata.labels: Invalid value: \"bad key!\": " + qualified,
                     "spec.template.metadata.labels: Invalid value: \"-bad\": a valid label must be an empty string "
                     "or consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
                     "alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for "
                     "validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')",
                     "spec.template.metadata.annotations: Invalid value: \"/empty-prefix\": prefix part must be "
                     "non-empty",
                 }));

  ObjectMeta big;
  // The value alone is 256 * 1024 = 262144 bytes, exactly the limit. The one-byte key brings the
  // total to 262145, so the error shows that keys count towards the size.
  big.annotations = std::map<std::string, std::string>{{"a", std::string(256 * 1024, 'x')}};
  auto size = big.Validate(validation::Path::Root("metadata"));
  ASSERT_EQ(size.size(), 1u);
  EXPECT_EQ(size[0].Message(), "metadata.annotations: Too long: may not be more than 262144 bytes");
  EXPECT_TRUE(ObjectMeta{}.Validate(validation::Path::Root("metadata")).empty());
}

}  // namespace
}  // namespace external::cluster_api::api::core::v1beta1
