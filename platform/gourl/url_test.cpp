#include "platform/gourl/url.h"

#include <gtest/gtest.h>

// The expected URLs below name only the fields that are set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace platform::gourl {
namespace {

TEST(Parse, Fields) {
  struct Case {
    const char* raw;
    URL want;
  } cases[] = {
      {"https://user:pa%20ss@Example.com:8080/a/b?x=1&y#frag",
       {.scheme = "https",
        .user = Userinfo{"user", "pa ss", true},
        .host = "Example.com:8080",
        .path = "/a/b",
        .raw_query = "x=1&y",
        .fragment = "frag"}},
      {"HTTP://h/x", {.scheme = "http", .host = "h", .path = "/x"}},
      {"http://alice@h", {.scheme = "http", .user = Userinfo{"alice", "", false}, .host = "h"}},
      {"mailto:joe@example.com", {.scheme = "mailto", .opaque = "joe@example.com"}},
      {"x:y/z?q", {.scheme = "x", .opaque = "y/z", .raw_query = "q"}},
      {"/x:y", {.path = "/x:y"}},
      {"x/y:z", {.path = "x/y:z"}},
      {"//h/p", {.host = "h", .path = "/p"}},
      {"///x", {.path = "///x"}},
      {"file:///etc", {.scheme = "file", .path = "/etc"}},
      {"file:/etc", {.scheme = "file", .path = "/etc", .omit_host = true}},
      {"http://h/a%2Fb", {.scheme = "http", .host = "h", .path = "/a/b", .raw_path = "/a%2Fb"}},
      {"http://h/snap%2Elist",
       {.scheme = "http", .host = "h", .path = "/snap.list", .raw_path = "/snap%2Elist"}},
      {"http://h/a b", {.scheme = "http", .host = "h", .path = "/a b", .raw_path = "/a b"}},
      {"http://[fe80::1%25en0]:8080/",
       {.scheme = "http", .host = "[fe80::1%en0]:8080", .path = "/"}},
      {"http://h:/", {.scheme = "http", .host = "h:", .path = "/"}},
      {"http://h/p?", {.scheme = "http", .host = "h", .path = "/p", .force_query = true}},
      {"http://h/#a%20b", {.scheme = "http", .host = "h", .path = "/", .fragment = "a b"}},
      {"http://h/#a%2Fb",
       {.scheme = "http", .host = "h", .path = "/", .fragment = "a/b", .raw_fragment = "a%2Fb"}},
      {"*", {.path = "*"}},
      {"", {}},
      {"1a/b", {.path = "1a/b"}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(Parse, ErrorsNameTheTextAndTheCause) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"x", ""},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://h/%zz#f", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.raw);
    if (*c.want == '\0') {
      EXPECT_TRUE(got) << c.raw;
      continue;
    }
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().Message(), c.want);
    const auto* e = errors::As<Error>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Op(), "parse");
    EXPECT_TRUE(errors::Is(got.error(), e->Cause()));
  }
}

