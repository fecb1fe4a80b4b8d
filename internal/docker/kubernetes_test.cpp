// The Kubernetes layer built from a small distribution image in a registry on 127.0.0.1, and the
// version lookup against that registry (annotation, fallback, unknown; slow and password-protected
// registries). Set OZV_UPDATE_GOLDEN=1 to rewrite testdata/*.dump from the current graphs.

#include "platform/gocompat/base64.h"
#include "internal/docker/kubernetes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "internal/docker/solve.h"
#include "internal/docker/testing/stubimage.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/testing/log.h"
#include "platform/testing/loopback.h"
#include "platform/testing/testing.h"

namespace internal::docker {
namespace {

namespace fs = std::filesystem;
namespace llb = platform::buildengine::llb;
namespace oci = platform::oci;
using ::testing::HasSubstr;
using ::testing::Not;
using oci::testing::TempDir;
using platform::testing::CapturedLog;
using platform::testing::ScopedEnv;
using testing::File;
using testing::ScopedCwd;
using testing::StubEngine;
using testing::Symlink;

constexpr char kConfig[] = R"({"kubernetes_version":"v1.33.1+build.1","containerd_version":"1.7.27"})";
constexpr char kVersion[] = "v1.33.1+build.1";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

/// The dump of a graph whose image is in a test registry: the registry's address and the digests
/// that depend on it replaced by fixed names, in order of appearance.
std::string PortableDump(const std::string& dump, const std::string& registry) {
  std::string out = Replace(dump, registry, "REGISTRY");
  std::regex digest("sha256:[0-9a-f]{64}");
  std::map<std::string, std::string> names;
  std::string result;
  auto begin = std::sregex_iterator(out.begin(), out.end(), digest);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    auto [n, fresh] = names.emplace(it->str(), "sha256:digest-" + std::to_string(names.size() + 1));
    result += out.substr(last, static_cast<size_t>(it->position()) - last) + n->second;
    last = static_cast<size_t>(it->position() + it->length());
  }
  return result + out.substr(last);
}

void ExpectGolden(const std::string& got, const std::string& file) {
  fs::path golden = fs::path(OZV_TEST_SRCDIR) / "testdata" / file;
  if (std::getenv("OZV_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << got;
  EXPECT_EQ(got, testing::ReadHostFile(golden.string())) << file << " changed; OZV_UPDATE_GOLDEN=1 rewrites it";
}

std::shared_ptr<pkg::types::FeatureFlags> Flags(bool prefer_local) {
  auto f = std::make_shared<pkg::types::FeatureFlags>();
  f->Flags = std::map<pkg::types::FeatureFlagID, bool>{{pkg::types::FFResolveModePreferLocal, prefer_local}};
  return f;
}

/// No scratch name of the metadata copy is left in the working directory.
void ExpectNoScratch() {
  EXPECT_FALSE(fs::exists(fs::symlink_status("tmp-dir-metadata")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("tmp-local-state-metadata.tar")));
}

TEST(KubernetesGraphTest, CopyGraphMatchesItsPinnedDump) {
  auto def = copyToLocalState("tmp-dir-metadata", "metadata", llb::Image("registry.invalid/stub/k8s:golden"))
                 .Marshal(hostMarshalOpts());
  ASSERT_TRUE(def) << def.error().Message();
  ExpectGolden(def->Dump() + "\n", "copy_metadata.dump");
}

class KubernetesLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::Missing().empty()) return;
    auto env = StubEngine::Start();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = env->release();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!testing::Missing().empty()) GTEST_SKIP() << testing::Missing();
    ASSERT_NE(env_, nullptr);
    cwd_ = std::make_unique<ScopedCwd>(work_.path());
    fs::create_directory("cache");
  }
  static std::string Push(const std::string& name, const std::vector<testing::LayerEntry>& root) {
    auto ref = env_->Push(name, {root}, {{kKubernetesVersionAnnotation, kVersion}}, "v1.33.1_build.1-qkr.1");
    EXPECT_TRUE(ref) << ref.error().Message();
    return ref ? *ref : "";
  }
  static platform::errors::Result<KubernetesImage> Bake(const std::string& ref, bool prefer_local = false) {
    ::testing::internal::CaptureStderr();
    auto r = BakeKubernetesImage(env_->Ctx(), ref, Flags(prefer_local));
    ::testing::internal::GetCapturedStderr();
    return r;
  }

  static StubEngine* env_;
  TempDir work_;
  std::unique_ptr<ScopedCwd> cwd_;
};
StubEngine* KubernetesLayerTest::env_ = nullptr;

