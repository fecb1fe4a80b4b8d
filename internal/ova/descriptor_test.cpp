/*
 * Checks the descriptor text, the fields it is made from, the failure messages, and the way output
 * files replace what stood at their path. The Descriptor tests mostly start from SampleManifest,
 * change one member and compare either single fields or the whole text with a golden file. The
 * OutputFiles tests write into a temporary folder over files prepared with a known mode and owner,
 * then look at what is there afterwards. Some of those checks need root and are left out without
 * it.
 */
#include "internal/ova/descriptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/ova/ova.h"
#include "internal/ova/properties.h"
#include "internal/ova/test_files.h"
#include "platform/context/context.h"
#include "platform/testing/standing.h"
#include "platform/testing/testing.h"

namespace internal::ova {
namespace {

namespace fs = std::filesystem;
using test::Put;
using test::Slurp;
using test::kTestData;

const fs::path kGolden = test::kTestData / "golden";

// OSName and OSVariant stay empty, so the plain sample gives the property block without a variant
// line. The timestamp is the same instant as BuildDate.
ManifestFile SampleManifest() {
  ManifestFile m;
  m.BuildName = "node-a";
  m.BuildDate = "2026-01-02T03:04:05Z";
  m.ArtifactID = "node-a-id";
  m.BuildTimestamp = 1767323045;
  m.OSID = "ubuntu64Guest";
  m.OSType = "ubuntu64Guest";
  m.OSVersion = "22.04";
  m.DiskSize = "21474836480";
  m.DistroName = "ubuntu";
  m.DistroVersion = "22.04";
  m.DistroArch = "amd64";
  m.Firmware = "efi";
  m.KubernetesCNISemver = "v1.6.2";
  m.ContainerdVersion = "v2.0.5";
  m.KubernetesSemver = "v1.33.1+build.1";
  m.KubernetesSourceType = "http";
  m.KubernetesTypedVersion = "v1.33.1_build.1";
  return m;
}

// Pins each byte of the output, so a change to the template, the licence or the field building
// shows up here.
TEST(Descriptor, WholeTextPinned) {
  const VMDKFile vmdk{"node-a-disk1.vmdk", 123456, "node-a-disk1.vmdk", 123456};
  // Property values are given escaped, as BuildTemplateData expects them.
  const PropertyMap props = {{"corvan-system.mkr", "{&quot;name&quot;:&quot;x&quot;}"}, {"zz", "last"}};
  const auto data = BuildTemplateData("21", SampleManifest(), EscapedLicence(), vmdk, props, 4, 8192);
  auto text = FillTemplate(OVFTemplate(), data);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  const fs::path golden = kGolden / "descriptor.ovf";
  // With the variable set, the golden file is rewritten first and the comparison below then passes
  // by itself, so the change has to be read in the file's diff. The temporary stream closes at the
  // end of this statement, before Slurp reads the file.
  if (std::getenv("OVA_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << *text;
  EXPECT_EQ(*text, Slurp(golden));
  // These checks do not depend on the golden file, so regenerating it cannot let a tab or carriage
  // return in.
  EXPECT_EQ(text->find('\t'), std::string::npos);
  EXPECT_EQ(text->find('\r'), std::string::npos);
  EXPECT_TRUE(text->ends_with("</Envelope>\n"));
}

TEST(Descriptor, TemplateFields) {
  const VMDKFile vmdk{"d.vmdk", 10, "d.vmdk", 10};
  // Builds the fields from the sample manifest after one change to it. Zero CPUs and memory ask
  // for the defaults.
  auto with = [&](auto change, int64_t cpus = 0, int64_t memory = 0) {
    ManifestFile m = SampleManifest();
    change(m);
    return BuildTemplateData("21", m, "", vmdk, {}, cpus, memory);
  };
  const auto defaults = with([](ManifestFile&) {});
  EXPECT_EQ(defaults.at("CPU_COUNT"), "2");
  EXPECT_EQ(defaults.at("MEMORY_MB"), "2048");
  const std::string text = FillTemplate(OVFTemplate(), defaults).value();
  // The CPU count has to reach three places in the template: the element name, the quantity and
  // the cores per socket.
  EXPECT_NE(text.find("<rasd:ElementName>2 virtual CPU(s)</rasd:ElementName>"), std::string::npos);
  EXPECT_NE(text.find("<rasd:VirtualQuantity>2</rasd:VirtualQuantity>"), std::string::npos);
  EXPECT_NE(text.find("<nbx:CoresPerSocket ovf:required=\"false\">2</nbx:CoresPerSocket>"), std::string::npos);
  EXPECT_NE(text.find("<rasd:ElementName>2048MB of memory</rasd:ElementName>"), std::string::npos);
  EXPECT_NE(text.find("<vssd:VirtualSystemType>dravo-21</vssd:VirtualSystemType>"), std::string::npos);
  EXPECT_EQ(with([](ManifestFile&) {}, 1, 1).at("CPU_COUNT"), "1");

  // The last row pins that the search for "windows" is case-sensitive.
  const struct {
    std::string os_type, want;
  } types[] = {{"windows2019srvNext_64Guest", "windows"}, {"ubuntu64Guest", "linux"}, {"Windows64", "linux"}};
  for (const auto& t : types)
    EXPECT_EQ(with([&](ManifestFile& m) { m.OSType = t.os_type; }).at("DISTRO_TYPE"), t.want) << t.os_type;

  // Eight fixed lines without a variant, nine with one, the variant after the architecture.
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(lines(BuildProperties(defaults)), 8);
  const auto variant = with([](ManifestFile& m) { m.OSVariant = "immutable"; });
  const std::string props = BuildProperties(variant);
  EXPECT_EQ(lines(props), 9);
  EXPECT_LT(props.find("os-arch"), props.find("os-variant"));
  EXPECT_LT(props.find("os-variant"), props.find("CNI_VERSION"));
  // Without caller properties the block is the fixed lines after one line break, and nothing else.
  EXPECT_EQ(defaults.at("PROPERTIES"), "\n" + BuildProperties(defaults));

  // Manifest texts are escaped once; stored property values go in as they are.
  const auto hostile = BuildTemplateData("21", [] {
    // Holds all five characters that need escaping. The property passed below has a raw key, which
    // must come out escaped, and a value that is escaped already, which must not change.
    ManifestFile m = SampleManifest();
    m.ArtifactID = "a\"<b>&'c";
    return m;
  }(), "", vmdk, {{"k&\"", "v&amp;"}}, 0, 0);
  EXPECT_EQ(hostile.at("ARTIFACT_ID"), "a&quot;&lt;b&gt;&amp;&#39;c");
  EXPECT_NE(hostile.at("PROPERTIES").find("ovf:value=\"v&amp;\" ovf:type=\"string\" ovf:key=\"k&amp;&quot;\""),
            std::string::npos);
}

TEST(Descriptor, LicenceEscapedByTheHTMLRule) {
  EXPECT_EQ(HTMLEscape("it's \"x\" <&>"), "it&#39;s &#34;x&#34; &lt;&amp;&gt;");
  const std::string eula = EscapedLicence();
  EXPECT_NE(eula.find("&#39;"), std::string::npos);
  EXPECT_NE(eula.find("&#34;"), std::string::npos);
  // This form comes from the XML escape used for manifest texts; finding it would mean the licence
  // went through the wrong one.
  EXPECT_EQ(eula.find("&quot;"), std::string::npos);
  // The licence must be printable ASCII and line breaks only. The unsigned type keeps bytes above
  // 0x7f from turning negative, and the cast prints a failing byte as a number.
  for (unsigned char c : eula) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
}

// Each expected text is only the start of the message, so the parser's own wording after it may
// change.
TEST(Descriptor, ManifestAndTemplateFailures) {
  platform::testing::TempDir dir("ova-descriptor");
  const fs::path manifest = fs::path(dir.path()) / "manifest.json";
  const struct {
    std::string content, want;  // want empty: success
  } cases[] = {
      {R"({"build_name":"n","build_timestamp":5,"extra":[1]})", ""},
      {R"({})", ""},
      {R"({"build_name":7})", "failed to unmarshal manifest: json: cannot unmarshal number into Go struct field"},
      {R"({"build_timestamp":"5"})", "failed to unmarshal manifest: json: cannot unmarshal string"},
      {R"([1])", "failed to unmarshal manifest: json: cannot unmarshal array"},
      {R"({"build_name":)", "failed to unmarshal manifest: "},
  };
  for (const auto& c : cases) {
    // Opening truncates the file, so each case replaces the one before, and the temporary stream
    // is closed before the manifest is read.
    std::ofstream(manifest) << c.content;
    auto m = OpenManifestFile(manifest.string());
    if (c.want.empty()) {
      EXPECT_TRUE(m.has_value()) << c.content;
    } else {
      ASSERT_FALSE(m.has_value()) << c.content;
      EXPECT_TRUE(m.error().Message().starts_with(c.want)) << m.error().Message();
    }
  }
  // The expected text is 29 characters long, hence the cut.
  EXPECT_EQ(OpenManifestFile((fs::path(dir.path()) / "none").string()).error().Message().substr(0, 29),
            "failed to read manifest file:");
  EXPECT_EQ(ProcessVMDKFile("").error().Message(), "VMDK file not specified");
  EXPECT_TRUE(ProcessVMDKFile("/nonexistent.vmdk").error().Message().starts_with("failed to stat VMDK file: "));
  EXPECT_FALSE(FillTemplate("{{.NOPE}}", {}).has_value());
  EXPECT_FALSE(FillTemplate("{{.A", {{"A", "x"}}).has_value());
  // A value holding template syntax is not expanded again.
  EXPECT_EQ(FillTemplate("[{{.A}}]", {{"A", "{{.A}}"}}).value(), "[{{.A}}]");
  // The missing field stops CreateOVF before it makes an output file, which is why nothing may
  // stand at the path afterwards.
  auto st = CreateOVF((fs::path(dir.path()) / "x.ovf").string(), {}, "{{.MISSING}}");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to parse OVF template: "));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "x.ovf"));
}

// The descriptor, the manifest, the archive and its checksum file each replace a regular file
// there keeping its mode and (as root) its owner and group, and are made under the umask where
// nothing stood.
TEST(OutputFiles, AReplacedFileKeepsItsModeAndOwner) {
  platform::testing::TempDir dir;
  const std::string d = dir.path();
  Put(fs::path(d) / "disk.vmdk", "disk bytes");
  const auto ctx = platform::context::Context::Background();
  using Writer = std::function<platform::errors::Status(const std::string&)>;
  // Each writer makes its output at the path it is given; the manifest and the archive take
  // disk.vmdk from the folder as input. The lambdas hold references to ctx and d, which outlive
  // them.
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"descriptor",
       [&](const std::string& p) {
         return CreateOVF(p, {{"A", "x"}}, "<a>{{.A}}</a>");
       }},
      {"manifest",
       [&](const std::string& p) { return CreateOVAManifest(ctx, p, d, {"disk.vmdk"}); }},
      {"archive", [&](const std::string& p) { return CreateOVA(ctx, p, d, {"disk.vmdk"}); }},
  };
  namespace t = platform::testing;
  const bool root = ::geteuid() == 0;
  {
    // The umask belongs to the whole process, so the guard is confined to this block.
    const t::Umask022 umask;
    for (const auto& [writer, write] : writers) {
      for (const auto& row : t::StandingFiles()) {
        SCOPED_TRACE(writer + ": " + row.name);
        // Rows that this process has no right to set up are passed over.
        if (!t::CanStand(row)) continue;
        const std::string path = d + "/out";
        // The archive's checksum file beside it takes the same rule.
        const std::vector<std::string> outputs =
            writer == "archive" ? std::vector<std::string>{path, path + ".sha256"}
                                : std::vector<std::string>{path};
        for (const auto& out : outputs) t::Stand(out, row);
        auto st = write(path);
        ASSERT_TRUE(st.has_value()) << st.error().Message();
        for (const auto& out : outputs) {
          SCOPED_TRACE(out);
          EXPECT_NE(Slurp(out), "old");
          t::ExpectStanding(out, row);
          // Leaves the path empty, so the next row starts from its own standing file and not from
          // this output.
          fs::remove(out);
        }
      }
    }
  }
  // Comes after the loop so that the rows that can run without root have run; a failure among them
  // still counts.
  if (!root) GTEST_SKIP() << "the rows of another user's file need root";
}

// The OVF properties file, which may hold what the caller keeps private, is written with its
// own mode and this process's owner whatever stood there.
TEST(OutputFiles, ThePropertiesFileKeepsItsOwnMode) {
  platform::testing::TempDir dir;
  const std::string path = dir.path() + "/properties.json";
  const bool root = ::geteuid() == 0;
  // Neither mode is the expected 0600, so a writer that kept the standing mode would fail.
  for (const mode_t stood : {0644, 0755}) {
    SCOPED_TRACE(stood);
    Put(path, "old");
    // Only root can give the file to another user. Without root the owner check below still runs,
    // but the file was this user's from the start.
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), stood), 0);
    auto st = WriteCustomOVFProperties({{"a", "b"}}, path);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    struct stat got {};
    ASSERT_EQ(::stat(path.c_str(), &got), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    EXPECT_EQ(got.st_mode & 07777, 0600u);
    EXPECT_EQ(got.st_uid, ::geteuid());
  }
}

}  // namespace
}  // namespace internal::ova
