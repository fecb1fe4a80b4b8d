/*
 * Runs the property builder and its helper functions on small inputs and compares what they
 * return. Build lays a map of file contents out in a temporary folder, runs CreateOVFProperties on
 * it and hands back the status, the map, the log and the standard output; the first two tests
 * start from Minimal and change a few entries. The other tests call the free functions and
 * AddonFileOwners directly on literal or generated data, with FirstOwner as the slow model the
 * matcher has to agree with. Each test makes its own data, so none depends on another having run.
 */
#include "internal/ova/properties.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::ova {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Files = std::map<std::string, std::string>;

// The API version matters as well as the content: one edge case swaps in a MirelKubernetesRelease
// under v1alpha2, which raises no error but yields no corvan-system.mkr property.
constexpr char kRelease[] =
    "apiVersion: kubernetes.corvan.com/v1alpha1\nkind: KubernetesRelease\nmetadata: {name: kr-a}\n"
    "spec: {version: v1.33.1+b-rel.3}\n";

// Maps each path below the metadata folder to its text, returned by value so that a case can erase
// or replace entries without touching the next one. The package folder foo.corvan.com gives the
// property its ending up to the first dot, hence addons.foo.
Files Minimal() {
  return {{"kubernetes_config.json", R"({"image_version":"i","kubernetes":"k","coredns":"c+1","etcd":"e+2"})"},
          {"config/KubernetesRelease.yml", kRelease},
          {"packages/foo.corvan.com/package.yml", "spec: {version: 1.0.0}\n"}};
}

// Holds copies only, because the builder and its temporary folder are gone once Build returns.
struct BuildResult {
  platform::errors::Status status;
  PropertyMap properties;
  std::string log;
  std::string stdout_text;  // nothing: every line goes through the log
};

