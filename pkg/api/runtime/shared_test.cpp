/*
 * Checks the sharing rules of the reference-counted holders and of the records built from them.
 * The first tests work on the holders alone: which operations share storage, which make new
 * storage, and whether the count stays right when storage is replaced from inside itself or copied
 * on several threads. The later ones go through Node, a record whose members are such holders, by
 * way of JSON and of deep copies. RoundTrip and Chain supply the decoded text and the nested
 * record these need.
 */
#include "pkg/api/runtime/shared.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/api/runtime/testdata/shared/types.gen.h"
#include "platform/gojson/gojson.h"

namespace pkg::api::runtime {
namespace {

using testdata::shared::Node;

TEST(Shared, CopiesShareAndNewValuesGetStorageOfTheirOwn) {
  SharedList<std::string> a = std::vector<std::string>{"x"};
  SharedList<std::string> b = a;
  b->push_back("y");
  EXPECT_EQ(a->size(), 2u);
  EXPECT_TRUE(a.SharesWith(b));

  b.emplace();  // new storage for b alone
  EXPECT_EQ(a->size(), 2u);
  EXPECT_FALSE(a.SharesWith(b));
  // Assigning a plain vector gives b new storage, so a keeps its two elements.
  b = std::vector<std::string>{"z"};
  EXPECT_EQ((*a)[0], "x");

  auto c = a.Clone();
  EXPECT_EQ(c, a);
  EXPECT_FALSE(c.SharesWith(a));
  EXPECT_EQ(c->capacity(), c->size());
  c.reset();
  EXPECT_TRUE(a.has_value());

  struct Case {
    const char* name;
    bool got, want;
  };
  SharedMap<std::string> absent, empty = std::map<std::string, std::string>{};
  // A present false tells comparison by content from comparison by presence: the holder itself
  // converts to true, yet must equal false.
  Shared<bool> no = false;
  const Case cases[] = {
      {"absent equals absent", absent == SharedMap<std::string>{}, true},
      {"absent is not present and empty", absent == empty, false},
      {"absent equals nullopt", absent == std::nullopt, true},
      {"present false equals false", no == false, true},
      {"present false is not true", no == true, false},
      {"absent is not false", Shared<bool>{} == false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // value_or moves out only what no other holder shares.
  SharedList<std::string> only = std::vector<std::string>{"a"};
  // This second holder raises the count to 2, so value_or has to copy even from an rvalue; a move
  // would leave other with an empty list.
  SharedList<std::string> other = only;
  EXPECT_EQ(std::move(only).value_or(std::vector<std::string>{}).size(), 1u);
  EXPECT_EQ(other->size(), 1u);
  EXPECT_EQ(SharedList<std::string>{}.value_or(std::vector<std::string>{"d"}).size(), 1u);
}

// Storage whose last holder lies inside it: letting the old storage go may free what the new
// value is taken from, so the new is held first.
TEST(Shared, StorageReplacedFromInsideItself) {
  Node root;
  root.name = "root";
  root.next.emplace().name = "a";
  root.next->next.emplace().name = "b";
  // Taking b's handle raises its count to 2; deleting a then drops a's own handle and leaves 1.
  // Were a released first, b would go with it.
  root.next = root.next->next;  // a's only holder is root.next
  EXPECT_EQ(root.next->name, "b");
  EXPECT_FALSE(root.next->next.has_value());

  root.next.emplace().next.emplace().name = "c";
  // The right side is a Node, not a holder, so a new box is built from it before the old box,
  // which contains it, is released.
  root.next = *root.next->next;  // a value read from inside the storage being replaced
  EXPECT_EQ(root.next->name, "c");

  root.next.emplace().next.emplace().name = "d";
  // A second handle on d's storage lets the test show that the move passed on that same storage
  // and did not build another.
  Shared<Node> inner = root.next->next;
  root.next = std::move(root.next->next);
  EXPECT_EQ(root.next->name, "d");
  EXPECT_TRUE(root.next.SharesWith(inner));

  auto& self = root.next;
  // Copy assignment has no self check. With inner as the other holder the count goes from 2 to 3
  // and back to 2.
  root.next = self;
  EXPECT_EQ(root.next->name, "d");
}

TEST(Shared, CopiesOnManyThreadsCountEveryHolder) {
  SharedList<std::string> a = std::vector<std::string>{"x"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([a] {
      // Each round adds one holder by the copy, hands it over by the move without touching the
      // count, and drops it by the reset.
      for (int i = 0; i < 20000; ++i) {
        SharedList<std::string> copy = a;
        SharedList<std::string> moved = std::move(copy);
        moved.reset();
      }
    });
  for (auto& t : threads) t.join();
  // Only `a` holds the storage again: value_or moves out of it.
  auto v = std::move(a).value_or(std::vector<std::string>{});
  EXPECT_EQ(v, std::vector<std::string>{"x"});
  // The moved-from list is empty only if the count came back to exactly 1; one holder too many
  // would have made value_or copy and leave "x" here.
  EXPECT_TRUE(a->empty());
}

std::string RoundTrip(const std::string& text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return "parse error";
  Node n;
  // The source text goes in beside the parsed value because raw members are kept as spelled. A
  // failure becomes the returned text, so it shows up in the comparison.
  if (auto st = DecodeValue(Node::Codec(), *parsed, &n, text); !st) return st.error().Message();
  return platform::gojson::Marshal(ToJSON(n));
}

TEST(Shared, WireForms) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // In the raw case the blanks go, while 1.50 and the order of b before a stay. Map keys come out
  // sorted, so z and a change places.
  const Case cases[] = {
      {"absent and empty lists apart", R"({"name":"a","tags":[],"children":null})", R"({"name":"a"})"},
      {"nested holders", R"({"name":"a","next":{"name":"b","count":0},"grid":[[],["x"]]})",
       R"({"name":"a","next":{"name":"b","count":0},"grid":[[],["x"]]})"},
      {"raw text kept", R"({"name":"","raw":{"b":1, "a":[1.50]}})", R"({"name":"","raw":{"b":1,"a":[1.50]}})"},
      {"raw null kept", R"({"name":"","raw":null})", R"({"name":"","raw":null})"},
      {"map of records", R"({"name":"","byName":{"z":{"name":"z"},"a":{"name":"a"}}})",
       R"({"name":"","byName":{"a":{"name":"a"},"z":{"name":"z"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), c.want) << c.name;
}

Node Chain() {
  Node n;
  n.name = "first";
  n.tags = std::vector<std::string>{"t"};
  auto& second = n.next.emplace();
  second.name = "second";
  second.children = std::vector<Node>(1);
  (*second.children)[0].name = "child";
  second.next.emplace().name = "third";
  return n;
}

TEST(SharedDeepCopy, TargetInsideTheSource) {
  // The target holds the source's only other reference: the copy is made before it is stored.
  Node n = Chain();
  // The expected text is taken first, since the copy below overwrites n.next.
  const std::string second = platform::gojson::Marshal(ToJSON(*n.next));
  n.next->DeepCopyInto(&n);
  EXPECT_EQ(platform::gojson::Marshal(ToJSON(n)), second);

  Node self = Chain();
  const std::string before = platform::gojson::Marshal(ToJSON(self));
  // This extra handle keeps the old list alive, so the check below compares the new storage with
  // storage that still exists.
  auto tags = self.tags;
  self.DeepCopyInto(&self);
  EXPECT_EQ(platform::gojson::Marshal(ToJSON(self)), before);
  EXPECT_FALSE(self.tags.SharesWith(tags));
}

TEST(SharedDeepCopy, NothingShared) {
  Node n = Chain();
  n.raw = std::string("[1]");
  n.by_name = std::map<std::string, Node>{{"k", Chain()}};
  n.grid = std::vector<SharedList<std::string>>{std::vector<std::string>{"g"}};
  auto copy = n.DeepCopy();
  EXPECT_EQ(platform::gojson::Marshal(ToJSON(*copy)), platform::gojson::Marshal(ToJSON(n)));
  // Equal JSON cannot tell a copy from a shared handle, so storage is compared at each level, down
  // to holders inside map values and lists.
  EXPECT_FALSE(copy->next.SharesWith(n.next));
  EXPECT_FALSE(copy->next->children.SharesWith(n.next->children));
  EXPECT_FALSE(copy->next->next.SharesWith(n.next->next));
  EXPECT_FALSE(copy->raw.SharesWith(n.raw));
  EXPECT_FALSE(copy->by_name.SharesWith(n.by_name));
  EXPECT_FALSE(copy->by_name->at("k").tags.SharesWith(n.by_name->at("k").tags));
  EXPECT_FALSE(copy->grid.SharesWith(n.grid));
  EXPECT_FALSE((*copy->grid)[0].SharesWith((*n.grid)[0]));

  Node alias = n;  // an assignment shares
  (*alias.grid)[0]->push_back("h");
  EXPECT_EQ((*n.grid)[0]->size(), 2u);
  EXPECT_EQ((*copy->grid)[0]->size(), 1u);
}

}  // namespace
}  // namespace pkg::api::runtime
