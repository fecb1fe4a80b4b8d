// The embedded suite rendered for the node images the bake makes. The rendered documents are
// pinned in testdata/suites (reviewed by hand); OZV_UPDATE_GOLDEN=1 rewrites them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/goss/render.h"
#include "platform/goyaml/decode.h"
#include "platform/servertest/suite.h"
#include "internal/limaops/stand_in.h"
#include "platform/testing/testing.h"

namespace internal::goss {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using internal::limaops::testing::Slurp;

// The name is also the stem of the pinned file in testdata/suites, so renaming an image means
// renaming its file.
struct Image {
  std::string name;
  std::string manifest;  ///< empty: rendered without a manifest
};

// Tests below pick images by position: 0 is the read-only lumora, 1 ubuntu, 2 rhel and 3 windows.
// Add new ones at the end, or those tests will render the wrong manifest.
const std::vector<Image>& Images() {
  static const std::vector<Image> images = {
      {"lumora-readonly-1.24",
       R"({"os_name":"lumora","os_version":"5","distro_arch":"amd64","kubernetes_semver":"v1.24.17",
           "kubernetes_cni_semver":"v1.2.0","containerd_version":"1.7.20","snapshot_repo_url":"https://snap.example/base",
           "snapshot_update_number":"42","usr_read_only":true,"usr_filesystem_erofs":true})"},
      {"ubuntu-2204", R"({"os_name":"ubuntu","os_version":"22.04","distro_arch":"amd64","kubernetes_semver":"v1.30.1",
           "kubernetes_cni_semver":"v1.4.0","containerd_version":"1.7.20","ubuntu_offline_repo":false})"},
      {"rhel-9", R"({"os_name":"rhel","os_version":"9","distro_arch":"amd64","kubernetes_semver":"v1.30.1",
           "kubernetes_cni_semver":"v1.4.0","containerd_version":"1.7.20"})"},
      {"windows-2022", R"({"os_name":"windows","os_version":"2022","distro_arch":"amd64","kubernetes_semver":"v1.30.1",
           "containerd_version":"1.7.20"})"},
      {"no-manifest", ""},
  };
  return images;
}

// gtest builds a new fixture for each test, so tests do not share a directory. Within one test the
// renders do: each call writes the same output path, and a manifest given replaces the one before,
// which is why the parsed document is returned by value.
class EmbeddedSuiteTest : public ::testing::Test {
 protected:
  /// Renders the embedded suite for a manifest; the parsed document.
  Json RenderFor(const std::string& manifest, std::string* text = nullptr) {
    pkg::types::GossRenderSpecs specs;
    specs.RenderedOutputPath = dir_.path() + "/rendered-goss.yaml";
    if (!manifest.empty()) {
      // The temporary stream is closed at the end of this statement, so the manifest is complete
      // on disk before Render reads it.
      std::ofstream(dir_.path() + "/manifest.json") << manifest;
      specs.ManifestPath = dir_.path() + "/manifest.json";
    }
    auto r = Render(&specs);
    EXPECT_TRUE(r) << r.error().Message();
    // A failure is recorded but does not stop the caller, which gets a null value; callers that
    // assert is_object() end there instead of checking members of nothing.
    if (!r) return nullptr;
    std::string out = Slurp(specs.RenderedOutputPath);
    if (text) *text = out;
    auto doc = platform::goyaml::Decode(out);
    EXPECT_TRUE(doc) << doc.error().Message();
    if (!doc) return nullptr;
    EXPECT_TRUE(doc->duplicates.empty());
    return doc->value;
  }

  platform::testing::TempDir dir_{"embedded-suite"};
};

TEST_F(EmbeddedSuiteTest, RenderedSuitesArePinned) {
  // Only the presence of the variable counts, whatever its value.
  const bool update = std::getenv("OZV_UPDATE_GOLDEN") != nullptr;
  for (const auto& image : Images()) {
    SCOPED_TRACE(image.name);
    std::string text;
    Json doc = RenderFor(image.manifest, &text);
    ASSERT_TRUE(doc.is_object());
    // An opening "{{" in the output would be template syntax that was not expanded.
    EXPECT_EQ(text.find("{{"), std::string::npos);
    EXPECT_FALSE(doc.contains("sysctl"));
    EXPECT_FALSE(doc.contains("gossfile"));
    for (auto it = doc.begin(); it != doc.end(); ++it) EXPECT_TRUE(platform::servertest::IsCheckType(it.key())) << it.key();
    std::string golden = std::string(OZV_TEST_SRCDIR) + "/testdata/suites/" + image.name + ".yaml";
    // The stream is closed before the next line reads the file, so an updating run compares
    // against what it has just written. The checks above still apply to the new text.
    if (update) std::ofstream(golden) << text << "\n";
    // The pinned files end in a newline that the rendered text is given only here and when it is
    // written out.
    EXPECT_EQ(text + "\n", Slurp(golden));
  }
}

