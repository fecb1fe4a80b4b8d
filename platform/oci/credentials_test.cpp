/*
 * Checks how credentials are found in inline entries, configuration directories and helper
 * programs, and how authentication challenges are parsed. The keychain tests parse a small
 * configuration and compare what Resolve returns, including the wording of errors and the absence
 * of secrets in them. Helper tests run real shell scripts through a changed PATH, and the
 * directory test changes HOME and DOCKER_CONFIG, so both depend on process-wide state.
 */
#include "platform/oci/credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/oci/auth.h"
#include "platform/oci/testutil.h"
#include "platform/testing/testing.h"

namespace platform::oci {
namespace {

using EnvGuard = ::platform::testing::ScopedEnv;

using testing::TempDir;

// "user:pa:ss" and "hub:hubpass" in base64.
constexpr std::string_view kConfig = R"({
  "auths": {
    "https://index.docker.io/v1/": {"auth": "aHViOmh1YnBhc3M="},
    "reg.example:5000": {"auth": "dXNlcjpwYTpzcw=="},
    "https://url.example/v1/": {"username": "u2", "password": "p2"},
    "token.example": {"identitytoken": "refresh-me"},
    "bad.example": {"auth": "bm9jb2xvbg=="}
  }
})";

TEST(Keychain, ResolvesInlineAuths) {
  auto kc = Keychain::Parse(kConfig);
  ASSERT_TRUE(kc) << kc.error().Message();
  struct Case {
    std::string registry, user, password, identity;
  } cases[] = {
      {"docker.io", "hub", "hubpass", ""},
      {"index.docker.io", "hub", "hubpass", ""},
      {"reg.example:5000", "user", "pa:ss", ""},  // only the first colon separates
      {"url.example", "u2", "p2", ""},
      {"token.example", "", "", "refresh-me"},
      {"reg.example", "", "", ""},  // another port is another registry
      {"unknown.example", "", "", ""},
  };
  // The hub names are turned into the hub's URL and match a key exactly. "url.example" matches no
  // key and is found only by reducing the stored URL to its host.
  for (const auto& c : cases) {
    auto cred = kc->Resolve(c.registry);
    ASSERT_TRUE(cred) << c.registry << ": " << cred.error().Message();
    EXPECT_EQ(cred->username, c.user) << c.registry;
    EXPECT_EQ(cred->password, c.password) << c.registry;
    EXPECT_EQ(cred->identity_token, c.identity) << c.registry;
  }
  // Parse accepted this entry above; a bad auth value fails only the lookup of its own registry
  // and leaves the others usable.
  auto bad = kc->Resolve("bad.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(invalid auth entry for "bad.example" in configuration)");
}

TEST(Keychain, ParseErrorsDoNotQuoteTheFile) {
  // The stray x directly after the value breaks the syntax where a parser message quoting nearby
  // input would show the secret.
  auto kc = Keychain::Parse(R"({"auths": {"r": {"auth": "c2VjcmV0" x}}})");
  ASSERT_FALSE(kc);
  EXPECT_EQ(kc.error().Message().find("c2VjcmV0"), std::string::npos) << kc.error().Message();
}


TEST(Keychain, LoadLooksInExplicitDirThenDockerConfigThenHome) {
  EnvGuard home("HOME"), docker_config("DOCKER_CONFIG");
  TempDir explicit_dir, env_dir, home_dir;
  // Doubled braces are literal ones to fmt::format, so only the braces in the username value are
  // replaced. Each file gets a different user, which tells the test which file was read.
  auto config_for = [](const char* user) {
    return fmt::format(R"({{"auths": {{"r.example": {{"username": "{}", "password": "p"}}}}}})",
                       user);
  };
  explicit_dir.Write("config.json", config_for("explicit"));
  env_dir.Write("config.json", config_for("env"));
  home_dir.Write(".docker/config.json", config_for("home"));
  // All three files exist at the same time, so the answers below show precedence and not merely
  // which file is present.
  setenv("HOME", home_dir.path().c_str(), 1);
  setenv("DOCKER_CONFIG", env_dir.path().c_str(), 1);

  auto user_of = [](const std::optional<std::string>& dir) {
    auto kc = Keychain::Load(dir);
    EXPECT_TRUE(kc);
    // EXPECT_TRUE does not stop the test, so a failed load must not be dereferenced here.
    return kc ? kc->Resolve("r.example")->username : "";
  };
  EXPECT_EQ(user_of(explicit_dir.path()), "explicit");
  EXPECT_EQ(user_of(std::nullopt), "env");
  unsetenv("DOCKER_CONFIG");
  EXPECT_EQ(user_of(std::nullopt), "home");
  // No file at all: nothing configured, not an error.
  TempDir empty;
  // HOME still points to a directory with a valid file. The empty answer thus also shows that Load
  // settles on one directory and does not move on when the file is missing there.
  EXPECT_EQ(user_of(empty.path()), "");
  // A broken file is an error naming the file.
  empty.Write("config.json", "{");
  auto broken = Keychain::Load(empty.path());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find(empty.path() + "/config.json"), std::string::npos);
}