// A text that fails to parse is shown with the password of its user information masked, as a
// parsed URL is redacted; the rest of the message is what it would be without a password.
TEST(Parse, ErrorsMaskThePasswordOfTheText) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"https://user:secret@host:badport/",
       R"(parse "https://user:xxxxx@host:badport/": invalid port ":badport" after host)"},
      {"https://user:se%zzcret@host/", R"(parse "https://user:xxxxx@host/": net/url: invalid userinfo)"},
      {"https://user:secret%4@host/", R"(parse "https://user:xxxxx@host/": net/url: invalid userinfo)"},
      {"https://us%zzer:secret@host/", R"(parse "https://us%zzer:xxxxx@host/": invalid URL escape "%zz")"},
      {"https://user:se cret@host/", R"(parse "https://user:xxxxx@host/": net/url: invalid userinfo)"},
      {"https://user:se\ncret@host/",
       R"(parse "https://user:xxxxx@host/": net/url: invalid control character in URL)"},
      {"https://user:secret@ho\x7fst/",
       R"(parse "https://user:xxxxx@ho\x7fst/": net/url: invalid control character in URL)"},
      {"https://user:secret@[::1/", R"(parse "https://user:xxxxx@[::1/": missing ']' in host)"},
      {"https://user:secret@[::1]x/", R"(parse "https://user:xxxxx@[::1]x/": invalid port "x" after host)"},
      {"https://user:sec@ret@host:bad/", R"(parse "https://user:xxxxx@host:bad/": invalid port ":bad" after host)"},
      {"https://user:secret@a b/", R"(parse "https://user:xxxxx@a b/": invalid character " " in host name)"},
      {"//user:secret@host:bad/", R"(parse "//user:xxxxx@host:bad/": invalid port ":bad" after host)"},
      {"://user:secret@host", R"(parse "://user:xxxxx@host": missing protocol scheme)"},
      {"https://user:secret@host/#%zz", R"(parse "https://user:xxxxx@host/#%zz": invalid URL escape "%zz")"},
      {"https://user:secret@host/%zz?x#y", R"(parse "https://user:xxxxx@host/%zz?x": invalid URL escape "%zz")"},
      {"https://user:@host:bad/", R"(parse "https://user:xxxxx@host:bad/": invalid port ":bad" after host)"},
      {"https://user@host:bad/", R"(parse "https://user@host:bad/": invalid port ":bad" after host)"},
      {"https://host:bad/a:secret@b", R"(parse "https://host:bad/a:secret@b": invalid port ":bad" after host)"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.raw);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().Message(), c.want);
    // The error keeps the text as it was given for callers that need it.
    EXPECT_EQ(errors::As<Error>(got.error())->URL().find("user:secret@") != std::string::npos,
              std::string_view(c.raw).find("user:secret@") != std::string_view::npos)
        << c.raw;
  }
}

}  // namespace
TEST(Redacted, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@host:8443/a/b?x=1", "https://user:xxxxx@host:8443/a/b?x=1"},
      {"http://user:p@ss@host/x", "http://user:xxxxx@host/x"},
      {"http://:secret@host", "http://:xxxxx@host"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://host/a@b:c", "http://host/a@b:c"},
      {"http://host/x?u=a:b@c", "http://host/x?u=a:b@c"},
      {"/var/bundles/a.tar", "/var/bundles/a.tar"},
      {"//user:secret@host", "//user:xxxxx@host"},
      {"user:secret@host", "user:secret@host"},
      {"http://user:secret@", "http://user:xxxxx@"},
      {"http://a:b:c@h#x@y", "http://a:xxxxx@h#x@y"},
      {"//", "//"},
      {"@", "@"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redacted(in), want) << in;
}

// Both maskers of URL passwords find them here; each starts the authority where its callers
// expect it.
TEST(FindPassword, SpansOfUserAndPassword) {
  struct Case {
    std::string raw;
    size_t authority;
    std::optional<std::string> user, password;
  } cases[] = {
      {"https://u:p@h/x", 8, "u:p", "p"},
      {"u:p@host:6443", 0, "u:p", "p"},
      {"https://a:b:c@d@h?x@y", 8, "a:b:c@d", "b:c@d"},
      {"https://:p@h", 8, ":p", "p"},
      {"https://u@h", 8, std::nullopt, std::nullopt},
      {"https://h/a:b@c", 8, std::nullopt, std::nullopt},
      {"x", 5, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto span = FindPassword(c.raw, c.authority);
    ASSERT_EQ(span.has_value(), c.user.has_value()) << c.raw;
    if (!span) continue;
    EXPECT_EQ(c.raw.substr(span->user, span->end - span->user), *c.user) << c.raw;
    EXPECT_EQ(c.raw.substr(span->password, span->end - span->password), *c.password) << c.raw;
  }
}

}  // namespace platform::gourl

namespace platform::gourl {
namespace {

TEST(PathEscape, OneSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"vm-42", "vm-42"},
      {"group-d1", "group-d1"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"../x", "..%2Fx"},
      {"-_.~$&+:=@", "-_.~$&+:=@"},
      {";,% !", "%3B%2C%25%20%21"},
      {"\xff\x01", "%FF%01"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathEscape(in), want) << in;
}

TEST(EscapedPath, RawPathOrTheEscapedPath) {
  auto u = Parse("http://h/a%2Fb/c%20d?q");
  ASSERT_TRUE(u);
  EXPECT_EQ(EscapedPath(*u), "/a%2Fb/c%20d");
  URL plain;
  plain.path = "/sdk/x?y;z";
  EXPECT_EQ(EscapedPath(plain), "/sdk/x%3Fy;z");
}

TEST(QueryEscape, FormEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"vm-42", "vm-42"},
      {"a b/c", "a+b%2Fc"},
      {"-_.~", "-_.~"},
      {"?&=+%:@$,;!*'()", "%3F%26%3D%2B%25%3A%40%24%2C%3B%21%2A%27%28%29"},
      {"\xff\x01", "%FF%01"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
}

}  // namespace
TEST(QueryValue, FirstValueOfTheParsedQuery) {
  struct Case {
    std::string query, key, want;
  } cases[] = {
      {"PORT=8080", "PORT", "8080"},
      {"a=1&PORT=8080&PORT=9090", "PORT", "8080"},
      {"PORT", "PORT", ""},
      {"port=8080", "PORT", ""},
      {"P%4FRT=80%38%30", "PORT", "8080"},
      {"k=a+b%2Bc", "k", "a b+c"},
      {"k=1;x=2&k=3", "k", "3"},
      {"k=%zz&k=ok", "k", "ok"},
      {"&&k=&k=2", "k", ""},
      {"", "k", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.query, c.key), c.want) << c.query;
}

}  // namespace platform::gourl
