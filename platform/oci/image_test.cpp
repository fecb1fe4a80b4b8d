#include "platform/oci/image.h"

#include <gtest/gtest.h>

#include "platform/oci/digest.h"

namespace platform::oci {
namespace {

constexpr std::string_view kIndex = R"({
  "schemaVersion": 2,
  "mediaType": "application/vnd.docker.distribution.manifest.list.v2+json",
  "manifests": [
    {"mediaType": "application/vnd.oci.image.manifest.v1+json", "size": 10,
     "digest": "sha256:1111111111111111111111111111111111111111111111111111111111111111",
     "platform": {"architecture": "arm64", "os": "linux", "variant": "v8"}},
    {"mediaType": "application/vnd.oci.image.manifest.v1+json", "size": 11,
     "digest": "sha256:2222222222222222222222222222222222222222222222222222222222222222",
     "platform": {"architecture": "amd64", "os": "linux"}},
    {"mediaType": "application/vnd.oci.image.manifest.v1+json", "size": 12,
     "digest": "sha256:3333333333333333333333333333333333333333333333333333333333333333",
     "platform": {"architecture": "amd64", "os": "linux", "variant": "v3"},
     "annotations": {"vnd.docker.reference.type": "attestation-manifest"}},
    {"mediaType": "application/vnd.oci.image.manifest.v1+json", "size": 13,
     "digest": "sha256:4444444444444444444444444444444444444444444444444444444444444444"}
  ],
  "annotations": {"run.mirel.corvan.com/kubernetes-version": "v1.33.1+build.1"}
})";

TEST(Index, ParsesManifestsPlatformsAndAnnotations) {
  auto idx = ParseIndex(kIndex);
  ASSERT_TRUE(idx) << idx.error().Message();
  EXPECT_TRUE(media::IsIndex(idx->media_type));
  ASSERT_EQ(idx->manifests.size(), 4u);
  EXPECT_EQ(idx->annotations.at("run.mirel.corvan.com/kubernetes-version"), "v1.33.1+build.1");
  EXPECT_EQ(idx->manifests[0].platform->variant, "v8");
  EXPECT_FALSE(idx->manifests[3].platform);

  // What is written reads back the same.
  auto again = ParseIndex(ToJSON(*idx));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->annotations, idx->annotations);
  ASSERT_EQ(again->manifests.size(), 4u);
  EXPECT_EQ(again->manifests[2].annotations, idx->manifests[2].annotations);
  EXPECT_EQ(again->manifests[0].platform, idx->manifests[0].platform);
}

TEST(Index, SelectsFirstMatchingPlatform) {
  auto idx = *ParseIndex(kIndex);
  struct Case {
    Platform want;
    std::string digest_prefix;  // empty: no match
  } cases[] = {
      {DefaultPlatform(), "sha256:2222"},
      {Platform{"amd64", "linux", "v3", "", {}}, "sha256:3333"},
      {Platform{"arm64", "linux", "", "", {}}, "sha256:1111"},
      {Platform{"arm64", "linux", "v7", "", {}}, ""},
      {Platform{"amd64", "windows", "", "", {}}, ""},
  };
  for (const auto& c : cases) {
    auto d = SelectManifest(idx, c.want);
    if (c.digest_prefix.empty()) {
      ASSERT_FALSE(d) << PlatformString(c.want);
      EXPECT_EQ(d.error().Message(),
                "no manifest for platform " + PlatformString(c.want) +
                    " in index (have: linux/arm64/v8, linux/amd64, linux/amd64/v3, unknown)");
    } else {
      ASSERT_TRUE(d) << PlatformString(c.want);
      EXPECT_TRUE(d->digest.starts_with(c.digest_prefix)) << PlatformString(c.want);
    }
  }
}

