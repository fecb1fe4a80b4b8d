#include "platform/kube/status_error.h"

#include <gtest/gtest.h>

namespace platform::kube {
namespace {

TEST(StatusErrorFromResponse, DecodesEveryFieldOfAStatus) {
  auto err = StatusErrorFromResponse(422, R"({"kind":"Status","apiVersion":"v1","status":"Failure",
    "message":"Widget \"w\" is invalid: spec.size: Invalid value: -1","reason":"Invalid","code":422,
    "details":{"name":"w","group":"example.test","kind":"Widget","retryAfterSeconds":3,
      "causes":[{"reason":"FieldValueInvalid","message":"Invalid value: -1","field":"spec.size"}]}})",
                                     "create", "widgets");
  const StatusError* s = errors::As<StatusError>(err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(err.Message(), "Widget \"w\" is invalid: spec.size: Invalid value: -1");
  EXPECT_EQ(s->status().reason, StatusReason::kInvalid);
  EXPECT_EQ(s->status().details_name, "w");
  EXPECT_EQ(s->status().details_kind, "Widget");
  EXPECT_EQ(s->status().retry_after_seconds, 3);
  ASSERT_EQ(s->status().causes.size(), 1u);
  EXPECT_EQ(s->status().causes[0].field, "spec.size");
  EXPECT_TRUE(IsInvalid(err));
  EXPECT_FALSE(IsNotFound(err));
}

TEST(StatusErrorFromResponse, ReasonOrCodeDecidesThePredicates) {
  struct Case {
    int code;
    std::string body;
    StatusReason want_reason;
    std::string want_message;
  } cases[] = {
      // A Status whose reason this client does not know keeps its code for the predicates.
      {409,
       R"({"kind":"Status","apiVersion":"v1","message":"custom","reason":"SomethingNew","code":409})",
       StatusReason::kUnknown, "custom"},
      // A Status without reason or message takes both from its code.
      {404, R"({"kind":"Status","apiVersion":"v1","code":404})", StatusReason::kNotFound,
       "the server could not find the requested resource"},
      // Fields of the wrong type: the answer is judged by its HTTP code.
      {403, R"({"kind":"Status","apiVersion":"v1","message":7})", StatusReason::kForbidden,
       "the server does not allow access to the requested resource (get pods)"},
      {401, "", StatusReason::kUnauthorized,
       "the server has asked for the client to provide credentials (get pods)"},
      {502, "bad gateway", StatusReason::kInternalError,
       "an error on the server (bad gateway) has prevented the request from succeeding (get pods)"},
  };
  for (const auto& c : cases) {
    auto err = StatusErrorFromResponse(c.code, c.body, "get", "pods");
    EXPECT_EQ(ReasonForError(err), c.want_reason) << c.body;
    EXPECT_EQ(CodeForError(err), c.code) << c.body;
    EXPECT_EQ(err.Message(), c.want_message) << c.body;
  }
  EXPECT_TRUE(IsConflict(StatusErrorFromResponse(409, cases[0].body, "", "")));
  EXPECT_FALSE(IsNotFound(errors::New("the server could not find the requested resource")));
}

}  // namespace
}  // namespace platform::kube
