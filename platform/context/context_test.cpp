#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::context {
namespace {

struct KeyA {};
struct KeyB {};

TEST(ContextTest, ValuesAreFoundByKeyTypeNearestFirst) {
  Context root = Context::Background();
  EXPECT_EQ(root.Value<KeyA>(), nullptr);

  Context a = root.WithValue<KeyA>(std::string("outer"));
  Context b = a.WithValue<KeyB>(7).WithValue<KeyA>(std::string("inner"));
  ASSERT_NE(b.Value<KeyA>(), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*b.Value<KeyA>()), "inner");
  EXPECT_EQ(std::any_cast<int>(*b.Value<KeyB>()), 7);
  // The parent is unchanged by what its children carry.
  EXPECT_EQ(std::any_cast<std::string>(*a.Value<KeyA>()), "outer");
  EXPECT_EQ(a.Value<KeyB>(), nullptr);
}

TEST(ContextTest, CancellationFlowsDownNotUp) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithValue<KeyA>(1).WithCancel();
  auto [sibling, cancel_sibling] = parent.WithCancel();

  cancel_child();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(errors::Is(child.Err().error(), Canceled()));
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());
  EXPECT_TRUE(parent.Err().has_value());

  int seen = 0;
  sibling.Token().OnCancel([&] { ++seen; });
  cancel_parent();
  cancel_parent();
  EXPECT_TRUE(parent.Cancelled());
  EXPECT_TRUE(sibling.Cancelled());
  EXPECT_EQ(seen, 1);

  // A child of a cancelled context starts cancelled.
  auto [late, cancel_late] = parent.WithCancel();
  EXPECT_TRUE(late.Cancelled());
  cancel_late();
  cancel_sibling();
}

}  // namespace
}  // namespace platform::context