TEST_F(EmbeddedSuiteTest, ReadOnlyLumoraHasNoSSHServer) {
  Json doc = RenderFor(Images()[0].manifest);
  ASSERT_TRUE(doc.is_object());
  // The package must be listed as not installed. Were the entry missing, operator[] would yield
  // null, which does not equal false, so the check would fail.
  EXPECT_EQ(doc["package"]["openssh"]["installed"], false);
  EXPECT_EQ(doc["package"]["openssh-server"]["installed"], false);
  EXPECT_FALSE(doc["service"].contains("sshd.service"));
  EXPECT_FALSE(doc["service"].contains("sshd-keygen.service"));
  EXPECT_FALSE(doc["file"].contains("/etc/ssh/sshd_config"));
  EXPECT_FALSE(doc["file"].contains("/etc/ssh/ssh_host_rsa_key"));
  EXPECT_FALSE(doc["file"].contains("/etc/ssh/ssh_host_rsa_key.pub"));
  // The pattern accepts "ro" only as a whole mount option: "ro,relatime" matches, while
  // "rw,errors=remount-ro" does not, because there "ro" follows a hyphen and not a comma or the
  // start.
  EXPECT_EQ(doc["command"]["usr mounted read-only"]["stdout"], Json::parse(R"(["/(^|,)ro(,|$)/"])"));
  EXPECT_TRUE(doc["command"].contains("usr refuses writes"));
  EXPECT_TRUE(doc["command"].contains("usr is an erofs mount"));
  EXPECT_TRUE(doc["command"].contains("usr larger than 65536 KiB"));

  // The same image with a writable /usr keeps its SSH server and checks it.
  Json rw = RenderFor(R"({"os_name":"lumora","os_version":"5","kubernetes_semver":"v1.30.1"})");
  // This manifest does not mention usr_read_only at all, so leaving it out must give the writable
  // variant.
  EXPECT_EQ(rw["package"]["openssh"]["installed"], true);
  EXPECT_TRUE(rw["service"].contains("sshd.service"));
  EXPECT_TRUE(rw["service"].contains("sshd-keygen.service"));
  EXPECT_TRUE(rw["file"].contains("/etc/ssh/sshd_config"));
  EXPECT_EQ(rw["file"]["/etc/ssh/ssh_host_rsa_key"]["mode"], "0600");
  EXPECT_FALSE(rw["command"].contains("usr mounted read-only"));
}

// Forwarding is expected off, and bbr absent, only for lumora at v1.24.17. The same version on
// ubuntu keeps both, and lumora with an empty version is treated like the newer one.
TEST_F(EmbeddedSuiteTest, ForwardingFollowsTheKubernetesVersionOnLumora) {
  struct Case {
    std::string os, version, forward;
    bool bbr;
  };
  const std::vector<Case> cases = {
      {"lumora", "v1.24.17", "0", false},
      {"lumora", "v1.30.1", "1", true},
      {"lumora", "", "1", true},
      {"ubuntu", "v1.24.17", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " " + c.version);
    Json doc = RenderFor(R"({"os_name":")" + c.os + R"(","kubernetes_semver":")" + c.version + R"("})");
    // Through a const reference operator[] cannot add members, so looking a key up does not change
    // what contains() reports. It also requires the key to exist, hence the condition around the
    // last lookup.
    const Json& kp = doc["kernel-param"];
    EXPECT_EQ(kp["net.ipv4.ip_forward"]["value"], c.forward);
    EXPECT_EQ(kp["net.ipv6.conf.all.forwarding"]["value"], c.forward);
    EXPECT_EQ(kp.contains("net.ipv4.tcp_congestion_control"), c.bbr);
    if (c.bbr) {
      EXPECT_EQ(kp["net.ipv4.tcp_congestion_control"]["value"], "bbr");
    }
  }
}

