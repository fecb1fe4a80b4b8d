/*
 * Checks that errors match by identity and not by text, through wrapping, joining and listing, and
 * that their messages are composed as expected. The cases build small trees around a sentinel,
 * then ask Is, As or Unwrap about them. Constant errors go through the same questions, with an
 * allocation counter read around their creation and compile-time checks on which arguments
 * Constant accepts.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

#include "platform/errors/constant.h"
#include "platform/testing/counting_new.h"

namespace platform::errors {
namespace {

const Error kNotFound = New("store: not found");

// Carries data and overrides neither Is nor Unwrap, so it ends a chain; As finds it by its type.
struct CodeError : ErrorImpl {
  int code;
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return fmt::format("code {}", code); }
};

TEST(Errors, SentinelMatchesThroughWrapping) {
  Error once = Errorf("load config: {}", kNotFound);
  Error twice = Wrap(once, "start");
  EXPECT_EQ(twice.Message(), "start: load config: store: not found");
  EXPECT_TRUE(Is(twice, kNotFound));
  EXPECT_FALSE(Is(twice, New("store: not found"))) << "a second error with the same text is a different error";
  EXPECT_FALSE(Is(New("x"), kNotFound));
}

TEST(Errors, MessageOnlyDoesNotWrap) {
  // The argument is a string here, so Errorf collects no cause and the sentinel's identity is lost
  // although its text is printed.
  Error e = Errorf("ctx: {}", kNotFound.Message());
  EXPECT_EQ(e.Message(), "ctx: store: not found");
  EXPECT_FALSE(Is(e, kNotFound));
}

TEST(Errors, JoinedErrorsPrintOnLinesAndMatchEach) {
  Error other = New("disk: disk size must be > 0");
  auto joined = Join(std::vector<Error>{kNotFound, other});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Message(), "store: not found\ndisk: disk size must be > 0");
  EXPECT_TRUE(Is(*joined, kNotFound));
  EXPECT_TRUE(Is(*joined, other));
  EXPECT_FALSE(Unwrap(*joined).has_value());

  // The "%w: %w" form: two causes in one message.
  Error both = Errorf("{}: {}", kNotFound, other);
  EXPECT_EQ(both.Message(), "store: not found: disk: disk size must be > 0");
  EXPECT_TRUE(Is(both, kNotFound) && Is(both, other));
}

TEST(Errors, JoinDropsAbsentErrors) {
  EXPECT_FALSE(Join(std::vector<std::optional<Error>>{std::nullopt, std::nullopt}).has_value());
  // The absent entry is dropped before joining, so no empty line precedes the only text.
  auto one = Join(std::vector<std::optional<Error>>{std::nullopt, kNotFound});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Message(), "store: not found");
}

TEST(Errors, JoinListPrintsDistinctTextsOnOneLine) {
  Error other = New("disk: disk size must be > 0");
  Error same_text = New("store: not found");
  struct Case {
    std::vector<Error> errs;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{kNotFound}, "store: not found"},
      {{kNotFound, other}, "[store: not found, disk: disk size must be > 0]"},
      // Repeated texts print once, where they first appeared.
      {{other, kNotFound, same_text, other}, "[disk: disk size must be > 0, store: not found]"},
      {{kNotFound, same_text}, "[store: not found]"},
  };
  for (const auto& c : cases) {
    auto joined = JoinList(c.errs);
    ASSERT_EQ(joined.has_value(), c.want.has_value());
    if (!joined) continue;
    EXPECT_EQ(joined->Message(), *c.want);
    // Dropping a repeated text affects the message only: same_text still matches in the rows that
    // print it once.
    for (const auto& e : c.errs) EXPECT_TRUE(Is(*joined, e)) << e.Message();
    // Holds for the one-error list too, whose single cause is not given out as a wrapped error.
    EXPECT_FALSE(Unwrap(*joined).has_value());
  }
}

TEST(Errors, AsFindsTypedErrorInChain) {
  Error typed(std::make_shared<CodeError>(7));
  Error wrapped = Wrap(Wrap(typed, "inner"), "outer");
  const CodeError* found = As<CodeError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(As<CodeError>(kNotFound), nullptr);
  // One step only: the outer layer is removed and the inner one, with its own context, remains.
  EXPECT_EQ(Unwrap(wrapped)->Message(), "inner: code 7");
}

TEST(Errors, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(kNotFound);
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  ASSERT_FALSE(f(false));
  EXPECT_TRUE(Is(f(false).error(), kNotFound));
}

// Only a named constant can be handed over: a temporary would leave every handle dangling.
template <typename T>
concept NamesAConstant = requires(T&& impl) { Constant(static_cast<T&&>(impl)); };
// An lvalue selects the usable overload. Both rvalues below prefer the deleted one, since const&&
// binds them ahead of const&, and the concept then turns false instead of stopping the build.
static_assert(NamesAConstant<const ConstantError&>);
static_assert(!NamesAConstant<ConstantError>);
static_assert(!NamesAConstant<const ConstantError>);

// Two objects with equal texts, so that the test can tell identity from text.
constinit const ConstantError kGoneText{"store: gone"};
constinit const ConstantError kGoneTwinText{"store: gone"};
const Error kGone = Constant(kGoneText);

TEST(Errors, ConstantErrorsAreSentinelsMadeWithoutAllocating) {
  // Only the two handles are made between the readings of the counter; anything else that
  // allocates there would fail the comparison.
  long before = platform::testing::allocations.load();
  Error made = Constant(kGoneText);
  Error copy = made;
  EXPECT_EQ(platform::testing::allocations.load(), before);

  EXPECT_EQ(made, kGone) << "every handle of one constant is that error";
  EXPECT_EQ(copy.Impl(), &kGoneText);
  EXPECT_EQ(kGone.Message(), "store: gone");
  EXPECT_EQ(As<ConstantError>(kGone), &kGoneText);
  EXPECT_FALSE(Unwrap(kGone).has_value());

  Error twin = Constant(kGoneTwinText);
  struct Case {
    const char* name;
    Error err;
    bool matches;
  };
  // The matching rows keep a handle to kGone somewhere in their tree; the others share only its
  // text.
  const Case cases[] = {
      {"itself", kGone, true},
      {"wrapped twice", Wrap(Errorf("read: {}", kGone), "load"), true},
      {"joined", *Join(std::vector<Error>{New("a"), kGone}), true},
      {"listed", *JoinList({kGone, New("b")}), true},
      {"text only", Errorf("read: {}", kGone.Message()), false},
      {"same text, other constant", twin, false},
      {"same text, made by New", New("store: gone"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Is(c.err, kGone), c.matches) << c.name;
  EXPECT_EQ(Wrap(kGone, "load").Message(), "load: store: gone");
}

}  // namespace
}  // namespace platform::errors