// Credential helpers are programs on PATH; these are shell scripts in a temporary directory.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into old_path_ before setenv, which may invalidate the pointer that
    // getenv returned.
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    // The scripts' directory goes in front so that they are found first; the old entries stay
    // because the scripts themselves need programs such as cat.
    setenv("PATH", (bin_.path() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  void Helper(const std::string& name, const std::string& body) {
    // The prefix has to match the one RunCredentialHelper puts before the name, and the mode must
    // allow execution.
    bin_.Write("docker-credential-" + name, "#!/bin/sh\n" + body, 0755);
  }

  TempDir bin_, work_;
  std::string old_path_;
};

TEST_F(HelperTest, HelpersAnswerForTheirRegistries) {
  // Records its arguments and input, answers per server.
  Helper("rec", "echo \"$@\" > " + work_.path() +
                    "/args\n"
                    "server=$(cat)\n"
                    "echo \"$server\" > " +
                    work_.path() +
                    "/server\n"
                    "case \"$server\" in\n"
                    "  reg.example:5000) echo "
                    "'{\"ServerURL\":\"x\",\"Username\":\"alice\",\"Secret\":\"s3\"}' ;;\n"
                    "  https://index.docker.io/v1/) echo "
                    "'{\"Username\":\"<token>\",\"Secret\":\"idtok\"}' ;;\n"
                    "  *) echo 'credentials not found in native keychain'; exit 1 ;;\n"
                    "esac\n");
  // Writes only to standard error, which makes the error message fall back to that stream.
  Helper("broken", "echo 'keyring locked' >&2; exit 3\n");
  // Exits with status 0, so the failure comes from parsing the output and not from the exit
  // status.
  Helper("garbage", "echo 'not json s3cr3t'\n");
  // "rec" is the default store and answers for every registry without an entry in credHelpers; the
  // helpers listed there are asked instead of it.
  auto kc = Keychain::Parse(R"({
    "credsStore": "rec",
    "credHelpers": {"broken.example": "broken", "garbage.example": "garbage",
                    "slash.example": "../x"},
    "auths": {"inline.example": {"username": "inline", "password": "pw"}}
  })");
  ASSERT_TRUE(kc);

  auto c = kc->Resolve("reg.example:5000");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->username, "alice");
  EXPECT_EQ(c->password, "s3");
  // Each run of the script overwrites these files, so they are read before the next Resolve.
  std::ifstream args(work_.path() + "/args"), server(work_.path() + "/server");
  std::string a, s;
  std::getline(args, a);
  std::getline(server, s);
  EXPECT_EQ(a, "get");
  EXPECT_EQ(s, "reg.example:5000");

  // The script knows the hub only by its URL, so an answer proves that the server key was sent and
  // not "docker.io".
  auto hub = kc->Resolve("docker.io");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->identity_token, "idtok");
  EXPECT_TRUE(hub->username.empty());

  // The store has nothing: the inline entry still counts; nothing anywhere is anonymous.
  EXPECT_EQ(kc->Resolve("inline.example")->username, "inline");
  // Here the script prints its "credentials not found" text and exits with 1, which counts as an
  // empty answer and not as a failure.
  EXPECT_TRUE(kc->Resolve("none.example")->Anonymous());

  auto broken = kc->Resolve("broken.example");
  ASSERT_FALSE(broken);
  EXPECT_EQ(
      broken.error().Message(),
      R"(credential helper "docker-credential-broken" failed with exit status 3: keyring locked)");
  auto garbage = kc->Resolve("garbage.example");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message().find("s3cr3t"), std::string::npos);
  // The slash in "../x" is refused before a program is started.
  EXPECT_FALSE(kc->Resolve("slash.example"));

  // A configured store whose program cannot be run is an error; it is not treated as a store
  // without credentials.
  Keychain missing = *Keychain::Parse(R"({"credsStore": "absent"})");
  auto gone = missing.Resolve("reg.example");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Message().find("docker-credential-absent"), std::string::npos);
}

TEST(ParseChallenges, SchemesAndParameters) {
  // The comma in "pull,push" stands inside quotes and belongs to the value, so this is one
  // challenge with three parameters.
  auto cs = ParseChallenges(
      R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull,push")");
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].scheme, "bearer");
  EXPECT_EQ(cs[0].params.at("realm"), "https://auth.example/token");
  EXPECT_EQ(cs[0].params.at("service"), "registry.example");
  EXPECT_EQ(cs[0].params.at("scope"), "repository:a/b:pull,push");

  // Outside quotes a comma separates parameters as well as challenges: charset continues the Basic
  // challenge, while "Bearer Realm=x" opens a new one. Backslash escapes are removed from the
  // value, and names are lowered but values keep their case, as "UTF-8" shows.
  cs = ParseChallenges(R"(Basic realm="a \"quoted\" realm", charset=UTF-8, Bearer Realm=x)");
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].scheme, "basic");
  EXPECT_EQ(cs[0].params.at("realm"), R"(a "quoted" realm)");
  EXPECT_EQ(cs[0].params.at("charset"), "UTF-8");
  EXPECT_EQ(cs[1].scheme, "bearer");
  EXPECT_EQ(cs[1].params.at("realm"), "x");

  EXPECT_TRUE(ParseChallenges("").empty());
  EXPECT_EQ(BasicAuthorization("user", "pa:ss"), "Basic dXNlcjpwYTpzcw==");
}

}  // namespace
}  // namespace platform::oci