TEST_F(KubernetesLayerTest, MetadataGoesToTheCacheAndTheLayerLacksIt) {
  std::string ref = Push("k8s", testing::DistributionRoot(kConfig));
  // A left-over scratch directory of an interrupted bake is removed first.
  fs::create_directories("tmp-dir-metadata/tmp-dir-metadata/metadata/old");
  std::ofstream("tmp-dir-metadata/stale") << "stale";

  CapturedLog log;
  auto k8s = Bake(ref);
  ASSERT_TRUE(k8s) << k8s.error().Message();
  EXPECT_EQ(k8s->config, (std::map<std::string, std::string>{{"kubernetes_version", kVersion},
                                                              {"containerd_version", "1.7.27"}}));
  EXPECT_EQ(testing::ReadHostFile("cache/metadata/kubernetes_config.json"), kConfig);
  EXPECT_EQ(testing::ReadHostFile("cache/metadata/release/components.txt"), "kubelet\nkubeadm\nkubectl\n");
  EXPECT_FALSE(fs::exists("cache/metadata/old"));
  ExpectNoScratch();
  EXPECT_THAT(log.str(), Not(HasSubstr("WARN")));

  auto def = k8s->layer.Marshal(hostMarshalOpts());
  ASSERT_TRUE(def);
  ExpectGolden(PortableDump(def->Dump(), env_->RegistryHost()) + "\n", "kubernetes_layer.dump");
  auto tree = env_->Solve(k8s->layer);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_TRUE(tree->contains("usr/bin/kubelet"));
  for (const auto& [path, entry] : *tree) EXPECT_FALSE(path.starts_with("metadata")) << path;
}

// A bake killed after the copy leaves cache/metadata behind; the next bake replaces it with the
// distribution's own, whatever was left there, and never reaches through a link left in its place.
TEST_F(KubernetesLayerTest, ALeftOverCacheOfAKilledBakeIsReplaced) {
  std::string ref = Push("k8s", testing::DistributionRoot(kConfig));
  struct Case {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"a folder of an earlier copy",
       [] {
         fs::create_directories("cache/metadata/release");
         std::ofstream("cache/metadata/mine") << "mine";
         std::ofstream("cache/metadata/kubernetes_config.json") << "{\"kubernetes_version\":\"old\"}";
       }},
      {"a file", [] { std::ofstream("cache/metadata") << "mine"; }},
      {"a link to a folder elsewhere",
       [] {
         fs::create_directories("elsewhere");
         std::ofstream("elsewhere/mine") << "mine";
         fs::create_directory_symlink(fs::absolute("elsewhere"), "cache/metadata");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("cache/metadata");
    c.leave();
    auto k8s = Bake(ref);
    ASSERT_TRUE(k8s) << k8s.error().Message();
    EXPECT_EQ(k8s->config.at("kubernetes_version"), kVersion);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status("cache/metadata")));
    EXPECT_EQ(testing::ReadHostFile("cache/metadata/kubernetes_config.json"), kConfig);
    EXPECT_FALSE(fs::exists("cache/metadata/mine"));
    ExpectNoScratch();
  }
  EXPECT_EQ(testing::ReadHostFile("elsewhere/mine"), "mine");
}

// Where the copy cannot be put (the cache folder is missing), the bake fails naming the step.
TEST_F(KubernetesLayerTest, ACopyThatCannotBeMovedFails) {
  std::string ref = Push("k8s", testing::DistributionRoot(kConfig));
  fs::remove("cache");
  auto k8s = Bake(ref);
  ASSERT_FALSE(k8s);
  EXPECT_THAT(k8s.error().Message(),
              HasSubstr("error creating raw kubernetes state from kubernetes distribution: error copying metadata from "
                        "Kubernetes Distribution state: error moving metadata to cache/metadata: "));
  ExpectNoScratch();
}

