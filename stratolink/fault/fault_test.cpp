/*
 * Checks fault matching against small error classes, each implementing one of the interfaces that
 * the search looks for. Make turns such a class into an error, while Localized and WithCause build
 * the fault values put inside, nested as deep as a case needs. The tables then run one target
 * against many shapes of error, and a separate test measures how the time grows with the length of
 * a cause chain.
 */
#include "stratolink/fault/fault.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/testing/growth.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/types/records/FileFault.gen.h"
#include "stratolink/oxla25/types/records/FileNotFound.gen.h"
#include "stratolink/oxla25/types/records/InvalidState.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/MethodFault.gen.h"
#include "stratolink/oxla25/types/records/OxlaFault.gen.h"
#include "stratolink/oxla25/types/records/RuntimeFault.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::fault {
namespace {

namespace rt = ::platform::rtype;
namespace types = ::stratolink::oxla25::types;
namespace errors = ::platform::errors;

// An error that stands for one fault, as the SOAP client's fault errors do.
class FaultError : public errors::ErrorImpl, public Holder {
 public:
  explicit FaultError(BaseMethodFault f) : f_(std::move(f)) {}
  std::string Message() const override { return "fault"; }
  BaseMethodFault Fault() const override { return f_; }

 private:
  BaseMethodFault f_;
};

// An error that holds a localized fault or nothing; with nullopt it returns null, which drives the
// early no in WalkError.
class TaskError : public errors::ErrorImpl, public LocalizedHolder {
 public:
  explicit TaskError(std::optional<types::LocalizedMethodFault> l) : l_(std::move(l)) {}
  std::string Message() const override { return "task failed"; }
  // The pointer leads into l_, so it is valid only as long as this error lives.
  const types::LocalizedMethodFault* GetLocalizedMethodFault() const override { return l_ ? &*l_ : nullptr; }

 private:
  std::optional<types::LocalizedMethodFault> l_;
};

// Holds no fault and wraps nothing, so a match can only come from its own IsFault.
class AlwaysMatches : public errors::ErrorImpl, public Matcher {
 public:
  std::string Message() const override { return "decides itself"; }
  bool IsFault(const BaseMethodFault&) const override { return true; }
};

// Builds a T in shared ownership and wraps it as an error; T must derive from ErrorImpl.
template <class T, class... A>
errors::Error Make(A&&... a) {
  return errors::Error(std::make_shared<T>(std::forward<A>(a)...));
}

// Sets only the fault and leaves the other fields at their defaults, since matching reads nothing
// else.
types::LocalizedMethodFault Localized(BaseMethodFault f) {
  types::LocalizedMethodFault l;
  l.Fault = std::move(f);
  return l;
}

// A fault of type F whose cause holds cause.
template <class F>
F WithCause(BaseMethodFault cause) {
  F f;
  // rt::Get reaches the MethodFault part of F, where the cause is stored, so one helper serves
  // every fault type used here.
  rt::Get<types::MethodFault>(f).FaultCause = Localized(std::move(cause));
  return f;
}

TEST(Is, WithoutTargetMatchesOnlyNoError) {
  EXPECT_TRUE(Is(std::nullopt, BaseMethodFault()));
  // A nil target asks whether there is no error at all, so an error without any fault still
  // answers no.
  EXPECT_FALSE(Is(errors::New("x"), BaseMethodFault()));
  EXPECT_FALSE(Is(std::nullopt, BaseMethodFault(types::FileNotFound{})));
  EXPECT_TRUE(Is(rt::Any(), BaseMethodFault()));
}

TEST(Is, FindsTheFaultTypeThroughEveryKindOfHolder) {
  const BaseMethodFault target = types::FileNotFound{};
  types::FileNotFound with_fields;
  // The target's File is empty, so the two values differ and the match has to come from the type
  // alone.
  with_fields.FileFault.File = "[ds] vm/disk.vmdk";
  const errors::Error direct = Make<FaultError>(BaseMethodFault(with_fields));
  struct Case {
    std::string name;
    std::optional<errors::Error> err;
    bool want;
  } cases[] = {
      {"fault error, any field values", direct, true},
      {"fault of another type", Make<FaultError>(BaseMethodFault(types::InvalidState{})), false},
      {"fault error without fault", Make<FaultError>(BaseMethodFault()), false},
      {"wrapped", errors::Wrap(direct, "deleting disk"), true},
      {"wrapped twice", errors::Wrap(errors::Wrap(direct, "a"), "b"), true},
      {"three levels: wrap, fault error, cause",
       errors::Wrap(Make<FaultError>(BaseMethodFault(WithCause<types::InvalidState>(types::FileNotFound{}))), "op"), true},
      {"cause of another type", Make<FaultError>(BaseMethodFault(WithCause<types::InvalidState>(types::RuntimeFault{}))),
       false},
      {"localized", Make<TaskError>(Localized(types::FileNotFound{})), true},
      {"localized, nothing held", Make<TaskError>(std::nullopt), false},
      {"localized holding another type", Make<TaskError>(Localized(types::OxlaFault{})), false},
      {"list: second matches", errors::WrapWith("both", {errors::New("first"), direct}), true},
      {"list: none matches", errors::WrapWith("both", {errors::New("first"), errors::New("second")}), false},
      {"matcher", Make<AlwaysMatches>(), true},
      {"plain error", errors::New("plain"), false},
  };
  // The trace names the failing row, as all rows share one expectation.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Is(tc.err, target), tc.want);
  }
  // A base type is no match for a derived fault: the type must be the target's own.
  EXPECT_FALSE(Is(direct, BaseMethodFault(types::FileFault{})));
}

