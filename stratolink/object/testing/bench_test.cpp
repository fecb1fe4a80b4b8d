/*
 * Checks the bench through the generated method calls rather than by calling RoundTrip directly,
 * so encoding, answer lookup and decoding are all exercised. The first test covers the order of
 * queued answers, the second the calls that fail and what they leave recorded, the third typed
 * property values on their way out and back. Each test makes its own bench, so no answers or calls
 * carry over.
 */
#include "stratolink/object/testing/bench.h"

#include <gtest/gtest.h>

#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/types/records/CancelTask.gen.h"
#include "stratolink/oxla25/types/records/CancelTaskResponse.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/OpaqueNetworkSummary.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"

namespace stratolink::object::testing {
namespace {

namespace methods = ::stratolink::oxla25::methods;

// The reference set here reappears in the expected element text of the first test, so the two must
// change together.
oxtypes::CancelTask Cancel() {
  oxtypes::CancelTask req;
  req.This = Ref("Task", "task-1");
  return req;
}

TEST(Bench, AnswersInTurnAndKeepsTheLast) {
  auto bench = Bench::New();
  auto c = bench->Client();
  auto busy = errors::New("busy");
  bench->Then("CancelTask", Answer::Fails(busy));
  bench->Then("CancelTask", Answer::Body("<CancelTaskResponse/>"));
  auto first = methods::CancelTask(Bg(), *c, Cancel());
  ASSERT_FALSE(first);
  // Compares with the very error that was queued, which shows that it comes through the client
  // unchanged.
  EXPECT_EQ(first.error(), busy);
  // Two rounds for one remaining answer: the first reaches the end of the queue, the second proves
  // that the last answer stays.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(methods::CancelTask(Bg(), *c, Cancel()));
  EXPECT_EQ(bench->Methods(), (std::vector<std::string>{"CancelTask", "CancelTask", "CancelTask"}));
  EXPECT_EQ(bench->Calls()[0].element,
            "<CancelTask xmlns=\"urn:oxla25\"><_this type=\"Task\">task-1</_this></CancelTask>");

  // On replaces what was queued.
  bench->On("CancelTask", Answer::From([](const Call& call) { return Answer::Fails(errors::New(call.method)); }));
  auto made = methods::CancelTask(Bg(), *c, Cancel());
  ASSERT_FALSE(made);
  // The message is the method name taken from the Call, so this also shows that the function
  // received the recorded call.
  EXPECT_EQ(made.error().Message(), "CancelTask");
}

TEST(Bench, CallsWithoutAnAnswerOrContextFail) {
  auto bench = Bench::New();
  auto c = bench->Client();
  auto res = methods::CancelTask(Bg(), *c, Cancel());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "bench: no answer to CancelTask");
  // The failed call counts, as the bench records a request before it looks for an answer.
  EXPECT_EQ(bench->Calls().size(), 1u);

  bench->On("CancelTask", Answer::Body("<CancelTaskResponse/>"));
  auto [ctx, cancel] = Bg().WithCancel();
  cancel();
  res = methods::CancelTask(ctx, *c, Cancel());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), ::platform::context::Canceled());
  // Still one: an answer was ready this time, but the cancelled context stopped the call before it
  // was recorded.
  EXPECT_EQ(bench->Calls().size(), 1u);

  // The client of a host is another client on the same bench.
  EXPECT_NE(bench->HostClient(), c);
  EXPECT_EQ(bench->HostClient()->ServiceContent.About.ApiType, "HostAgent");
  EXPECT_TRUE(c->IsBrixa());
  // Passes with the answer set above through the bench, since both clients share one answer table.
  EXPECT_TRUE(methods::CancelTask(Bg(), *bench->HostClient(), Cancel()));
}

// Typed property replies go through the encoder and come back through the decoder as they were.
TEST(Bench, PropertyRepliesRoundTrip) {
  auto bench = Bench::New();
  auto c = bench->Client();
  oxtypes::OpaqueNetworkSummary summary;
  summary.NetworkSummary.Name = "nsx";
  summary.OpaqueNetworkId = "id-9";
  auto folder = Object(Ref("Folder", "group-d1"),
                       {{"name", Value(std::string("vm"))},
                        {"childEntity", Value(References({Ref("VirtualMachine", "vm-1"), Ref("VirtualApp", "r-2")}))}});
  auto opaque = Object(Ref("OpaqueNetwork", "net-3"), {{"summary", Value(summary)}});
  // The second object carries a readable property and an unreadable one, so PropSet and MissingSet
  // are both tested on the same object.
  opaque.MissingSet.push_back(Missing("host", oxtypes::NoPermission{}));
  bench->OnProperties({folder, opaque});
  oxtypes::RetrievePropertiesEx req;
  req.This = c->ServiceContent.PropertyCollector;
  auto res = methods::RetrievePropertiesEx(Bg(), *c, req);
  ASSERT_TRUE(res) << res.error().Message();
  // Three layers are checked in turn before use: the call's result, the response record it points
  // to, and the optional Returnval inside.
  ASSERT_TRUE(*res);
  ASSERT_TRUE((*res)->Returnval);
  const auto& objects = (*res)->Returnval->Objects;
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].Obj.Value, "group-d1");
  ASSERT_EQ(objects[0].PropSet.size(), 2u);
  // As gives null when the decoded value has another type, so this must stop the test before the
  // next line dereferences it.
  ASSERT_NE(objects[0].PropSet[0].Val.As<std::string>(), nullptr);
  EXPECT_EQ(*objects[0].PropSet[0].Val.As<std::string>(), "vm");
  auto* children = objects[0].PropSet[1].Val.As<oxtypes::ArrayOfManagedObjectReference>();
  ASSERT_NE(children, nullptr);
  ASSERT_EQ(children->ManagedObjectReference.size(), 2u);
  EXPECT_EQ(children->ManagedObjectReference[1].Type, "VirtualApp");
  auto* got = objects[1].PropSet[0].Val.As<oxtypes::OpaqueNetworkSummary>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->OpaqueNetworkId, "id-9");
  EXPECT_EQ(got->NetworkSummary.Name, "nsx");
  ASSERT_EQ(objects[1].MissingSet.size(), 1u);
  EXPECT_NE(objects[1].MissingSet[0].Fault.Fault.As<oxtypes::NoPermission>(), nullptr);

  // No object: a reply without a result.
  bench->OnProperties({});
  res = methods::RetrievePropertiesEx(Bg(), *c, req);
  ASSERT_TRUE(res && *res);
  // The call itself succeeds; the missing Returnval is how an empty inventory shows.
  EXPECT_FALSE((*res)->Returnval);
}

}  // namespace
}  // namespace stratolink::object::testing
