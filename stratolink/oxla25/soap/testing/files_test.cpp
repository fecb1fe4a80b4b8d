#include "stratolink/oxla25/soap/testing/files.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/http/http.h"

namespace stratolink::oxla25::soap::testing {
namespace {

namespace http = ::platform::http;
namespace errors = ::platform::errors;
using ::platform::context::Context;

struct Got {
  int code = 0;
  std::string body;
  errors::Status read;
};

// A request with a body of content streamed (chunked) or of declared length.
http::Request Upload(std::string method, std::string url, std::string data, bool declared) {
  http::Request req{.method = std::move(method), .url = std::move(url)};
  auto rest = std::make_shared<std::string>(std::move(data));
  if (declared) req.content_length = int64_t(rest->size());
  req.body = [rest](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    std::size_t k = std::min({n, rest->size(), std::size_t(1000)});
    std::memcpy(buf, rest->data(), k);
    rest->erase(0, k);
    return k;
  };
  return req;
}

Got Call(const http::Client& c, http::Request req) {
  Got got;
  auto st = c.Do(Context::Background(), std::move(req), [&](http::Response& r) -> errors::Status {
    got.code = r.status_code;
    auto body = r.ReadAll(std::size_t{64} << 20);
    if (!body) {
      got.read = errors::Fail(body.error());
      return {};
    }
    got.body = std::move(*body);
    return {};
  });
  EXPECT_TRUE(st) << st.error().Message();
  return got;
}

TEST(Content, AnyPartIsThePartOfTheWhole) {
  const Content c{.size = 1001, .seed = 42};
  const std::string whole = c.Bytes();
  ASSERT_EQ(whole.size(), 1001u);
  for (std::uint64_t offset : {0u, 1u, 7u, 8u, 13u, 500u, 993u}) {
    std::string part(std::size_t(std::min<std::uint64_t>(17, 1001 - offset)), '\0');
    c.Fill(offset, part.data(), part.size());
    EXPECT_EQ(part, whole.substr(std::size_t(offset), part.size())) << offset;
  }
  EXPECT_EQ(c.Digest(), DigestOf(whole));
  EXPECT_NE(Content({.size = 1001, .seed = 43}).Bytes(), whole);
}

TEST(FileService, UploadsAreCountedAndDigestedDownloadsMadeOnTheFly) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto files = StartFileService({.tls = tls});
    http::TransportOptions options;
    options.insecure_skip_verify = true;
    http::Client c(std::make_shared<http::Transport>(options), nullptr);
    const std::string data = Content{.size = 300000, .seed = 1}.Bytes();

    struct Case {
      std::string method;
      bool declared;
    };
    for (const Case& k : {Case{"PUT", true}, Case{"POST", false}}) {
      Got got = Call(c, Upload(k.method, files->URL("/up/" + k.method), data, k.declared));
      EXPECT_EQ(got.code, 200);
      auto seen = files->RequestsOf("/up/" + k.method);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, k.method);
      EXPECT_EQ(seen[0].received, data.size());
      EXPECT_EQ(seen[0].received_digest, DigestOf(data));
      EXPECT_TRUE(seen[0].body_complete);
      EXPECT_EQ(seen[0].chunked, !k.declared);
      EXPECT_EQ(seen[0].declared_length.has_value(), k.declared);
    }

    const Content disk{.size = 5u << 20, .seed = 9};
    files->On("/disk", {.content = disk});
    files->On("/streamed", {.content = Content{.size = 12345, .seed = 3}, .chunked = true});
    files->On("/gone", {.status = 410, .body = "gone\n"});
    Got whole = Call(c, http::Request{.url = files->URL("/disk")});
    EXPECT_EQ(whole.code, 200);
    EXPECT_EQ(DigestOf(whole.body), disk.Digest());
    Got chunked = Call(c, http::Request{.url = files->URL("/streamed")});
    EXPECT_EQ(chunked.body, (Content{.size = 12345, .seed = 3}).Bytes());
    EXPECT_EQ(Call(c, http::Request{.url = files->URL("/gone")}).code, 410);
    EXPECT_EQ(Call(c, http::Request{.url = files->URL("/nothing")}).code, 404);
    // One connection served them all.
    EXPECT_EQ(files->Accepted(), 1);
    EXPECT_EQ(files->RequestsOf("/disk")[0].sent, disk.size);
  }
}

TEST(FileService, DropsTheConnectionWhereTold) {
  auto files = StartFileService();
  http::Client c;
  files->On("/half", {.content = Content{.size = 100000, .seed = 5}, .drop_after = 40000});
  Got got = Call(c, http::Request{.url = files->URL("/half")});
  EXPECT_EQ(got.code, 200);
  EXPECT_FALSE(got.read) << "a body cut short reads as an error";
  EXPECT_EQ(files->RequestsOf("/half")[0].sent, 40000u);

  files->On("/refuse", {.drop_upload_after = 1000});
  auto st = c.Do(Context::Background(), Upload("PUT", files->URL("/refuse"), std::string(100000, 'x'), true),
                 [](http::Response&) -> errors::Status { return {}; });
  EXPECT_FALSE(st);
  auto seen = files->RequestsOf("/refuse");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].received, 1000u);
  EXPECT_FALSE(seen[0].body_complete);
  EXPECT_EQ(seen[0].status, 0);
}

}  // namespace
}  // namespace stratolink::oxla25::soap::testing
