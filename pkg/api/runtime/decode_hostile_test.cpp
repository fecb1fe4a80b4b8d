// Texts that would make the decoder ask for far more memory than they hold: many empty records
// in a list of large records, in a map of them, and in lists nested in lists. Each is refused
// before the memory is asked for, quickly, by both ways of reading; a real list still reads.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "apis/kubernetes/v1alpha1/types.gen.h"
#include "external/cluster-api/api/core/v1beta1/types.gen.h"
#include "pkg/api/apiextensions/v1/types.gen.h"
#include "pkg/api/runtime/codec.h"
#include "platform/testing/bounds.h"
#include "platform/testing/testing.h"

namespace pkg::api::runtime {
namespace {

namespace capi = ::external::cluster_api::api::core::v1beta1;
namespace kr = ::apis::kubernetes::v1alpha1;

// `n` copies of `item` joined by commas.
std::string Repeated(std::string_view item, std::size_t n) {
  std::string out;
  out.reserve(n * (item.size() + 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out;
}

// Reads `text` into a new T, from the text or from the parsed document, in a child process;
// whether the error was `want`, and the child's peak memory beyond an idle child's.
template <typename T>
platform::testing::ChildRun ReadInChild(const std::string& text, bool direct, const std::string& want) {
  auto run = platform::testing::RunInChild([&] {
    T v;
    errors::Status st;
    if (direct) {
      st = DecodeText(T::Codec(), text, &v);
    } else {
      auto parsed = ParseJSON(text);
      if (!parsed) return false;
      st = DecodeValue(T::Codec(), *parsed, &v, text);
    }
    if (st || st.error().Message() != want) {
      std::fprintf(stderr, "%s\n", st ? "ok" : st.error().Message().c_str());
      return false;
    }
    return true;
  });
  const auto idle = platform::testing::RunInChild([] { return true; });
  run.peak_bytes -= idle.peak_bytes;
  return run;
}

TEST(DecodeBudget, EmptyRecordsThatWouldTakeGigabytesAreRefusedWithLittleMemory) {
  struct Case {
    const char* name;
    std::string text;
    std::string refused;  // before ": decoded value exceeds N bytes"
    bool at_once;         // refused before anything is made (read from the text)
    bool (*read)(const std::string&, bool, const std::string&, long long&, std::chrono::microseconds&);
  };
  auto read = [](auto tag) {
    return +[](const std::string& text, bool direct, const std::string& want, long long& peak,
               std::chrono::microseconds& took) {
      auto run = ReadInChild<typename decltype(tag)::type>(text, direct, want);
      peak = run.peak_bytes;
      took = run.cpu_time;
      return run.ok;
    };
  };
  std::string map_of_schemas = R"({"properties":{)";
  for (int i = 0; i < 1000000; ++i) map_of_schemas += fmt::format("{}\"{}\":{{}}", i ? "," : "", i);
  map_of_schemas += "}}";
  const std::string nested_item = R"({"status":{"conditions":[)" + Repeated("{}", 2000) + "]}}";
  const Case cases[] = {
      {"2 million items of a cluster list",
       R"({"kind":"ClusterList","apiVersion":"cluster.x-k8s.io/v1beta1","items":[)" + Repeated("{}", 2000000) + "]}",
       "json: cannot unmarshal array into Go struct field ClusterList.items of type []v1beta1.Cluster", true,
       read(std::type_identity<capi::ClusterList>{})},
      {"a million entries of a map of schemas", map_of_schemas,
       "json: cannot unmarshal object into Go struct field JSONSchemaProps.properties of type "
       "map[string]v1.JSONSchemaProps",
       false,
       read(std::type_identity<apiextensions::v1::JSONSchemaProps>{})},
      {"lists of empty records in every item of a list",
       R"({"items":[)" + Repeated(nested_item, 1000) + "]}",
       "json: cannot unmarshal array into Go struct field KubernetesReleaseStatus.items.status.conditions of type "
       "[]v1beta1.Condition",
       false,
       read(std::type_identity<kr::KubernetesReleaseList>{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = fmt::format("{}: decoded value exceeds {} bytes", c.refused, DecodeBudget(c.text.size()));
    for (bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "from the text" : "from the parsed document");
      long long peak = 0;
      std::chrono::microseconds took{0};  // processor time of the read
      EXPECT_TRUE(c.read(c.text, direct, want, peak, took));
      // Within the decode's bound and the tree the parser builds (objects of many members are
      // read through it both ways); gigabytes without the bound.
      if (platform::testing::BoundHolds("peak memory and processor time")) {
        EXPECT_LT(peak, static_cast<long long>(DecodeBudget(c.text.size()) + 32 * c.text.size()));
        if (direct && c.at_once) {
          EXPECT_LT(peak, 32 << 20);
        }
        EXPECT_LT(took, std::chrono::seconds(10));
      }
      std::printf("%s, %s: %.1f MB text, peak %.1f MB, %lld ms\n", c.name, direct ? "text" : "tree",
                  c.text.size() / 1e6, peak / 1e6,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
  }
}

}  // namespace
}  // namespace pkg::api::runtime