TEST_F(KubernetesLayerTest, BadConfigurationsAndMetadataFail) {
  struct Case {
    const char* name;
    std::vector<testing::LayerEntry> root;
    std::string want;
  } cases[] = {
      {"number value", testing::DistributionRoot(R"({"a":1})"),
       "error unmarshaling kubernetes_config.json in map: "},
      {"object value", testing::DistributionRoot(R"({"a":{"b":"c"}})"),
       "error unmarshaling kubernetes_config.json in map: "},
      {"a list", testing::DistributionRoot(R"(["a"])"),
       "error unmarshaling kubernetes_config.json in map: "},
      {"not JSON", testing::DistributionRoot("{"),
       "error unmarshaling kubernetes_config.json in map: "},
      {"no config file",
       {testing::Dir("metadata", 0755), File("metadata/other", "x")},
       "error parsing kubernetes config: "},
      // Another image under the tag: the engine's text first, then what it means.
      {"no metadata",
       {File("usr/bin/kubelet", "x")},
       "copy /metadata: No such file or directory: the image {ref} holds no /metadata, so it is "
       "not a Kubernetes "
       "distribution image"},
      // The guarded extraction refuses links anywhere in the copied tree.
      {"a link in metadata",
       [] {
         auto r = testing::DistributionRoot(kConfig);
         r.push_back(Symlink("metadata/escape", "/etc/shadow"));
         return r;
       }(),
       "error untaring local state tar file: "},
  };
  int i = 0;
  for (auto& c : cases) {
    fs::remove_all("cache/metadata");
    std::string ref = Push("bad" + std::to_string(i++), c.root);
    auto k8s = Bake(ref);
    ASSERT_FALSE(k8s) << c.name;
    std::string want = c.want;
    if (auto at = want.find("{ref}"); at != std::string::npos) want.replace(at, 5, ref);
    EXPECT_THAT(k8s.error().Message(), HasSubstr(want)) << c.name;
    ExpectNoScratch();
  }
}

// The configuration comes from the distribution image: a file that is too large, holds too
// many values, or is no regular file fails at once, as the other metadata files do.
TEST(ReadKubernetesConfigTest, OnlyASmallRegularFileIsRead) {
  TempDir dir;
  const std::string good = dir.Write("good.json", kConfig);
  const std::string fifo = dir.path() + "/fifo.json", zero = dir.path() + "/zero.json", huge = dir.path() + "/huge.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", zero);
  std::ofstream(huge) << "{}";
  fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);  // sparse: nothing is written
  std::string tiny = "[";
  for (int i = 0; i < (4 << 20); ++i) tiny += "0,";
  tiny.back() = ']';
  const std::string many = dir.Write("many.json", tiny);
  struct Case {
    std::string path, want;
  } cases[] = {
      {fifo, "error parsing kubernetes config: open " + fifo + ": not a regular file"},
      {zero, "error parsing kubernetes config: open " + zero + ": too many levels of symbolic links"},
      {huge, "error parsing kubernetes config: read " + huge + ": file too large (more than 67108864 bytes)"},
      {dir.path(), "error parsing kubernetes config: read " + dir.path() + ": is a directory"},
      {dir.path() + "/none.json",
       "error parsing kubernetes config: open " + dir.path() + "/none.json: no such file or directory"},
      {many, "error unmarshaling kubernetes_config.json in map: json: document decodes to more than 134217728 bytes"},
  };
  for (const auto& c : cases) {
    auto got = ReadKubernetesConfig(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto config = ReadKubernetesConfig(good);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->at("kubernetes_version"), kVersion);
}

