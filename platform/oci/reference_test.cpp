#include "platform/oci/reference.h"

#include <gtest/gtest.h>

namespace platform::oci {
namespace {

const std::string kHex(64, 'a');

TEST(ParseReference, NormalisesValidReferences) {
  struct Case {
    std::string in;
    std::string domain, path, tag, digest, registry_host;
  } cases[] = {
      {"ubuntu", "docker.io", "library/ubuntu", "latest", "", "registry-1.docker.io"},
      {"ubuntu:24.04", "docker.io", "library/ubuntu", "24.04", "", "registry-1.docker.io"},
      {"docker.io/ubuntu", "docker.io", "library/ubuntu", "latest", "", "registry-1.docker.io"},
      {"index.docker.io/library/ubuntu", "docker.io", "library/ubuntu", "latest", "",
       "registry-1.docker.io"},
      {"user/app", "docker.io", "user/app", "latest", "", "registry-1.docker.io"},
      {"ghcr.io/org/team/app:v1.2.3", "ghcr.io", "org/team/app", "v1.2.3", "", "ghcr.io"},
      {"localhost/app", "localhost", "app", "latest", "", "localhost"},
      {"localhost:5000/a/b:x", "localhost:5000", "a/b", "x", "", "localhost:5000"},
      {"127.0.0.1:5000/k8s/dist:v1.33.1_build.1", "127.0.0.1:5000", "k8s/dist", "v1.33.1_build.1",
       "", "127.0.0.1:5000"},
      {"[::1]:5000/app", "[::1]:5000", "app", "latest", "", "[::1]:5000"},
      {"Registry.Example:443/app", "Registry.Example:443", "app", "latest", "",
       "Registry.Example:443"},
      {"reg.example/a_b/c__d/e-f/g--h/i.j", "reg.example", "a_b/c__d/e-f/g--h/i.j", "latest", "",
       "reg.example"},
      {"reg.example/app@sha256:" + kHex, "reg.example", "app", "", "sha256:" + kHex, "reg.example"},
      {"reg.example/app:v1@sha256:" + kHex, "reg.example", "app", "v1", "sha256:" + kHex,
       "reg.example"},
      {"localhost:5000", "docker.io", "library/localhost", "5000", "", "registry-1.docker.io"},
  };
  for (const auto& c : cases) {
    auto r = ParseReference(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->domain, c.domain) << c.in;
    EXPECT_EQ(r->path, c.path) << c.in;
    EXPECT_EQ(r->tag, c.tag) << c.in;
    EXPECT_EQ(r->digest, c.digest) << c.in;
    EXPECT_EQ(r->RegistryHost(), c.registry_host) << c.in;
    // The printed form parses back to the same reference.
    auto again = ParseReference(r->String());
    ASSERT_TRUE(again) << r->String();
    EXPECT_EQ(*again, *r);
  }
}

TEST(ParseReference, ObjectPrefersDigest) {
  auto r = ParseReference("reg.example/app:v1@sha256:" + kHex);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Object(), "sha256:" + kHex);
  EXPECT_EQ(ParseReference("reg.example/app")->Object(), "latest");
  EXPECT_EQ(r->String(), "reg.example/app:v1@sha256:" + kHex);
}

TEST(ParseReference, RejectsInvalidWithClearErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"",
       R"(parsing reference "": invalid reference format: repository name must have at least one component)"},
      {"Ubuntu",
       R"(parsing reference "Ubuntu": invalid reference format: repository name must be lowercase)"},
      {"reg.example/App",
       R"(parsing reference "reg.example/App": invalid reference format: repository name must be lowercase)"},
      {"reg.example/app:", R"(parsing reference "reg.example/app:": invalid reference format)"},
      {"reg.example/app:-x", R"(parsing reference "reg.example/app:-x": invalid reference format)"},
      {"reg.example/app:" + std::string(129, 'a'), ""},
      {"reg.example//app", R"(parsing reference "reg.example//app": invalid reference format)"},
      {"reg.example/app/", R"(parsing reference "reg.example/app/": invalid reference format)"},
      {"reg.example/-app", R"(parsing reference "reg.example/-app": invalid reference format)"},
      {"reg.example/a...b", R"(parsing reference "reg.example/a...b": invalid reference format)"},
      {"reg.example/a___b", R"(parsing reference "reg.example/a___b": invalid reference format)"},
      {"-reg.example/app", R"(parsing reference "-reg.example/app": invalid reference format)"},
      {"reg.example:port/app",
       R"(parsing reference "reg.example:port/app": invalid reference format)"},
      {"reg.example/app@sha256:abc",
       R"(parsing reference "reg.example/app@sha256:abc": invalid reference format: invalid digest "sha256:abc": invalid checksum digest length)"},
      {"reg.example/app@md5:" + std::string(32, 'a'), ""},
      {"reg.example/app@sha256:" + std::string(64, 'A'), ""},
      {kHex, "parsing reference \"" + kHex +
                 "\": invalid reference format: cannot specify 64-byte hexadecimal strings as "
                 "repository name"},
      {"reg.example/" + std::string(250, 'a'), ""},
      {"app name", R"(parsing reference "app name": invalid reference format)"},
      // A URL in place of a reference: its password is not repeated.
      {"https://user:s3cr3t@reg.example/app",
       R"(parsing reference "https://user:xxxxx@reg.example/app": invalid reference format)"},
      {"https://user:s3@cr3t@reg.example/app",
       R"(parsing reference "https://user:xxxxx@reg.example/app": invalid reference format)"},
  };
  for (const auto& c : cases) {
    auto r = ParseReference(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidReference)) << c.in;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(), c.want) << c.in;
    }
  }
}

TEST(IsLoopbackHost, RecognisesLoopbackOnly) {
  for (auto h : {"localhost", "localhost:5000", "127.0.0.1", "127.0.0.1:80", "127.1.2.3:5000",
                 "[::1]:5000", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (auto h : {"example.com", "10.0.0.1:5000", "127.0.0.1.example.com", "localhost.example",
                 "[::2]:5000", "1127.0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace platform::oci