TEST(Is, TakesFaultValues) {
  const BaseMethodFault target = types::FileNotFound{};
  EXPECT_TRUE(Is(rt::Any(BaseMethodFault(types::FileNotFound{})), target));
  EXPECT_TRUE(Is(rt::Any::Of(Localized(types::FileNotFound{})), target));
  // Nests OxlaFault, then InvalidState, then FileNotFound: the search follows FaultCause twice
  // before it matches. Localized(...).Fault merely wraps the middle fault and takes it out again.
  EXPECT_TRUE(Is(rt::Any(BaseMethodFault(WithCause<types::OxlaFault>(Localized(WithCause<types::InvalidState>(
                     types::FileNotFound{}))
                                                                                .Fault))),
                 target));
  // The text spells the type's name, but a string is neither a localized fault nor a reference to
  // one, so the walk stops at once.
  EXPECT_FALSE(Is(rt::Any::Of(std::string("FileNotFound")), target));
  EXPECT_FALSE(Is(rt::Any(), target));
}

// A reply may carry a cause chain thousands of links long (as deep as the decoder allows): it is
// followed without copying the rest of the chain at each link, so ten times the links take about
// ten times as long.
TEST(Is, FollowsLongCauseChainsQuickly) {
  std::optional<errors::Error> err;
  // Builds the chain from the outside in and stores it in err. With links = 2 it is InvalidState,
  // InvalidState, FileNotFound.
  const auto chain = [&](int links) {
    types::LocalizedMethodFault top;
    // Points at the innermost localized fault, whose Fault is not yet set; each round fills it and
    // moves one level down.
    types::LocalizedMethodFault* at = &top;
    for (int i = 0; i < links; ++i) {
      at->Fault.Set(types::InvalidState{});
      // Get gives access to the record just stored, so the cause is added in place and the chain
      // built so far is not copied.
      auto& cause = at->Fault.Get()->FaultCause;
      cause.emplace(types::LocalizedMethodFault{});
      at = cause.get();
    }
    // The only FileNotFound sits at the very end, so finding it means passing every link.
    at->Fault.Set(types::FileNotFound{});
    err = Make<TaskError>(std::move(top));
  };
  // Both start as the opposite of what is expected below, so the checks fail if follow never runs.
  bool found = false, other = true;
  const auto follow = [&] {
    found = Is(*err, BaseMethodFault(types::FileNotFound{}));
    // No link has this type, so the search has to reach the end of the chain before it can say no.
    other = Is(*err, BaseMethodFault(types::RuntimeFault{}));
  };
  EXPECT_TRUE(::platform::testing::GrowsLinearly(500, chain, follow));
  EXPECT_TRUE(found);
  EXPECT_FALSE(other);
}

// Several rows differ from Is on purpose: a wrapped FileNotFound and one held as a cause match
// there but not here, because only the outermost error and its own fault are looked at.
TEST(IsFileNotFound, OnlyTheErrorsOwnFaultOfExactlyThatType) {
  const errors::Error direct = Make<FaultError>(BaseMethodFault(types::FileNotFound{}));
  struct Case {
    std::string name;
    std::optional<errors::Error> err;
    bool want;
  } cases[] = {
      {"FileNotFound", direct, true},
      {"its base FileFault", Make<FaultError>(BaseMethodFault(types::FileFault{})), false},
      {"another fault", Make<FaultError>(BaseMethodFault(types::InvalidState{})), false},
      {"held as a cause", Make<FaultError>(BaseMethodFault(WithCause<types::InvalidState>(types::FileNotFound{}))), false},
      {"wrapped", errors::Wrap(direct, "stat"), false},
      {"no fault", Make<FaultError>(BaseMethodFault()), false},
      {"plain error", errors::New("x"), false},
      {"no error", std::nullopt, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(IsFileNotFound(tc.err), tc.want);
  }
}

}  // namespace
}  // namespace stratolink::fault