TEST_F(KubernetesLayerTest, StaleScratchFilesAreRemovedFirst) {
  std::string ref = Push("k8s", testing::DistributionRoot(kConfig));
  std::ofstream("tmp-dir-metadata") << "a file where the scratch directory goes";
  std::ofstream("tmp-local-state-metadata.tar") << "an old archive";
  auto k8s = Bake(ref);
  ASSERT_TRUE(k8s) << k8s.error().Message();
  ExpectNoScratch();

  // Links left under the scratch names are removed, never followed.
  TempDir host;
  std::string keep = host.Write("dir/keep", "keep"), file = host.Write("file", "host file");
  fs::create_directory_symlink(host.path() + "/dir", "tmp-dir-metadata");
  fs::create_symlink(file, "tmp-local-state-metadata.tar");
  fs::remove_all("cache/metadata");
  k8s = Bake(ref);
  ASSERT_TRUE(k8s) << k8s.error().Message();
  ExpectNoScratch();
  EXPECT_EQ(testing::ReadHostFile(keep), "keep");
  EXPECT_EQ(testing::ReadHostFile(file), "host file");
}

// With prefer-local, an image the engine holds is used without the registry.
TEST(KubernetesPreferLocalTest, ASecondBakeWorksWithTheRegistryStopped) {
  if (!testing::Missing().empty()) GTEST_SKIP() << testing::Missing();
  auto env = StubEngine::Start();
  ASSERT_TRUE(env) << env.error().Message();
  auto ref = (*env)->Push("k8s", {testing::DistributionRoot(kConfig)}, {{kKubernetesVersionAnnotation, kVersion}});
  ASSERT_TRUE(ref) << ref.error().Message();
  TempDir work;
  ScopedCwd cwd(work.path());
  fs::create_directory("cache");
  ScopedEnv ff(pkg::types::FFResolveModePreferLocal, "true");

  ::testing::internal::CaptureStderr();
  auto first = BakeKubernetesImage((*env)->Ctx(), *ref, nullptr);
  (*env)->StopRegistry();
  fs::remove_all("cache/metadata");
  auto second = BakeKubernetesImage((*env)->Ctx(), *ref, nullptr);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->config.at("kubernetes_version"), kVersion);
  ExpectNoScratch();

  // Without prefer-local the registry is asked, and it is gone.
  fs::remove_all("cache/metadata");
  ::testing::internal::CaptureStderr();
  auto third = BakeKubernetesImage((*env)->Ctx(), *ref, Flags(false));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(third);
  ExpectNoScratch();
}

// ---- version resolution ----------------------------------------------------------------------

class VersionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registry_ = new oci::testing::RegistryProcess({});
    ASSERT_EQ(registry_->failure(), "");
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }
  /// Pushes a one-layer image in an index with annotations as repo:tag; returns the reference.
  static std::string Push(const std::string& repo, const std::string& tag,
                          const std::map<std::string, std::string>& annotations) {
    oci::RegistryClient client;
    return PushTo(registry_->Host(), repo, tag, annotations, client);
  }
  static std::string PushTo(const std::string& host, const std::string& repo, const std::string& tag,
                            const std::map<std::string, std::string>& annotations, oci::RegistryClient& client) {
    std::string ref = host + "/" + repo + ":" + tag;
    auto image = oci::testing::BuildImage(oci::DefaultPlatform(), {{{{"f", repo}}, oci::Compression::kGzip}});
    auto pushed = oci::testing::PushIndex(client, *oci::ParseReference(ref), {image}, annotations);
    EXPECT_TRUE(pushed) << pushed.error().Message();
    return ref;
  }
  static oci::testing::RegistryProcess* registry_;
};
oci::testing::RegistryProcess* VersionTest::registry_ = nullptr;

