// The README's bake (scripts/bake) run for real, twice on one engine state: the first bake leaves
// a checked OVA and the metadata files and empties cache; the second, with the same
// SOURCE_DATE_EPOCH and image references, finds every RUN step in the engine's cache.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "internal/docker/testing/stubimage.h"
#include "platform/oci/testutil.h"
#include "platform/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::RunShell;

constexpr char kName[] = "lumora-immutable-5-amd64-v1.36.0-rel.1";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Sh(const std::string& cmd) {
  auto r = RunShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  return r.output;
}

std::string Sum(const fs::path& p) { return Sh("sha256sum '" + p.string() + "'").substr(0, 64); }

/// RUN steps of plain progress that ran (ended "DONE" or "ERROR" rather than "CACHED").
int RunStepsRun(const std::string& progress) {
  static const std::regex line(R"(^#(\d+) (RUN |DONE|CACHED|ERROR)?)");
  std::map<std::string, bool> open_run;  // vertex number -> its last name was a RUN step
  int ran = 0;
  std::istringstream in(progress);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line) || !m[2].matched) continue;
    const std::string id = m[1], what = m[2];
    if (what == "RUN ") {
      open_run[id] = true;
    } else if (open_run[id]) {
      if (what != "CACHED") ++ran;
      open_run[id] = false;
    }
  }
  return ran;
}

TEST(RunStepsRun, ReadsPlainProgress) {
  EXPECT_EQ(RunStepsRun("#1 RUN a\n#1 0.1 out\n#1 DONE 0.1s\n#2 RUN b\n#2 CACHED\n#1 copy /x\n#1 DONE 0.0s\n"), 1);
  EXPECT_EQ(RunStepsRun("#3 RUN sh -c 'x\ny' sh\n#3 ERROR: exit 7\n#1 RUN c\n#1 CACHED\n"), 1);
  EXPECT_EQ(RunStepsRun("time=x msg=\"#1 RUN\"\n#1 mkdir /a\n#1 DONE 0.0s\n"), 0);
}

class BakeScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the bake's mount namespace";
    if (auto why = internal::docker::testing::Missing(); !why.empty()) GTEST_SKIP() << why;
    if (RunShell("command -v docker-registry unshare mkfs.erofs mke2fs qemu-img xmllint").status != 0)
      GTEST_SKIP() << "needs docker-registry, util-linux, erofs-utils, e2fsprogs, qemu-utils and xmllint";
    ASSERT_FALSE(work_.path().empty());
  }

  /// Runs scripts/bake into output; returns its status and keeps what it printed in log_.
  int Bake(const std::string& output) {
    const std::string cmd = "cd '" + work_.path() + "' && OZV_BUILD_DIR='" OZV_BINARY_DIR "' BAKE_WORK='" +
                            work_.path() + "' BAKE_OUTPUT=" + output + " BAKE_REGISTRY_PORT=" + port_ +
                            " XDG_DATA_HOME='" + work_.path() + "/state' SOURCE_DATE_EPOCH=1767225600 '" OZV_SOURCE_DIR
                            "/scripts/bake'";
    auto r = RunShell(cmd);
    log_ = r.output;
    return r.status;
  }

  /// The OVA of output passes the package checks: members in order, manifest lines and
  /// checksum file recomputed, a well-formed descriptor and a sound stream-optimised disk.
  void CheckOVA(const fs::path& dir) {
    const fs::path ova = dir / (std::string(kName) + ".ova");
    const std::string vmdk = std::string(kName) + "-disk1.vmdk";
    EXPECT_EQ(Sh("tar -tf '" + ova.string() + "'"),
              std::string(kName) + ".ovf\n" + kName + ".mf\n" + vmdk + "\n");
    EXPECT_EQ(Slurp(dir / (std::string(kName) + ".mf")),
              "SHA256(" + std::string(kName) + ".ovf)= " + Sum(dir / (std::string(kName) + ".ovf")) + "\nSHA256(" +
                  vmdk + ")= " + Sum(dir / vmdk) + "\n");
    EXPECT_EQ(Slurp(dir / (std::string(kName) + ".ova.sha256")), Sum(ova));
    Sh("xmllint --noout '" + (dir / (std::string(kName) + ".ovf")).string() + "'");
    const fs::path extract = fs::path(work_.path()) / "extract";
    fs::create_directories(extract);
    Sh("tar -xf '" + ova.string() + "' -C '" + extract.string() + "'");
    Sh("qemu-img check -f vmdk '" + (extract / vmdk).string() + "'");
    EXPECT_NE(Sh("qemu-img info -f vmdk '" + (extract / vmdk).string() + "'").find("streamOptimized"),
              std::string::npos);
    fs::remove_all(extract);
  }

  platform::testing::TempDir work_{"bake-script"};
  std::string port_ = std::to_string(platform::oci::testing::FreePort());
  std::string log_;
};

TEST_F(BakeScriptTest, BakesTwiceTheSecondFromTheEngineCache) {
  ASSERT_EQ(Bake("first"), 0) << log_;
  const fs::path first = fs::path(work_.path()) / "first" / kName;
  for (const std::string& f : {std::string(kName) + ".ova", std::string(kName) + ".ovf", std::string(kName) + ".mf",
                              std::string(kName) + ".ova.sha256", std::string("manifest.json"),
                              std::string("version_gates.json"), std::string("generated-specs.yaml")})
    EXPECT_TRUE(fs::is_regular_file(first / f)) << f;
  EXPECT_TRUE(fs::is_empty(fs::path(work_.path()) / "cache"));
  EXPECT_NE(log_.find("msg=\"ingraph: disk assembly completed\""), std::string::npos) << log_;
  EXPECT_GT(RunStepsRun(log_), 10) << log_;
  CheckOVA(first);

  ASSERT_EQ(Bake("second"), 0) << log_;
  EXPECT_EQ(RunStepsRun(log_), 0) << log_;
  EXPECT_TRUE(fs::is_empty(fs::path(work_.path()) / "cache"));
  CheckOVA(fs::path(work_.path()) / "second" / kName);
}

}  // namespace
