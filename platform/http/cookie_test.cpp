/*
 * Exercises the parser and the jar through their public functions, with a clock that the fixture
 * moves by hand. Set takes a URL and a "Set-Cookie" line through parsing into the jar, and Send
 * renders what the jar returns as one string, so a single comparison checks both the choice and
 * the order of cookies. Reading the jar also renews the use of what it returns, so in the test of
 * the caps the order of calls decides which cookies survive.
 */
#include "platform/http/cookie.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(ParseSetCookie, ReadsAttributesAndRefusesBadNamesAndValues) {
  auto c = ParseSetCookie("sid=\"abc\"; Path=/sdk; Domain=.Example.com; Secure; HttpOnly; SameSite=Lax; Max-Age=60");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "sid");
  EXPECT_EQ(c->value, "abc");
  EXPECT_EQ(c->path, "/sdk");
  // The parser keeps the leading dot and the case; SetCookies normalises them.
  EXPECT_EQ(c->domain, ".Example.com");
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->http_only);
  EXPECT_EQ(c->same_site, "Lax");
  EXPECT_EQ(c->max_age, 60);

  // Here max_age 0 means that no usable "Max-Age" was read, and -1 means delete now.
  struct Case {
    std::string line;
    bool ok;
    int64_t max_age;
    bool has_expires;
  } cases[] = {
      {"a=1; Max-Age=0", true, -1, false},
      {"a=1; Max-Age=-5", true, -1, false},
      {"a=1; Max-Age=05", true, 0, false},  // a leading zero is ignored
      {"a=1; Max-Age=x", true, 0, false},
      {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", true, 0, true},
      {"a=1; Expires=Wed, 21-Oct-2015 07:28:00 GMT", true, 0, true},
      {"a=1; Expires=soon", true, 0, false},
      {"a=", true, 0, false},
      {"noequals", false, 0, false},
      {"=1", false, 0, false},
      {"bad name=1", false, 0, false},
      {"a=x\\y", false, 0, false},
      {"a=\"x", false, 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    auto got = ParseSetCookie(tc.line);
    ASSERT_EQ(got.has_value(), tc.ok);
    if (!got) continue;
    EXPECT_EQ(got->max_age, tc.max_age);
    EXPECT_EQ(got->expires.has_value(), tc.has_expires);
  }
  EXPECT_EQ(CookieHeader({Cookie{.name = "a", .value = "1"}, Cookie{.name = "b", .value = "x y"}}), "a=1; b=\"x y\"");
}

class Jar : public ::testing::Test {
 protected:
  // The lambda reads now_ afresh at each call, so advancing the member advances the jar's time.
  Jar() : jar_([this] { return now_; }) {}
  void Set(const std::string& url, const std::string& line) {
    auto c = ParseSetCookie(line);
    // ASSERT_TRUE leaves only Set, not the test that called it.
    ASSERT_TRUE(c) << line;
    auto u = gourl::Parse(url);
    ASSERT_TRUE(u);
    jar_.SetCookies(*u, {*c});
  }
  std::string Send(const std::string& url) {
    auto u = gourl::Parse(url);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(u);
    return CookieHeader(jar_.Cookies(*u));
  }
  Clock::time_point now_ = Clock::from_time_t(1700000000);
  CookieJar jar_;
};

TEST_F(Jar, DomainPathAndSecureDecideWhereACookieGoes) {
  // No "Path" here, so the cookie gets "/sdk", the directory of "/sdk/x".
  Set("http://www.example.com/sdk/x", "host=1");
  Set("http://www.example.com/", "dom=2; Domain=example.com");
  // The path need not cover the URL that set the cookie; it only limits where the cookie is sent.
  Set("http://www.example.com/", "deep=3; Path=/sdk/inner");
  Set("https://www.example.com/", "sec=4; Secure; Path=/");
  Set("http://www.example.com/", "other=5; Domain=elsewhere.com");
  // Refused, since an address accepts only itself as "Domain". The next one matches and is later
  // sent without the port, which plays no part.
  Set("http://127.0.0.1:8080/", "ipdom=6; Domain=127.0.0.2");
  Set("http://127.0.0.1:8080/", "ip=7; Domain=127.0.0.1");
  Set("ftp://www.example.com/", "ftp=8");
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://www.example.com/sdk/inner/more", "deep=3; host=1; dom=2"},
      {"https://www.example.com/sdk/inner", "deep=3; host=1; dom=2; sec=4"},
      {"http://www.example.com/sdk", "host=1; dom=2"},
      {"http://www.example.com/sdkx", "dom=2"},
      {"http://WWW.Example.COM:81/", "dom=2"},
      {"http://a.example.com/", "dom=2"},
      {"http://example.com/", "dom=2"},
      {"http://other.www.example.com/sdk", "dom=2"},
      {"http://elsewhere.com/", ""},
      {"http://127.0.0.1/", "ip=7"},
      {"http://127.0.0.2/", ""},
  };
  // The longest path leads: "/sdk/inner", then "/sdk", then "/". The clock stands still, so dom
  // and sec, both on "/", follow the order in which they were set.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    EXPECT_EQ(Send(tc.url), tc.want);
  }
}