TEST_F(VersionTest, AnnotationFallbackAndUnknown) {
  const std::string tag = "v1.33.0_corvan.1-qkr.2";
  std::string annotated = Push("k8s-annotated", tag, {{kKubernetesVersionAnnotation, kVersion}});
  std::string bare_v = Push("k8s-bare", tag, {{kKubernetesVersionAnnotation, "1.34"}});
  std::string latest = Push("k8s-latest", tag, {{kKubernetesVersionAnnotation, "latest"}});
  std::string empty = Push("k8s-empty", tag, {{kKubernetesVersionAnnotation, ""}});
  std::string none = Push("k8s-none", tag, {{"other", "v9.9.9"}});
  oci::RegistryClient client;
  auto desc = client.Resolve(*oci::ParseReference(none));
  ASSERT_TRUE(desc);
  std::string by_digest = registry_->Host() + "/k8s-none@" + desc->digest;

  struct Case {
    std::string image, name;
    pkg::versiongate::KubernetesVersion want;
    std::string log;  // a record the lookup must leave
  } cases[] = {
      {annotated, "unused", {kVersion, "annotation"}, ""},
      {bare_v, "unused", {"1.34", "annotation"}, ""},
      {latest, "unused", {"v1.33.0_corvan.1", "fallback"},
       "level=WARN msg=\"kubernetes-distribution kubernetes-version annotation is not a parseable version, "
       "falling back\" image=" + latest + " value=latest error="},
      {empty, "unused", {"v1.33.0_corvan.1", "fallback"},
       "level=DEBUG msg=\"kubernetes-distribution image has no kubernetes-version annotation, falling back\""},
      {none, "unused", {"v1.33.0_corvan.1", "fallback"},
       "level=DEBUG msg=\"kubernetes-distribution image has no kubernetes-version annotation, falling back\""},
      {by_digest, "lumora-5-amd64-v1.36.0---corvan.1-qkr.2", {"v1.36.0_corvan.1", "fallback"}, ""},
      {by_digest, "plain", {"", "unknown"},
       "level=WARN msg=\"could not determine kubernetes version by any method — version gates will default to "
       "disabled\" image=" + by_digest + " error=\"invalid name format"},
      {registry_->Host() + "/k8s-missing:" + tag, "unused", {"v1.33.0_corvan.1", "fallback"},
       "level=DEBUG msg=\"kubernetes-distribution index resolve failed, falling back\""},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    auto got = ResolveKubernetesVersion(platform::context::Context::Background(), c.image, c.name);
    EXPECT_EQ(got.Raw, c.want.Raw) << c.image;
    EXPECT_EQ(got.Source, c.want.Source) << c.image;
    EXPECT_THAT(log.str(), HasSubstr(c.log)) << c.image;
  }
}

// A URL with a password written in place of the reference: neither the log nor the version read
// out of the text by the fallback holds the password. Such a text is no reference, so no registry
// is asked.
TEST(VersionOfAURLTest, ShowsNoPassword) {
  const std::string url = "https://user:s3cr3t@reg.example/k8s";
  for (const std::string& image : {url, url + ":v1.33.0", std::string("//user:s3cr3t@reg.example")})
    for (const char* name : {"plain", "lumora-5-amd64-v1.36.0---corvan.1-qkr.2"}) {
      CapturedLog log;
      auto got = ResolveKubernetesVersion(platform::context::Context::Background(), image, name);
      EXPECT_THAT(got.Raw, Not(HasSubstr("s3cr3t"))) << image;
      EXPECT_THAT(log.str(), Not(HasSubstr("s3cr3t"))) << image;
      EXPECT_THAT(log.str(), HasSubstr("user:xxxxx@")) << image;
    }
}