TEST_F(EmbeddedSuiteTest, UbuntuOfflineRepository) {
  Json without = RenderFor(Images()[1].manifest);
  // The whole object is compared, so without the repository the check may hold nothing but
  // "exists": false.
  EXPECT_EQ(without["file"]["/opt/offline-repo"], Json::parse(R"({"exists": false})"));
  EXPECT_FALSE(without["command"].contains("install from the offline repository alone"));
  Json with = RenderFor(R"({"os_name":"ubuntu","os_version":"22.04","ubuntu_offline_repo":true})");
  EXPECT_EQ(with["file"]["/opt/offline-repo"]["exists"], true);
  EXPECT_EQ(with["command"]["install from the offline repository alone"]["timeout"], 120000);
}

TEST_F(EmbeddedSuiteTest, STIGChecksByOS) {
  // The STIG file rendered alone, with the variables a render passes.
  RenderFor(Images()[2].manifest);
  // The render above is run for its side effect: it leaves the templates in this directory, and
  // the lambda below reads them from there.
  const std::string templates = dir_.path() + "/goss-templates";
  // Takes the path of a full render in small: the manifest is written, turned into inline
  // variables, and applied to the STIG template together with the shared variables file.
  auto stig_for = [&](const std::string& manifest) -> Json {
    std::ofstream(dir_.path() + "/manifest.json") << manifest;
    auto vars = inlineVarsFromManifest(dir_.path() + "/manifest.json", "");
    EXPECT_TRUE(vars);
    auto config = platform::servertest::NewConfig(templates + "/goss-stig.yaml", templates + "/goss-vars.yaml", *vars);
    EXPECT_TRUE(config);
    auto text = platform::servertest::Render(*config);
    EXPECT_TRUE(text) << text.error().Message();
    return platform::goyaml::Decode(*text)->value;
  };
  // On rhel the document must consist of this one echo command and nothing else, as the comparison
  // covers the whole value.
  EXPECT_EQ(stig_for(R"({"os_name":"rhel"})"),
            Json::parse(R"({"command": {"stig checks skipped": {"exec": "echo STIG checks are skipped for OS 'rhel'",
                                                                  "exit-status": 0}}})"));
  Json ubuntu = stig_for(R"({"os_name":"ubuntu"})");
  // ordered_json compares objects as sequences, so the order of the members matters here as well
  // as their values.
  EXPECT_EQ(ubuntu["file"]["/var/log/syslog"], Json::parse(R"({"exists": true, "group": "adm", "mode": "0640", "owner": "syslog"})"));
  EXPECT_EQ(ubuntu["command"].size(), 2u);
  Json lumora = stig_for(R"({"os_name":"lumora"})");
  EXPECT_EQ(lumora["file"]["/var/log/audit/audit.log"]["mode"], "0600");
  EXPECT_TRUE(lumora["file"].contains("/etc/ssh/sshd_config"));
  EXPECT_FALSE(lumora.contains("sysctl"));
}

TEST_F(EmbeddedSuiteTest, WindowsHasNoLinuxOnlyCheck) {
  Json doc = RenderFor(Images()[3].manifest);
  for (const char* type : {"kernel-param", "service", "package"}) EXPECT_FALSE(doc.contains(type)) << type;
  for (const auto& [name, check] : doc["command"].items()) {
    SCOPED_TRACE(name);
    // A command without "exec" yields an empty string, which has none of the accepted prefixes and
    // so fails.
    const std::string exec = check.value("exec", "");
    EXPECT_TRUE(exec.starts_with("powershell") || exec.starts_with("netsh") || exec.starts_with("echo STIG") ||
                exec.starts_with("C:\\"))
        << exec;
  }
  // The loop would also pass over an empty list of commands, so a few checks that must be present
  // are named here.
  EXPECT_TRUE(doc["command"].contains("Windows feature Containers"));
  EXPECT_EQ(doc["command"]["Windows service kubelet"]["timeout"], 30000);
  EXPECT_EQ(doc["file"]["C:\\k\\kubelet.exe"]["exists"], true);
}

}  // namespace
}  // namespace internal::goss
