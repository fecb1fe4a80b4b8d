#include "platform/testing/server/http_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/testing/loopback.h"

namespace platform::testing::server {
namespace {

// The answer to a HEAD request ends with its head, whatever body its handler gives: a byte after
// it would be read as the answer to the next request on the connection.
TEST(HttpServer, AHeadAnswerEndsWithItsHeadSoTheNextAnswerIsTheNextRequests) {
  struct Case {
    const char* name;
    std::function<errors::Result<std::unique_ptr<HttpServer>>()> start;
    const char* framing;  // in the HEAD answer's head
    bool closes = false;  // the connection ends with the HEAD answer's head
  } cases[] = {
      {"a whole answer",
       [] {
         return HttpServer::Start({}, [](const HttpRequest& req) {
           return HttpResponse{.content_type = "text/plain", .body = "body of " + req.path};
         });
       },
       "Content-Length: 11\r\n"},
      {"a streamed answer with a length",
       [] {
         return HttpServer::Start({}, [](const HttpRequest& req, BodyStream&, ResponseStream& out) {
           const std::string body = "body of " + req.path;
           return out.WriteHead(200, "", {}, int64_t(body.size())) && out.Write(body) && out.KeepAlive();
         });
       },
       "Content-Length: 11\r\n"},
      {"a streamed answer in chunks",
       [] {
         return HttpServer::Start({}, [](const HttpRequest& req, BodyStream&, ResponseStream& out) {
           return out.WriteHead(200, "", {}, -1) && out.Write("body of ") && out.Write(req.path) &&
                  out.End() && out.KeepAlive();
         });
       },
       "Transfer-Encoding: chunked\r\n"},
      {"an answer without end",
       [] {
         return HttpServer::Start({}, [](const HttpRequest& req) {
           return HttpResponse{.content_type = "text/plain", .body = "body of " + req.path, .endless = true};
         });
       },
       "Connection: close\r\n",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = tc.start();
    ASSERT_TRUE(server) << server.error().Message();
    // Both requests at once: what the server writes after the first head comes before the
    // second answer.
    const std::string got = ExchangeOnLoopback((*server)->port(),
                                     "HEAD /aa HTTP/1.1\r\nHost: t\r\n\r\n"
                                     "GET /bb HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const auto end_of_head = got.find("\r\n\r\n");
    ASSERT_NE(end_of_head, std::string::npos) << got;
    const std::string head = got.substr(0, end_of_head + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find(tc.framing), std::string::npos) << head;
    const std::string next = got.substr(end_of_head + 4);
    if (tc.closes) {
      EXPECT_TRUE(next.empty()) << next.size() << " bytes after the HEAD answer's head, from "
                                << next.substr(0, 40);
      (*server)->Stop();
      continue;
    }
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 ")) << "after the HEAD answer's head: " << next;
    EXPECT_NE(next.find("body of "), std::string::npos) << next;
    EXPECT_NE(next.find("/bb"), std::string::npos) << next;
    EXPECT_EQ(next.find("/aa"), std::string::npos) << next;
    (*server)->Stop();
  }
}

}  // namespace
}  // namespace platform::testing::server