// Writes the files, runs the builder once and collects everything observable. A failed run is
// returned like a good one, so the caller must check the status before relying on the properties.
BuildResult Build(const Files& files) {
  platform::testing::TempDir dir("ova-props");
  const fs::path root = fs::path(dir.path()) / "metadata";
  for (const auto& [rel, content] : files) {
    // A nested path such as config/dir/x.yml turns config/dir into a folder, which is how a case
    // puts a folder where the builder expects a file.
    fs::create_directories((root / rel).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the builder reads it.
    std::ofstream(root / rel) << content;
  }
  // Both folders exist even when a case erases their last file, so that the missing file alone is
  // tested. The qkrconstraints folder is not created here, since the minimal case expects the
  // warning about its absence.
  fs::create_directories(root / "packages");
  fs::create_directories(root / "config");
  CustomOVFProperties builder;
  platform::testing::CapturedLog log;
  // Has to be paired with GetCapturedStdout below, which ends the capture and restores standard
  // output for the test runner.
  testing::internal::CaptureStdout();
  // The run itself initialises status, the first member; the rest is filled in afterwards. The
  // property file goes beside the metadata folder, not into it, so output never mixes with input.
  BuildResult r{
      builder.CreateOVFProperties((root / "kubernetes_config.json").string(), root.string(),
                                  (fs::path(dir.path()) / "props.json").string()),
      {},
      "",
      ""};
  r.stdout_text = testing::internal::GetCapturedStdout();
  r.log = log.str();
  r.properties = builder.GetProperties();
  // The file is compared only after success. Reading it back through OpenCustomProperties checks
  // writer and reader together, escaped values included.
  if (r.status) {
    auto back = OpenCustomProperties((fs::path(dir.path()) / "props.json").string());
    EXPECT_TRUE(back.has_value());
    EXPECT_EQ(*back, r.properties) << "the file holds the map";
  }
  return r;
}

// Each case is a small change to the minimal folder with the outcome it must have. Keys are
// checked for presence or absence, errors by their leading text and the log by a fragment.
TEST(CreateOVFProperties, EdgeCases) {
  // The prefix corvan-system.guest.kubernetes.addons. has 38 characters, so 24 letters make a key
  // of 62, which is kept, and 25 make one of 63, which is left out without failing the run.
  const std::string name24(24, 'a'), name25(25, 'b');
  const struct {
    std::string name;
    Files changes;              // added to or replacing the minimal folder; "" content removes
    std::vector<std::string> present, absent;
    std::string want_error;     // prefix; empty: success
    std::string want_log;       // substring
  } cases[] = {
      {"minimal folder",
       {},
       {"corvan-system.guest.kubernetes.addons.foo"},
       {"corvan-system.mkr.osi", "corvan-system.kr.addon.staticresources"},
       "",
       "level=WARN msg=\"not found qkrconstraints directory\"\nlevel=WARN msg=\"Couldn't "
       "find/read file: "},
      {"add-on names at the key limit",
       {{"packages/" + name24 + ".x/p.yml", "spec: {version: '1'}\n"},
        {"packages/" + name25 + ".x/p.yml", "spec: {version: '1'}\n"}},
       {"corvan-system.guest.kubernetes.addons." + name24},
       {"corvan-system.guest.kubernetes.addons." + name25},
       "",
       ""},
      {"package without spec.version",
       {{"packages/foo.corvan.com/package.yml", "spec: {other: 1}\n"}},
       {},
       {},
       "failed to create QKR metadata OVF properties: failed to read addon version for ",
       ""},
      {"package without spec",
       {{"packages/foo.corvan.com/package.yml", "kind: X\n"}},
       {},
       {},
       "failed to create QKR metadata OVF properties: failed to read addon version for ",
       ""},
      {"metadata files carry no version",
       {{"packages/foo.corvan.com/metadata.yml", "spec: {version: 9}\n"},
        {"packages/foo.corvan.com/package.yml", "spec: {x: 1}\n"}},
       {},
       {},
       "failed to create QKR metadata OVF properties: failed to read addon version",
       ""},
      {"the older release file",
       {{"config/KubernetesRelease.yml", ""},
        {"config/MirelKubernetesRelease.yml",
         "apiVersion: run.mirel.corvan.com/v1alpha3\nkind: MirelKubernetesRelease\n"
         "metadata: {name: mkr-a}\nspec: {version: v1}\n"}},
       {"corvan-system.mkr"},
       {},
       "",
       "level=WARN msg=\"failed to read KR file: "},
      {"a release of another API version",
       {{"config/KubernetesRelease.yml",
         "apiVersion: run.mirel.corvan.com/v1alpha2\nkind: MirelKubernetesRelease\n"
         "metadata: {name: a}\nspec: {version: v1}\n"}},
       {},
       {"corvan-system.mkr"},
       "",
       ""},
      {"no release at all",
       {{"config/KubernetesRelease.yml", ""}},
       {},
       {},
       "failed to create QKR metadata OVF properties: failed to fetch KR data: failed to read MKR "
       "file: ",
       ""},
      {"a compatibility template that is not JSON",
       {{"compatibility/corvan-system.compatibilityoffering.json", "{${X}"}},
       {},
       {},
       "failed to create non-addon OVF properties: failed to substitute data: failed to unmarshal "
       "substituted data: ",
       ""},
      {"a config entry that is a folder",
       {{"config/dir/x.yml", "a: 1\n"}},
       {},
       {},
       "failed to create QKR metadata OVF properties: failed to read file ",
       ""},
      // A file name that would clear the screen is logged quoted.
      {"a constraint file named with an escape sequence",
       {{"qkrconstraints/a\x1b[2J.json", "{}\n"}},
       {"a\x1b[2J"},
       {},
       "",
       "/qkrconstraints/a\\x1b[2J.json\"\n"},
  };
  for (const auto& c : cases) {
    Files files = Minimal();
    for (const auto& [k, v] : c.changes) {
      // Empty text erases the entry, so this table cannot describe a file that exists but is
      // empty.
      if (v.empty()) files.erase(k);
      else files[k] = v;
    }
    const BuildResult r = Build(files);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.status.has_value()) << c.name << ": " << r.status.error().Message();
    } else {
      ASSERT_FALSE(r.status.has_value()) << c.name;
      // Only the start is compared, because the message goes on with details such as a path in the
      // temporary folder, which differs from run to run.
      EXPECT_TRUE(r.status.error().Message().starts_with(c.want_error)) << c.name << ": " << r.status.error().Message();
    }
    for (const auto& k : c.present) EXPECT_TRUE(r.properties.contains(k)) << c.name << ": " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(r.properties.contains(k)) << c.name << ": " << k;
    EXPECT_NE(r.log.find(c.want_log), std::string::npos) << c.name << ": " << r.log;
    // Checked for every case, but it matters for the constraint file with an escape byte in its
    // name: the property key keeps the raw byte, while the log must show it as the four characters
    // \x1b.
    EXPECT_EQ(r.log.find('\x1b'), std::string::npos) << c.name << ": " << r.log;
    EXPECT_EQ(r.stdout_text, "") << c.name;
  }
}