TEST(Manifest, ParsesAndRoundTrips) {
  Manifest m;
  m.media_type = std::string(media::kOCIManifest);
  m.config = {std::string(media::kOCIConfig), DigestOf("{}").String(), 2, {}, {}, {}, {}};
  m.layers.push_back(
      {std::string(media::kOCILayerZstd), DigestOf("x").String(), 1, {}, {}, {}, {}});
  auto back = ParseManifest(ToJSON(m));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->config.digest, m.config.digest);
  ASSERT_EQ(back->layers.size(), 1u);
  EXPECT_EQ(back->layers[0].media_type, media::kOCILayerZstd);
  EXPECT_EQ(back->layers[0].size, 1);
}

TEST(Documents, MalformedInputIsAnErrorNotAnException) {
  for (std::string_view bad : {"", "[]", "{", R"({"manifests": 3})", R"({"manifests": [1]})"})
    EXPECT_FALSE(ParseIndex(bad)) << bad;
  for (std::string_view bad : {"{}", R"({"config": "x"})", R"({"config": {}, "layers": {"a": 1}})"})
    EXPECT_FALSE(ParseManifest(bad)) << bad;
  EXPECT_FALSE(ParseImageConfig(R"({"config": {"Env": "A=1"}})"));
}

TEST(ImageConfig, ReadsRunSettings) {
  auto c = ParseImageConfig(R"({"architecture": "amd64", "os": "linux",
    "config": {"User": "1000:1000", "Env": ["PATH=/usr/bin", "A=b=c"], "WorkingDir": "/srv",
               "Entrypoint": ["/bin/sh", "-c"], "Cmd": null, "Labels": {"k": "v"}},
    "rootfs": {"type": "layers", "diff_ids": ["sha256:aa"]}})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->user, "1000:1000");
  EXPECT_EQ(c->env, (std::vector<std::string>{"PATH=/usr/bin", "A=b=c"}));
  EXPECT_EQ(c->working_dir, "/srv");
  EXPECT_EQ(c->entrypoint.size(), 2u);
  EXPECT_TRUE(c->cmd.empty());
  EXPECT_EQ(c->labels.at("k"), "v");
  EXPECT_EQ(c->diff_ids, std::vector<std::string>{"sha256:aa"});
}

TEST(LayerCompression, FromMediaType) {
  struct Case {
    std::string_view mt;
    std::optional<Compression> want;
  } cases[] = {
      {media::kOCILayer, Compression::kNone},
      {media::kOCILayerGzip, Compression::kGzip},
      {media::kOCILayerZstd, Compression::kZstd},
      {media::kDockerLayerGzip, Compression::kGzip},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", Compression::kGzip},
      {"application/vnd.oci.image.layer.v1.tar+bzip2", std::nullopt},
      {"application/octet-stream", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = LayerCompression(c.mt);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.mt;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.mt;
    }
  }
}

TEST(DocumentMediaType, DeclaredOrInferred) {
  EXPECT_EQ(DocumentMediaType(kIndex), media::kDockerManifestList);
  EXPECT_EQ(DocumentMediaType(R"({"manifests": []})"), media::kOCIIndex);
  EXPECT_EQ(DocumentMediaType(R"({"config": {}})"), media::kOCIManifest);
  EXPECT_EQ(DocumentMediaType("not json"), "");
}

TEST(Digest, ParseAndCompute) {
  EXPECT_EQ(DigestOf("").String(),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Digester d;
  d.Update("hello ");
  d.Update("world");
  EXPECT_EQ(d.Finish(), DigestOf("hello world"));
  EXPECT_EQ(DigestOf("abc", "sha512").hex.size(), 128u);

  EXPECT_TRUE(ParseDigest(DigestOf("x").String()));
  EXPECT_TRUE(ParseDigest("sha512:" + std::string(128, '0')));
  for (std::string bad : std::vector<std::string>{
           "", "sha256", ":abc", "sha256:" + std::string(63, 'a'), "sha256:" + std::string(64, 'g'),
           "sha256:" + std::string(64, 'A'), "sha1:" + std::string(40, 'a')})
    EXPECT_FALSE(ParseDigest(bad)) << bad;
}

}  // namespace
}  // namespace platform::oci
