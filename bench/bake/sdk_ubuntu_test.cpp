// An Ubuntu bake in this process through the SDK, on the stub images of the bake script, with
// the xfsprogs source a stand-in archive whose digest the test sets as the expected one. The
// archive builds a stand-in mkfs.xfs, which writes a note of its call instead of an xfs file
// system: the bake runs every stage to the OVA, but the root partition of its disk holds that
// note. About a minute (the 20 GiB disk is checksummed), so only when OZV_BAKE_UBUNTU is set.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/disk/create.h"
#include "internal/docker/testing/stubimage.h"
#include "internal/docker/xfsprogs.h"
#include "internal/ova/ova.h"
#include "pkg/sdk/bake.h"
#include "pkg/sdk/bake_internal.h"
#include "pkg/types/variants.h"
#include "platform/oci/digest.h"
#include "platform/testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace stub = internal::docker::testing;
using platform::testing::ScopedEnv;

TEST(SDKUbuntuBakeTest, InProcessWithTheTestsXfsprogsDigest) {
  if (!std::getenv("OZV_BAKE_UBUNTU")) GTEST_SKIP() << "set OZV_BAKE_UBUNTU=1 to bake Ubuntu in this process";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the engine's containers";
  if (auto why = stub::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto env = stub::StubEngine::Start();
  ASSERT_TRUE(env) << env.error().Message();
  // The bake script's images, pushed to the fixture's registry.
  auto pushed = platform::testing::RunShell("'" OZV_BINARY_DIR "/bin/bake_stub_images' push " + (*env)->RegistryHost() +
                                            " ubuntu 2>&1");
  ASSERT_EQ(pushed.status, 0) << pushed.output;
  auto image = [&](const std::string& key) {
    const auto at = pushed.output.find(key + "=");
    return at == std::string::npos ? "" : pushed.output.substr(at + key.size() + 1, pushed.output.find('\n', at) - at - key.size() - 1);
  };

  platform::testing::TempDir work("sdk-ubuntu");
  const fs::path w = work.path();
  stub::ScopedCwd cwd(w.string());
  fs::create_directories("cache");
  std::ofstream("os-release") << "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"24.04\"\n";
  auto archive = stub::XfsprogsStandInArchive(w.string());
  ASSERT_TRUE(archive) << archive.error().Message();
  internal::docker::ScopedXfsprogsDigest digest(platform::oci::DigestOf(stub::ReadHostFile(*archive)).String());
  ScopedEnv tarball(internal::docker::kXfsprogsTarballEnv, archive->c_str());
  ScopedEnv buildkit("BAKER_FF_ROOTLESS_BUILDKIT", "true");
  ScopedEnv disk("BAKER_FF_ROOTLESS_DISK", "true");
  ScopedEnv state("XDG_DATA_HOME", (w / "state").c_str());
  ScopedEnv epoch("SOURCE_DATE_EPOCH", "1767225600");
  const std::string path = std::string(OZV_BINARY_DIR "/bin:") + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedEnv programs("PATH", path.c_str());  // vmdk-convert

  auto made = pkg::types::NewSpecs(pkg::types::VariantUbuntu2204);
  ASSERT_TRUE(made) << made.error().Message();
  auto& spec = dynamic_cast<pkg::types::BaseLinuxBakeSpecs&>(**made);
  const std::string name = "ubuntu-2204-amd64-v1.36.0-rel.1";
  spec.MetadataSpec.Name = name;
  spec.OSSpecs.Image = image("OS_IMAGE");
  spec.KubernetesSpec.Image = image("K8S_IMAGE");

  // The real stages; only the disk stage reads the host's os-release from the test's file.
  const auto host_os_release = [&](pkg::sdk::bakeOpt& o) {
    o.stages.ova = [&](const pkg::types::AnyBakeSpecs& s, const internal::bakery::BakeOpts& opts) {
      return internal::ova::Bake(platform::context::Context::Background(), s, opts,
                                 [&](const pkg::types::AnyBakeSpecs& d, const std::string& raw,
                                     internal::bakery::BakeOpts disk_opts) {
                                   internal::disk::CreateDiskHost host;
                                   host.os_release = (w / "os-release").string();
                                   return internal::disk::CreateDisk(d, raw, std::move(disk_opts),
                                                                     host);
                                 });
    };
  };
  ::testing::internal::CaptureStderr();
  const std::string out = "out/" + name;
  auto r = pkg::sdk::Bake(made->get(), {pkg::sdk::WithArtifactsDir(out), host_os_release});
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(r) << r.error().Message() << "\n" << log;
  EXPECT_EQ((*r)->OVAPath, out + "/" + name + ".ova");
  // The source archive was taken and xfsprogs built from it in the graph.
  EXPECT_NE(log.find("INFO using pre-fetched xfsprogs source"), std::string::npos) << log;
  EXPECT_NE(log.find("build xfsprogs 6.18.0 from source"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO partition images exported"), std::string::npos) << log;
  // The artefacts of a finished bake, the checksum file last.
  for (const std::string& f : {name + ".ova", name + ".ovf", name + ".mf", std::string("manifest.json"),
                              std::string("version_gates.json"), std::string("generated-specs.yaml")})
    EXPECT_TRUE(fs::is_regular_file(fs::path(out) / f)) << f;
  const std::string sum =
      platform::testing::RunShell("sha256sum '" + (*r)->OVAPath + "'").output.substr(0, 64);
  EXPECT_EQ(stub::ReadHostFile(out + "/" + name + ".ova.sha256"), sum);
  EXPECT_NE(stub::ReadHostFile(out + "/manifest.json").find("\"os_name\":\"ubuntu\""), std::string::npos);
  // What stands for the xfs root: the stand-in's note, not a file system.
  EXPECT_NE(stub::ReadHostFile("cache/partitions/root.img").find("tool=built"), std::string::npos);
}

}  // namespace