// With only the older release file present, every reading falls back to it, and each fallback may
// leave just one warning.
TEST(CreateOVFProperties, ReleaseFileFallbackIsLoggedOncePerReading) {
  Files files = Minimal();
  files.erase("config/KubernetesRelease.yml");
  files["config/MirelKubernetesRelease.yml"] =
      "apiVersion: run.mirel.corvan.com/v1alpha3\nkind: MirelKubernetesRelease\nmetadata: {name: m}\nspec: {version: v1}\n";
  const BuildResult r = Build(files);
  ASSERT_TRUE(r.status.has_value());
  // One record each.
  std::size_t count = 0;
  std::istringstream lines(r.log);
  const std::string record = "level=WARN msg=\"failed to read KR file: ";
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(record)) {
      ++count;
      // Searching from the end of the record's own prefix finds a second copy of the phrase, which
      // would mean that an already worded error was wrapped again.
      EXPECT_EQ(line.find("failed to read KR file: ", record.size()), std::string::npos) << line;
    }
  // The run is expected to read the release three times, each reading warning once.
  EXPECT_EQ(count, 3u) << r.log;
  EXPECT_EQ(r.stdout_text, "");
}

TEST(MergeCallerProperties, BuiltInsDroppedOverridesKeptValuesEscapedOnce) {
  PropertyMap generated = {{"corvan-system.mkr", "generated"}, {"x", "y"}};
  // Covers the three outcomes at once: BUILD_DATE is a built-in key and vanishes,
  // corvan-system.mkr is replaced, and note is new. Its < becomes &lt; and not &amp;lt;, which
  // shows a single pass of escaping, and the generated x stays as it was.
  MergeCallerProperties(generated, {{"BUILD_DATE", "no"}, {"corvan-system.mkr", "mine"}, {"note", "a<b&\"c\""}});
  EXPECT_EQ(generated, (PropertyMap{{"corvan-system.mkr", "mine"}, {"note", "a&lt;b&amp;&quot;c&quot;"}, {"x", "y"}}));
  EXPECT_TRUE(IsBuiltInOVFKey("corvan-system.mkr.os-variant"));
  // Built-in keys are matched with their case, so the lower-case spelling is an ordinary key.
  EXPECT_FALSE(IsBuiltInOVFKey("build_date"));
}

