// The memory a decode may take is bounded: every list's elements, map entry and value held on
// the heap is charged before it is made, and a text that asks for more is refused, the same way
// whether it is read from the text or from the parsed document.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/api/runtime/codec.h"
#include "pkg/api/runtime/testdata/shared/types.gen.h"
#include "pkg/api/runtime/testdata/wire/types.gen.h"

namespace pkg::api::runtime {
namespace {

using testdata::shared::Node;
namespace wire = testdata::wire;

// The outcome of reading a text from the text and from the parsed document: "ok" or the error.
using Both = std::pair<std::string, std::string>;

// Reads `text` into a new T both ways with the given budget.
template <typename T>
Both ReadBothWays(std::string_view text, std::size_t budget) {
  const DecodeOptions opts{.budget = budget};
  T direct, tree;
  auto a = DecodeText(T::Codec(), text, &direct, opts);
  auto parsed = ParseJSON(text);
  EXPECT_TRUE(parsed);
  auto b = DecodeValue(T::Codec(), *parsed, &tree, text, opts);
  return {a ? "ok" : a.error().Message(), b ? "ok" : b.error().Message()};
}

// One more entry of a map of T: the tree node with its key and value.
template <typename T>
constexpr std::size_t kEntry = 4 * sizeof(void*) + sizeof(std::pair<const std::string, T>);

TEST(DecodeBudget, ChargesWhatEachContainerMakesBeforeMakingIt) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t takes;  // the budget that just fits; one byte less is refused with `refused`
    std::string refused;
  };
  const auto in_node = [](std::string_view field, std::string_view kind, std::string_view type) {
    return fmt::format("json: cannot unmarshal {} into Go struct field Node.{} of type {}", kind, field, type);
  };
  const Case node_cases[] = {
      {"elements of a list, all at once", R"({"children":[{},{},{}]})", 3 * sizeof(Node),
       in_node("children", "array", "[]shared.Node")},
      {"entries of a map, one by one", R"({"byName":{"a":{},"b":{"name":"x"}}})", 2 * kEntry<Node>,
       in_node("byName", "object", "map[string]shared.Node")},
      {"a value held on the heap", R"({"next":{"name":"n"}})", sizeof(Node), in_node("next", "object", "shared.Node")},
      {"lists inside a list", R"({"grid":[[],["a","b"]]})", 2 * sizeof(SharedList<std::string>) + 2 * sizeof(std::string),
       in_node("grid", "array", "[]string")},
      {"levels of self-holding records add up", R"({"next":{"next":{"children":[{"byName":{"k":{}}}]}}})",
       2 * sizeof(Node) + sizeof(Node) + kEntry<Node>,
       in_node("next.next.children.byName", "object", "map[string]shared.Node")},
      {"null and empty containers take nothing", R"({"next":null,"children":[],"byName":{},"grid":[[]],"count":1})",
       sizeof(SharedList<std::string>) + sizeof(std::int32_t), in_node("count", "number", "int32")},
  };
  for (const auto& c : node_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadBothWays<Node>(c.text, c.takes), Both("ok", "ok"));
    const std::string want = fmt::format("{}: decoded value exceeds {} bytes", c.refused, c.takes - 1);
    EXPECT_EQ(ReadBothWays<Node>(c.text, c.takes - 1), Both(want, want));
  }

  // Values held in place (std::optional) take only their container's room.
  const std::string holder = R"({"byName":{"a":{"name":"x"},"b":null}})";
  const std::size_t takes = 2 * kEntry<std::optional<wire::Item>>;
  EXPECT_EQ(ReadBothWays<wire::Holder>(holder, takes), Both("ok", "ok"));
  const std::string want = fmt::format(
      "json: cannot unmarshal object into Go struct field Holder.byName of type map[string]*wire.Item: decoded value "
      "exceeds {} bytes",
      takes - 1);
  EXPECT_EQ(ReadBothWays<wire::Holder>(holder, takes - 1), Both(want, want));
}

TEST(DecodeBudget, AHugeTextHasNoBoundToOverflow) {
  EXPECT_EQ(DecodeBudget(std::numeric_limits<std::size_t>::max() / 8), std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace pkg::api::runtime