TEST_F(Jar, ExpiryReplacementAndOrder) {
  Set("http://h/", "a=1; Max-Age=10");
  Set("http://h/", "b=1");
  // The fixture's clock starts in November 2023, so this date has passed.
  Set("http://h/", "c=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT");  // in the past: not kept
  now_ += std::chrono::seconds(1);
  Set("http://h/", "b=2");  // replaced in place: keeps its age
  EXPECT_EQ(Send("http://h/"), "a=1; b=2");
  // Eleven seconds after the start, a with its ten has expired; b has no expiry and stays.
  now_ += std::chrono::seconds(10);
  EXPECT_EQ(Send("http://h/"), "b=2");
  // Removal goes by domain, path and name; the value x plays no part.
  Set("http://h/", "b=x; Max-Age=0");
  EXPECT_EQ(Send("http://h/"), "");
}

// Each of the eight threads rewrites a name of its own, k0 to k7, so eight entries must remain
// however the calls interleave.
TEST_F(Jar, ConcurrentUseIsSafe) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        Set("http://h/", fmt::format("k{}={}", t, i));
        Send("http://h/");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(jar_.Cookies(*gourl::Parse("http://h/")).size(), 8u);
}

TEST_F(Jar, FloodsAreCappedPerDomainAndInAll) {
  // One cookie may take 4096 bytes of name and value, not more.
  Set("http://big/", "a=" + std::string(kMaxCookieBytes - 1, 'x'));
  // One byte of name and 4096 of value make 4097, so b is dropped and a, at exactly 4096, stays.
  Set("http://big/", "b=" + std::string(kMaxCookieBytes, 'x'));
  EXPECT_EQ(Send("http://big/"), "a=" + std::string(kMaxCookieBytes - 1, 'x'));

  // A server setting far more cookies than it should: the jar keeps the most recently used.
  Set("http://h/", "session=s");
  EXPECT_EQ(Send("http://h/"), "session=s");
  // With the session these make 50, exactly the cap, so nothing is evicted yet.
  for (int i = 0; i < 49; ++i) Set("http://h/", fmt::format("f{}=1", i));
  Send("http://h/");  // all 50 sent: the session is no staler than the rest
  // The sending above numbered the cookies oldest first, which left the session first in line to
  // go. Setting it again renews it, so f0 makes room for late.
  Set("http://h/", "session=s2");
  Set("http://h/", "late=1");  // one more than fits: the least recently used goes
  auto sent = jar_.Cookies(*gourl::Parse("http://h/"));
  ASSERT_EQ(sent.size(), kMaxCookiesPerDomain);
  auto has = [&](const std::string& name) {
    return std::any_of(sent.begin(), sent.end(), [&](const Cookie& c) { return c.name == name; });
  };
  EXPECT_TRUE(has("session"));
  EXPECT_TRUE(has("late"));

  // An expired cookie goes before a live one.
  Set("http://e/", "old=1; Max-Age=1");
  for (int i = 0; i < 49; ++i) Set("http://e/", fmt::format("k{}=1", i));
  now_ += std::chrono::seconds(2);
  Set("http://e/", "new=1");
  // Cookies drops expired entries itself, so had a live cookie been evicted in place of old, only
  // 49 would come back.
  EXPECT_EQ(jar_.Cookies(*gourl::Parse("http://e/")).size(), kMaxCookiesPerDomain);

  // Many domains: the whole jar stays within its cap, the most recent domain whole.
  for (std::size_t d = 0; d < kMaxCookies / kMaxCookiesPerDomain + 2; ++d)
    for (std::size_t i = 0; i < kMaxCookiesPerDomain; ++i) Set(fmt::format("http://d{}.test/", d), fmt::format("c{}=1", i));
  // 62 domains of 50 make 3100 cookies, on top of 101 from the steps above (50 for h, 50 for e,
  // one for big). The cap of 3000 pushes out the 201 least recently used: those 101, then all of
  // d0 and d1.
  std::size_t total = 0;
  for (std::size_t d = 0; d < kMaxCookies / kMaxCookiesPerDomain + 2; ++d)
    total += jar_.Cookies(*gourl::Parse(fmt::format("http://d{}.test/", d))).size();
  // The earlier hosts are counted too, so that the sum covers the whole jar; by now they add
  // nothing.
  for (const char* host : {"http://h/", "http://e/", "http://big/"}) total += jar_.Cookies(*gourl::Parse(host)).size();
  EXPECT_EQ(total, kMaxCookies);
  EXPECT_EQ(jar_.Cookies(*gourl::Parse(fmt::format("http://d{}.test/", kMaxCookies / kMaxCookiesPerDomain + 1))).size(),
            kMaxCookiesPerDomain);
}

}  // namespace
}  // namespace platform::http
