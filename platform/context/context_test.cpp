#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Waits until ctx is cancelled, at most `bound` (a bound far above the deadlines used, so that a
// loaded machine does not matter).
bool WaitCancelled(const Context& ctx, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  ctx.Token().OnCancel([state, done] {
    std::lock_guard lock(state->first);
    *done = true;
    state->second.notify_all();
  });
  std::unique_lock lock(state->first);
  return state->second.wait_for(lock, bound, [&] { return *done; });
}

TEST(ContextTest, ADeadlineCancelsWithItsOwnErrorDownTheTree) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  auto [child, cancel_child] = ctx.WithValue<KeyA>(1).WithCancel();
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_FALSE(Context::Background().Deadline().has_value());

  ASSERT_TRUE(WaitCancelled(child));
  for (const Context* c : {&ctx, &child}) {
    ASSERT_FALSE(c->Err().has_value());
    EXPECT_TRUE(errors::Is(c->Err().error(), DeadlineExceeded()));
    EXPECT_FALSE(errors::Is(c->Err().error(), Canceled()));
    EXPECT_EQ(c->Err().error().Message(), "context deadline exceeded");
  }
  // A cancel after the deadline changes nothing.
  cancel();
  cancel_child();
  EXPECT_TRUE(errors::Is(child.Err().error(), DeadlineExceeded()));
}

TEST(ContextTest, DeadlinesTable) {
  using std::chrono::hours;
  const auto now = Clock::now();
  struct Case {
    const char* name;
    std::optional<Clock::time_point> parent;  // a deadline of the parent
    Clock::time_point asked;
    Clock::time_point want;
    bool cancelled_at_once;
  } cases[] = {
      {"later than the parent's: the parent's stays", now + hours(1), now + hours(2), now + hours(1), false},
      {"earlier than the parent's", now + hours(2), now + hours(1), now + hours(1), false},
      {"without a parent deadline", std::nullopt, now + hours(1), now + hours(1), false},
      {"already past", std::nullopt, now - hours(1), now - hours(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context parent = Context::Background();
    CancelFunc cancel_parent = [] {};
    if (c.parent) std::tie(parent, cancel_parent) = parent.WithDeadline(*c.parent);
    auto [ctx, cancel] = parent.WithDeadline(c.asked);
    EXPECT_EQ(ctx.Deadline(), c.want);
    EXPECT_EQ(ctx.Cancelled(), c.cancelled_at_once);
    if (c.cancelled_at_once) {
      EXPECT_TRUE(errors::Is(ctx.Err().error(), DeadlineExceeded()));
    }
    // Cancelled before its deadline: canceled, not exceeded, and the parent untouched.
    cancel();
    EXPECT_TRUE(ctx.Cancelled());
    if (!c.cancelled_at_once) {
      EXPECT_TRUE(errors::Is(ctx.Err().error(), Canceled()));
    }
    EXPECT_FALSE(parent.Cancelled());
    cancel_parent();
  }
}

TEST(ContextTest, AParentCancelledBeforeTheChildsDeadlineGivesCanceled) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithTimeout(std::chrono::hours(1));
  cancel_parent();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(errors::Is(child.Err().error(), Canceled()));
  cancel_child();
}

// Deadlines removed while the timer thread sleeps until the earliest of them: it must not read
// the time of an entry that is gone (under the address sanitizer this reads freed memory).
TEST(ContextTest, DeadlinesCancelledWhileTheTimerSleepsOnThem) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::microseconds(50 + (i * 7 + t) % 400));
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
        cancel();
      }
    });
  for (auto& t : threads) t.join();
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(1));
  EXPECT_TRUE(WaitCancelled(ctx, std::chrono::seconds(20)));
  cancel();
}

TEST(ContextTest, DeadlinesFireInAForkedChild) {
  // The parent has started its timer thread; the child has none until it needs one.
  auto [warm, cancel_warm] = Context::Background().WithTimeout(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitCancelled(warm));
  cancel_warm();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(5));
    const bool ok = WaitCancelled(ctx) && errors::Is(ctx.Err().error(), DeadlineExceeded());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace platform::context
