#include "platform/kube/status_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
      // Fields of the wrong type: the answer is judged by its HTTP code and quoted.
      {403, R"({"kind":"Status","apiVersion":"v1","message":7})", StatusReason::kForbidden,
       R"(an error on the server ("{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"message\":7}") has prevented the request from succeeding (get pods))"},
      {401, "", StatusReason::kUnauthorized,
       "the server has asked for the client to provide credentials (get pods)"},
      {502, "bad gateway", StatusReason::kInternalError,
       "an error on the server (\"bad gateway\") has prevented the request from succeeding (get "
       "pods)"},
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

// Whatever a server sends as an error body, the result is a StatusError judged by the HTTP code
// and the process goes on.
TEST(StatusErrorFromResponse, HostileBodiesGiveTheCodesError) {
  const std::string generic = "an error on the server (";
  struct Case {
    std::string name;
    int code;
    std::string body;
    StatusReason want_reason;
    std::string want_prefix;  // of the message
  } cases[] = {
      {"kind of another type", 500, R"({"kind":1})", StatusReason::kInternalError,
       generic + R"("{\"kind\":1}"))"},
      {"apiVersion of another type", 404, R"({"kind":"Status","apiVersion":[]})",
       StatusReason::kNotFound, generic},
      {"code as text", 409, R"({"kind":"Status","apiVersion":"v1","code":"409"})",
       StatusReason::kConflict, generic},
      {"code out of range", 409, R"({"kind":"Status","apiVersion":"v1","code":1e300})",
       StatusReason::kConflict, generic},
      {"reason as object", 403, R"({"kind":"Status","apiVersion":"v1","reason":{}})",
       StatusReason::kForbidden, generic},
      {"details as text", 404, R"({"kind":"Status","apiVersion":"v1","details":"x"})",
       StatusReason::kNotFound, generic},
      {"retryAfterSeconds as text", 429,
       R"({"kind":"Status","apiVersion":"v1","details":{"retryAfterSeconds":"3"}})",
       StatusReason::kTooManyRequests, generic},
      {"causes as object", 422, R"({"kind":"Status","apiVersion":"v1","details":{"causes":{}}})",
       StatusReason::kInvalid, generic},
      {"cause of another type", 422,
       R"({"kind":"Status","apiVersion":"v1","details":{"causes":[1]}})", StatusReason::kInvalid,
       generic},
      {"cause field of another type", 422,
       R"({"kind":"Status","apiVersion":"v1","details":{"causes":[{"field":false}]}})",
       StatusReason::kInvalid, generic},
      {"truncated JSON", 400, R"({"kind":"Status","apiVersion":"v1","mess)",
       StatusReason::kBadRequest, "the server rejected our request for an unknown reason (get pods)"},
      {"JSON array", 500, "[1,2]", StatusReason::kInternalError, generic + R"("[1,2]"))"},
      {"terminal escapes", 500, "\x1b]0;owned\x07\x1b[2J", StatusReason::kInternalError,
       generic + R"("\x1b]0;owned\a\x1b[2J"))"},
      {"10 MB of text", 500, std::string(10 << 20, 'x'), StatusReason::kInternalError,
       generic + "\"" + std::string(256, 'x') + "\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = StatusErrorFromResponse(c.code, c.body, "get", "pods");
    EXPECT_EQ(ReasonForError(err), c.want_reason);
    EXPECT_EQ(CodeForError(err), c.code);
    EXPECT_TRUE(err.Message().starts_with(c.want_prefix)) << err.Message();
    EXPECT_LT(err.Message().size(), 400u);
  }
}

// Echoed credentials are masked in what the error shows; what decides the error stays, even when
// a short secret is a part of the Status's own words.
TEST(MaskErrorBody, MasksTheShownTextsOnly) {
  const std::string status404 =
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"Found: nothing","reason":"NotFound",)"
      R"("code":404,"details":{"name":"Found","causes":[{"reason":"x","message":"Found it","field":"Found"}]}})";
  struct Case {
    std::string name, body;
    std::vector<std::string> secrets;
    int code;
    std::string want;  // the error's text
    bool not_found;
  } cases[] = {
      {"Status", status404, {"Found", ""}, 404, "***: nothing", true},
      {"Status without the secret", status404, {"tok"}, 404, "Found: nothing", true},
      {"Status after blanks", " \r\n" + status404, {"Found"}, 404, "***: nothing", true},
      {"no secrets", status404, {"", ""}, 404, "Found: nothing", true},
      {"a secret in the reason", status404, {"Not"}, 404, "Found: nothing", true},
      {"text", "you sent Bearer tok-1 and Basic YTpi", {"tok-1", "YTpi"}, 500,
       R"(an error on the server ("you sent Bearer *** and Basic ***") has prevented the request from succeeding (get widgets))",
       false},
      {"JSON that is no Status", R"({"token":"tok-1"})", {"tok-1"}, 500, "", false},
      // Quoted as it came, where a secret may be written with JSON escapes ("\/", "\u0026").
      {"JSON that is no Status, the secret escaped", R"({"echo":"Bearer t\/k\u0026n, Basic a\\b"})",
       {"t/k&n", "a\\b"}, 500,
       R"(an error on the server ("{\"echo\":\"Bearer ***, Basic ***\"}") has prevented the request from succeeding (get widgets))",
       false},
      // Characters beyond ASCII escaped too, one beyond the first plane as a surrogate pair.
      {"JSON that is no Status, a secret beyond ASCII escaped", R"({"echo":"p\u00e4ss \ud83d\ude00k"})",
       {"p\xc3\xa4ss", "\xf0\x9f\x98\x80k"}, 500,
       R"(an error on the server ("{\"echo\":\"*** ***\"}") has prevented the request from succeeding (get widgets))",
       false},
      {"text after many blanks, the secret escaped", std::string(1 << 16, ' ') + R"(Bearer t\/k\u0026n)",
       {"t/k&n"}, 502,
       R"(an error on the server ("Bearer ***") has prevented the request from succeeding (get widgets))", false},
      // Read as a Status although it starts with a byte order mark; the secret written escaped.
      {"Status after a byte order mark",
       "\xEF\xBB\xBF" R"({"kind":"Status","apiVersion":"v1","message":"token tok\u002d1","reason":"Forbidden","code":403})",
       {"tok-1"}, 403, "token ***", false},
      // Fields no Status has may nest deeper than a document can be written out.
      {"Status with a deep field",
       R"({"kind":"Status","apiVersion":"v1","message":"tok-1","reason":"NotFound","code":404,"x":)" +
           std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}",
       {"tok-1"}, 404, "***", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string masked = MaskErrorBody(c.body, c.secrets);
    auto err = StatusErrorFromResponse(c.code, masked, "get", "widgets");
    if (!c.want.empty()) {
      EXPECT_EQ(err.Message(), c.want);
    }
    EXPECT_EQ(IsNotFound(err), c.not_found);
    for (const auto& secret : c.secrets) {
      if (secret.empty()) continue;
      EXPECT_EQ(err.Message().find(secret), std::string::npos) << err.Message();
    }
  }
  // The causes and the name of the details are shown texts too.
  auto masked = nlohmann::json::parse(MaskErrorBody(status404, {"Found"}));
  EXPECT_EQ(masked["details"]["name"], "***");
  EXPECT_EQ(masked["details"]["causes"][0]["message"], "*** it");
  EXPECT_EQ(masked["details"]["causes"][0]["field"], "***");
  EXPECT_EQ(masked["reason"], "NotFound");
}

}  // namespace
}  // namespace platform::kube