// A registry that refuses the user's credentials and echoes them in its error answer: the
// lookup's log shows them masked.
TEST(VersionFromAnEchoingRegistryTest, LogShowsNoCredential) {
  oci::testing::FakeServer registry([](const oci::testing::ServerRequest& req) -> oci::testing::ServerResponse {
    std::string sent = req.Header("authorization");
    if (sent.empty()) return {401, {{"WWW-Authenticate", R"(Basic realm="r")"}}, ""};
    if (req.method == "HEAD") return {500, {}, ""};
    std::string decoded = platform::gocompat::Base64Decode(sent.substr(sent.find(' ') + 1)).value_or("");
    return {403, {}, R"({"errors":[{"code":"DENIED","message":"not with )" + sent + " = " + decoded + R"("}]})"};
  });
  TempDir config;
  config.Write("config.json", R"({"auths":{")" + registry.Host() + R"(":{"auth":")" +
                                  platform::gocompat::Base64Encode("robot:s3cret pass") + R"("}}})");
  ScopedEnv docker_config("DOCKER_CONFIG", config.path().c_str());
  CapturedLog log;
  auto got = ResolveKubernetesVersion(platform::context::Context::Background(), registry.Host() + "/k8s:v1.33.0",
                                      "unused");
  EXPECT_EQ(got.Source, "fallback");
  EXPECT_THAT(log.str(), HasSubstr("index resolve failed"));
  EXPECT_THAT(log.str(), HasSubstr("DENIED (not with Basic *** = robot:***)"));
  EXPECT_THAT(log.str(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(log.str(), Not(HasSubstr(platform::gocompat::Base64Encode("robot:s3cret pass"))));
}

TEST_F(VersionTest, AManifestWithoutAnIndexIsReadAsOne) {
  // An image pushed as a bare manifest: decoding it as an index finds no annotation.
  oci::RegistryClient client;
  auto image = oci::testing::BuildImage(oci::DefaultPlatform(), {{{{"f", "x"}}, oci::Compression::kGzip}});
  auto ref = *oci::ParseReference(registry_->Host() + "/k8s-manifest:v1.30.0");
  for (const auto& [d, blob] : image.blobs) ASSERT_TRUE(client.PushBlob(ref, d, blob));
  ASSERT_TRUE(client.PushManifest(ref, image.descriptor.media_type, image.manifest_json));
  CapturedLog log;
  auto got = ResolveKubernetesVersion(platform::context::Context::Background(), ref.String(), "unused");
  EXPECT_EQ(got.Raw, "v1.30.0");
  EXPECT_EQ(got.Source, "fallback");
  EXPECT_THAT(log.str(), HasSubstr("has no kubernetes-version annotation"));
}

TEST_F(VersionTest, AnIndexOfTheWrongShapeFallsBack) {
  oci::RegistryClient client;
  auto ref = *oci::ParseReference(registry_->Host() + "/k8s-odd:v1.31.0");
  const std::string index = std::string(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)") +
                            R"("manifests":[],"annotations":{")" + kKubernetesVersionAnnotation + R"(":5}})";
  auto pushed = client.PushManifest(ref, "application/vnd.oci.image.index.v1+json", index);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  CapturedLog log;
  auto got = ResolveKubernetesVersion(platform::context::Context::Background(), ref.String(), "unused");
  EXPECT_EQ(got.Raw, "v1.31.0");
  EXPECT_EQ(got.Source, "fallback");
  EXPECT_THAT(log.str(), HasSubstr("level=WARN msg=\"kubernetes-distribution index unmarshal failed, falling back\""));
}

TEST_F(VersionTest, ARegistryThatNeverAnswersIsGivenUpInTime) {
  EXPECT_EQ(kVersionLookupTimeout, std::chrono::seconds(10));
  auto silent = platform::testing::BindLoopback();  // accepts connections, never reads or writes
  ASSERT_GE(silent.fd, 0);
  const std::string image = "127.0.0.1:" + std::to_string(silent.port) + "/k8s:v1.33.0";
  const auto timeout = std::chrono::milliseconds(1500);
  auto start = std::chrono::steady_clock::now();
  auto got = resolveKubernetesVersion(platform::context::Context::Background(), {}, image, "unused", timeout);
  auto took = std::chrono::steady_clock::now() - start;
  close(silent.fd);
  EXPECT_EQ(got.Raw, "v1.33.0");
  EXPECT_EQ(got.Source, "fallback");
  EXPECT_LT(took, timeout + std::chrono::seconds(2));

  // A cancelled caller sends nothing at all.
  auto [ctx, cancel] = platform::context::Context::Background().WithCancel();
  cancel();
  auto r = resolveFromAnnotation(ctx, {}, Push("k8s-cancel", "v1", {{kKubernetesVersionAnnotation, kVersion}}));
  EXPECT_FALSE(r.second);
}

TEST_F(VersionTest, APasswordProtectedRegistryIsReadWithTheUsersCredentials) {
  oci::testing::RegistryProcess locked({.user = "robot", .password = "s3cret pass"});
  ASSERT_EQ(locked.failure(), "");
  oci::RegistryClient pusher(oci::ClientOptions{.credentials = [](std::string_view) -> platform::errors::Result<oci::Credential> {
    return oci::Credential{.username = "robot", .password = "s3cret pass", .identity_token = "", .registry_token = ""};
  }});
  std::string ref = PushTo(locked.Host(), "k8s", "v1.32.0", {{kKubernetesVersionAnnotation, kVersion}}, pusher);

  using platform::gocompat::Base64Encode;
  TempDir with_password, token_only, nothing;
  with_password.Write("config.json", R"({"auths":{")" + locked.Host() + R"(":{"auth":")" +
                                         Base64Encode("robot:s3cret pass") + R"("}}})");
  token_only.Write("config.json", R"({"auths":{")" + locked.Host() + R"(":{"identitytoken":"refresh-me"}}})");
  struct Case {
    std::string dir;
    pkg::versiongate::KubernetesVersion want;
  } cases[] = {
      {with_password.path(), {kVersion, "annotation"}},
      {token_only.path(), {"v1.32.0", "fallback"}},
      {nothing.path(), {"v1.32.0", "fallback"}},
  };
  for (const auto& c : cases) {
    ScopedEnv config("DOCKER_CONFIG", c.dir.c_str());
    CapturedLog log;
    auto got = ResolveKubernetesVersion(platform::context::Context::Background(), ref, "unused");
    EXPECT_EQ(got.Raw, c.want.Raw) << c.dir;
    EXPECT_EQ(got.Source, c.want.Source) << c.dir;
    EXPECT_THAT(log.str(), Not(HasSubstr("s3cret")));
  }

  // A credential program that hangs holds the lookup no longer than its time limit.
  TempDir bin, slow;
  bin.Write("docker-credential-slow", "#!/bin/sh\nexec sleep 5\n", 0755);
  slow.Write("config.json", R"({"credHelpers":{")" + locked.Host() + R"(":"slow"}})");
  {
    ScopedEnv path("PATH", (bin.path() + ":" + std::getenv("PATH")).c_str());
    ScopedEnv config("DOCKER_CONFIG", slow.path().c_str());
    oci::ClientOptions resolver{.credentials = [](std::string_view registry) -> platform::errors::Result<oci::Credential> {
      auto c = credsFromKeychain(std::string(registry));
      if (!c) return platform::errors::Fail(c.error());
      return oci::Credential{.username = c->first, .password = c->second, .identity_token = "", .registry_token = ""};
    }};
    const auto timeout = std::chrono::milliseconds(1500);
    auto start = std::chrono::steady_clock::now();
    auto got = resolveKubernetesVersion(platform::context::Context::Background(), resolver, ref, "unused", timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, timeout + std::chrono::seconds(2));
    EXPECT_EQ(got.Source, "fallback");
  }

  ScopedEnv config("DOCKER_CONFIG", token_only.path().c_str());
  auto creds = credsFromKeychain(locked.Host());
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->first, "");
  EXPECT_EQ(creds->second, "");
}

TEST(CredsFromKeychainTest, HostsAndConfigurationsThatFail) {
  TempDir broken;
  broken.Write("config.json", "{not json");
  ScopedEnv config("DOCKER_CONFIG", broken.path().c_str());
  struct Case {
    std::string host, want;
  } cases[] = {
      {"", "parsing registry host \"\": "},
      {"a/b", "parsing registry host \"a/b\": "},
      {"UPPER:bad:port", "parsing registry host \"UPPER:bad:port\": "},
      {"registry.example", "resolving keychain credentials for \"registry.example\": "},
  };
  for (const auto& c : cases) {
    auto r = credsFromKeychain(c.host);
    ASSERT_FALSE(r) << c.host;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.host;
  }
}

}  // namespace
}  // namespace internal::docker