TEST(SubstituteData, Placeholders) {
  // Filled by position: image, Kubernetes, cloud-init, CoreDNS, etcd.
  VersionMaps v{"img", "v1.33.1", "22.4.2", "v1.12+b", "v3.5+b.2"};
  // The component versions have + turned into _, so v3.5+b.2 comes out as v3.5_b.2, while
  // DIST_VERSION keeps its +. An unknown placeholder stays as written, and the members come back
  // sorted although z was first.
  EXPECT_EQ(SubstituteData(R"({"z":"${DIST_VERSION}","a":"${ETCD_VERSION}","c":"${COREDNS_VERSION}","u":"${UNKNOWN}","n":1.5})",
                           v, "v1.33.1+b-rel.3")
                .value(),
            R"({"a":"v3.5_b.2","c":"v1.12_b","n":1.5,"u":"${UNKNOWN}","z":"v1.33.1+b-rel.3"})");
  // A value holding placeholder syntax is not expanded again.
  v.Image = "${DIST_VERSION}";
  EXPECT_EQ(SubstituteData(R"({"i":"${IMAGE_VERSION}"})", v, "r").value(), R"({"i":"${DIST_VERSION}"})");
  EXPECT_EQ(ConvertToXML(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// The compatibility files come from the distribution image: many "${" openings, closed once at
// the very end or never, are copied through in one pass (each used to rescan the rest).
TEST(SubstituteData, ManyOpeningsStayLinear) {
  // About a million openings, two megabytes of text, enough for a rescan from every opening to be
  // noticed as a very slow test.
  std::string many;
  for (std::size_t i = 0; i < (1u << 20); ++i) many += "${";
  for (const std::string& body : {many, many + "}", many + "DIST_VERSION}"}) {
    const std::string doc = "\"" + body + "\"";
    auto out = SubstituteData(doc, VersionMaps{}, "r");
    ASSERT_TRUE(out) << out.error().Message();
    // In the third body the last opening joins DIST_VERSION} to form a real placeholder, so the
    // result has one opening, two characters, fewer and ends in r. The other two bodies must come
    // back unchanged.
    const std::string want = body.ends_with("DIST_VERSION}") ? "\"" + many.substr(2) + "r\"" : doc;
    // Comparing inside EXPECT_TRUE keeps megabytes of text out of a failure message.
    EXPECT_TRUE(*out == want) << out->size() << " bytes";
  }
}

// The ownership rule spelled out, one package after another, as the matcher must reproduce it.
std::size_t FirstOwner(const std::vector<std::string>& package_paths, std::string name) {
  // Only the file name is lower-cased. The package text keeps its case, so a package name with an
  // upper-case letter is not found in any file name.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::size_t i = 0; i < package_paths.size(); ++i) {
    const std::string& p = package_paths[i];
    // Without a slash rfind gives npos, and adding one wraps to 0, so the whole path is used.
    // Cutting at the first dot then makes antrea-ovn of antrea-ovn.corvan.com and nothing at all
    // of .hidden.
    std::string base = p.substr(p.rfind('/') + 1);
    base = base.substr(0, base.find('.'));
    std::string needle;
    // The whole path is searched, so a parent folder called pv-csi gives every package below it
    // the text csi.
    if (p.find("pv-csi") != std::string::npos) needle = "csi";
    else
      for (char c : base)
        if (std::isalnum(static_cast<unsigned char>(c))) needle += c;
    // The lowest index wins, not the longest match: antrea-ovn-config.yml belongs to antrea when
    // that package comes before antrea-ovn. An empty text is found at position 0 of any name, so
    // .hidden takes whatever earlier packages did not.
    if (name.find(needle) != std::string::npos || name.find(base) != std::string::npos) return i;
  }
  return AddonFileOwners::kNone;
}

// Config files go to the first package whose name or letters their lower-cased name holds:
// overlapping names, an upper-case package that only its letters can match, a pv-csi package
// and a package whose name has no letters (matching everything) against generated names.
TEST(AddonFileOwners, AgreeWithTheRuleOnGeneratedNames) {
  // The aba, bab, abab, ba set has texts that end inside one another, so a match may have to be
  // reported through a fallback: xabab holds all four and must go to aba, the first.
  const std::vector<std::vector<std::string>> package_sets = {
      {"/m/packages/antrea.corvan.com", "/m/packages/antrea-ovn.corvan.com", "/m/packages/ovn.corvan.com"},
      {"/m/packages/strato-pv-csi.corvan.com", "/m/packages/strato-cpi.corvan.com", "/m/packages/csi"},
      {"/m/packages/Calico.corvan.com", "/m/packages/guest-cluster-auth-service.corvan.com", "/m/packages/ab"},
      {"/m/packages/aba", "/m/packages/bab", "/m/packages/abab", "/m/packages/ba"},
      {"/pv-csi/packages/x.y", "/pv-csi/packages/z"},
      {"/m/packages/zz", "/m/packages/.hidden", "/m/packages/a"},
      {},
  };
  // A fixed seed, with plain modulo instead of a library distribution, gives the same names on
  // every platform, so a failure can be repeated.
  std::mt19937 random(7);
  const std::string alphabet = "abnsoxtrecvpiABNOC-._0";
  for (const auto& packages : package_sets) {
    const AddonFileOwners owners(packages);
    std::vector<std::string> names = {"antrea-ovn-config.yml", "OVN.yaml", "strato-csi.yml", "CalicoConfig.yml",
                                      "calico.yml", "gc-auth.yml", "guest-cluster-auth-service-x", "bab", "xabab",
                                      "OSImage-1.yml", ""};
    for (int i = 0; i < 2000; ++i) {
      // Lengths run from 0 to 11, so the empty name is tried too.
      std::string n(random() % 12, 'a');
      for (char& c : n) c = alphabet[random() % alphabet.size()];
      names.push_back(n);
    }
    for (const auto& n : names) EXPECT_EQ(owners.Owner(n), FirstOwner(packages, n)) << n;
  }
}

// A distribution image with tens of thousands of packages and config files: each name is read
// once (matching every file against every package took minutes).
TEST(AddonFileOwners, ManyPackagesAndFiles) {
  std::vector<std::string> packages;
  // The closing q keeps the names apart: p12q does not hold p1q, whereas p12 would hold p1 and go
  // to the wrong index.
  for (int i = 0; i < 40000; ++i) packages.push_back(fmt::format("/m/packages/p{}q.corvan.com", i));
  const AddonFileOwners owners(packages);
  for (int i = 0; i < 40000; ++i) {
    // The upper-case P and Q also require the matcher to lower-case the file name.
    ASSERT_EQ(owners.Owner(fmt::format("P{}Q-config.yml", i)), static_cast<std::size_t>(i));
    ASSERT_EQ(owners.Owner(fmt::format("r{}-config.yml", i)), AddonFileOwners::kNone);
  }
}

TEST(WalkDecodedValues, GetAndSet) {
  // In the error cases the message names the path only as far as the walk got: nothing, x stops at
  // "nothing", and top, x stops at "top" because a text cannot be entered. Types are reported by
  // their Go names.
  const Json doc = Json::parse(R"({"spec": {"version": "1", "list": [1], "n": 2}, "top": "t"})");
  const struct {
    std::vector<std::string> keys;
    std::string want;  // value, or the error text
  } cases[] = {
      {{"spec", "version"}, "1"},
      {{}, "empty path"},
      {{"spec", "missing"}, "missing required field \"spec.missing\""},
      {{"nothing", "x"}, "missing required field \"nothing\""},
      {{"top", "x"}, "field \"top\" has unexpected type string, want map"},
      {{"spec", "n"}, "field \"spec.n\" has unexpected type int, want string"},
      {{"spec", "list"}, "field \"spec.list\" has unexpected type []interface {}, want string"},
  };
  for (const auto& c : cases) {
    auto got = GetMapStringField(doc, c.keys);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
  Json edit = doc;
  EXPECT_TRUE(SetMapStringField(edit, {"spec", "version"}, "2"));
  EXPECT_EQ(edit["spec"]["version"], "2");
  // Neither a missing mapping on the way nor a text in its place is created or overwritten; the
  // check of top below confirms that the refused calls left it alone.
  EXPECT_FALSE(SetMapStringField(edit, {"spec", "releaseFilter", "ref", "name"}, "x"));
  EXPECT_FALSE(SetMapStringField(edit, {"top", "x"}, "x"));
  EXPECT_FALSE(SetMapStringField(edit, {}, "x"));
  EXPECT_EQ(edit["top"], "t");
}

TEST(OpenCustomProperties, WrongJSONTypes) {
  platform::testing::TempDir dir("ova-props-file");
  const fs::path p = fs::path(dir.path()) / "p.json";
  for (const char* bad : {R"({"a":1})", R"(["a"])", R"({"a":)", R"({"a":{"b":"c"}})"}) {
    // Reopening truncates the file, so each round sees only its own text: a number, an array, a
    // document cut short and a nested object.
    std::ofstream(p) << bad;
    auto r = OpenCustomProperties(p.string());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("failed to unmarshal custom properties: ")) << r.error().Message();
  }
  // A JSON null is no error; it reads as an empty map.
  std::ofstream(p) << "null";
  EXPECT_TRUE(OpenCustomProperties(p.string()).value().empty());
}

}  // namespace
}  // namespace internal::ova
