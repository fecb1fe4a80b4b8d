/*
 * Checks the rewrite of the release metadata from end to end, and its text helpers one at a time.
 * The end-to-end tests build a Fixture, which copies the test metadata into a scratch tree, run
 * UpdateQKRMetadata on the copy and compare what is left on disk with golden files or with a
 * snapshot taken before. Some then hand the same folder to CustomOVFProperties, whose output holds
 * base64 of gzip; a short chain of helpers turns that back into text so that it can be compared.
 * The walk of the config folder is tested on small trees written by the tests, and the naming and
 * version functions on tables of inputs and expected results.
 */
#include "internal/ova/metadata.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "internal/ova/ova.h"
#include "internal/ova/properties.h"
#include "internal/ova/test_files.h"
#include "pkg/imagename/imagename.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/gocompat/base64.h"
#include "platform/gojson/parse.h"
#include "platform/testing/growth.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::ova {
namespace {

namespace fs = std::filesystem;
using test::Put;
using test::Slurp;
using test::kTestData;
using Json = nlohmann::ordered_json;


// Compares text with a golden file; OVA_UPDATE_GOLDEN=1 rewrites the golden file instead.
void ExpectGolden(const fs::path& golden, const std::string& text) {
  // The mere presence of the variable counts, whatever its value. In this mode the golden file is
  // written and the function returns without comparing anything.
  if (std::getenv("OVA_UPDATE_GOLDEN")) {
    Put(golden, text);
    return;
  }
  // ASSERT in a void function leaves this helper and not the test, so a file without a golden
  // counterpart is reported by path and the caller's loop goes on to the next one.
  ASSERT_TRUE(fs::exists(golden)) << golden;
  EXPECT_EQ(text, Slurp(golden)) << golden;
}

// Undoes one level of XML escaping in a single scan from left to right. What has been written to
// out is not looked at again, so "&amp;lt;" gives "&lt;" and not "<": the first five characters
// become "&" and "lt;" is copied as it is. An ampersand that starts none of the five entities is
// copied too.
std::string UnXML(std::string s) {
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&quot;", "\""}, {"&amp;", "&"}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool hit = false;
    for (const auto& [from, to] : entities) {
      // compare cuts its range at the end of s, so an entity broken off at the end simply does not
      // match.
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

// Inflates one gzip stream held in memory. The checks are EXPECT and not ASSERT because ASSERT
// cannot be used in a function that returns a value. 10 bytes is the length of the fixed gzip
// header, and 0x1f 0x8b are the two bytes a gzip stream begins with.
std::string Gunzip(const std::string& gz) {
  EXPECT_GE(gz.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  z_stream z{};
  // 15 is the largest window size; adding 16 makes zlib expect a gzip header and trailer instead
  // of its own wrapper. Without the 16, gzip input is rejected as a data error.
  inflateInit2(&z, 15 + 16);
  // The cast only satisfies zlib's non-const field type: inflate reads the input and does not
  // write to it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  // The output buffer is handed over afresh in each round, and the loop goes on while inflate
  // reports progress. Input that stops too early ends it with a buffer error once nothing more can
  // be read, so it cannot spin forever and the check of rc below fails.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // The bytes produced in this round are the buffer size less what is still free: a text of 5000
    // bytes arrives as 4096 and then 904.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// The packed form is base64 around gzip, so the layers come off in that order. Text that is not
// base64 is recorded as a failure and yields an empty string, which lets the caller finish its
// listing.
std::string Unpack(const std::string& base64) {
  auto gz = platform::gocompat::Base64Decode(base64);
  EXPECT_TRUE(gz) << base64;
  return gz ? Gunzip(*gz) : std::string();
}

// The property file in a form people can review: every packed value unpacked to its text.
std::string ReadableProperties(const std::string& file) {
  auto props = OpenCustomProperties(file);
  EXPECT_TRUE(props.has_value());
  std::string out;
  for (const auto& [key, stored] : *props) {
    // The stored value is escaped for XML, so this has to come before parsing: the quotes of a
    // JSON value would otherwise still be entities.
    const std::string value = UnXML(stored);
    out += "== " + key + "\n";
    auto json = platform::gojson::Parse(value);
    // The shape of the value decides how it is shown: an object of type "inline" has its name,
    // version and unpacked content printed, an array is taken as a list of named packed items,
    // other JSON is printed as it stands, and what is not JSON is taken as packed text. is_object
    // is asked first because value() throws on anything but an object.
    if (json && json->is_object() && json->value("type", "") == "inline") {
      out += "name=" + (*json)["name"].get<std::string>() + " version=" + (*json)["version"].get<std::string>() + "\n";
      out += Unpack((*json)["value"].get<std::string>());
    } else if (json && json->is_array()) {
      for (const auto& osi : *json)
        out += "-- " + osi["name"].get<std::string>() + "\n" + Unpack(osi["value"].get<std::string>());
    } else if (json) {
      out += value + "\n";
    } else {
      out += Unpack(value) + "\n";
    }
  }
  return out;
}

// A copy of the fixture metadata folder in a scratch tree, with the artefacts folder named
// after the image.
struct Fixture {
  // Has to stay the first member: members are initialised in the order of their declaration, and
  // both paths below are built from dir.path().
  platform::testing::TempDir dir{"ova-metadata"};
  fs::path metadata = fs::path(dir.path()) / "cache" / "metadata";
  // UpdateQKRMetadata demands that this folder's name end with one of the rewritten OS image
  // names, so it has to agree with the fixture's OS image and with the default suffix of Rewrite.
  // Tests that want the mismatch rename the folder and change this member.
  fs::path artifacts = fs::path(dir.path()) / "out" / "ubuntu-immutable-2204-amd64-v1.33.1-rel.3";
  Fixture() {
    // A recursive copy creates the target folder itself but not its parents, so "cache" has to
    // exist first.
    fs::create_directories(metadata.parent_path());
    fs::copy(kTestData / "metadata", metadata, fs::copy_options::recursive);
    fs::create_directories(artifacts);
  }
  // Reads the member paths at the time of the call, so a test may move folders and reassign
  // artifacts beforehand. It may be called again on the same tree, as the test of an interrupted
  // bake does.
  platform::errors::Status Rewrite(const std::string& suffix = "rel.3") {
    return UpdateQKRMetadata((metadata / "kubernetes_config.json").string(), "ubuntu-2204-efi",
                             metadata.string(), suffix, artifacts.string(), "registry.example/k8s:v1.33.1");
  }
};

// Rewrites the fixture, packs it into the property file and compares both results with golden
// files, then does the same again on the tree that is already rewritten.
TEST(UpdateQKRMetadata, FixtureRewrittenToGoldenFiles) {
  Fixture f;
  ASSERT_TRUE(f.Rewrite().has_value());
  CustomOVFProperties builder;
  const fs::path props = fs::path(f.dir.path()) / "cache" / "custom_ovf_properties.json";
  // Held in an optional so that reset() can end the capture right after its text is copied, before
  // the assertions run, and not at the end of the test.
  std::optional<platform::testing::CapturedLog> log;
  log.emplace();
  // GoogleTest allows one stdout capture at a time, so it has to be closed by GetCapturedStdout
  // before any assertion can leave the test. That is why st is checked only further down.
  testing::internal::CaptureStdout();
  auto st = builder.CreateOVFProperties((f.metadata / "kubernetes_config.json").string(), f.metadata.string(),
                                        props.string());
  const std::string stdout_text = testing::internal::GetCapturedStdout();
  const std::string logged = log->str();
  log.reset();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Goes through the files produced, so one that has no golden counterpart fails the test as well
  // as one whose text differs.
  for (const auto& entry : fs::recursive_directory_iterator(f.metadata)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), f.metadata);
    ExpectGolden(kTestData / "golden" / "metadata" / rel, Slurp(entry.path()));
  }
  ExpectGolden(kTestData / "golden" / "properties.txt", ReadableProperties(props.string()));
  // The mask leaves the nine permission bits, which must be exactly 0600: the owner reads and
  // writes, nobody else has access.
  EXPECT_EQ(fs::status(props).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(stdout_text, "");
  EXPECT_NE(logged.find("level=DEBUG msg=\"reading QKR constraint file\" file=" +
                        (f.metadata / "qkrconstraints" / "platform-version.json").string() + "\n"),
            std::string::npos)
      << logged;
  // The version grows a suffix that contains the old one: it is added once.
  const std::string all = Slurp(f.metadata / "config" / "pv-csi-config.yml") +
                          Slurp(f.metadata / "kubernetes_config.json") +
                          Slurp(f.metadata / "static-resources" / kStaticResourcesFile);
  EXPECT_EQ(all.find("rel.3-rel.3"), std::string::npos) << all;
  // An ampersand escaped twice would show like this: "&" becomes "&amp;" and then "&amp;amp;".
  EXPECT_EQ(all.find("&amp;amp;"), std::string::npos);

  // A bake killed part way and run again: the scratch file of an interrupted write is ignored
  // and rewriting what is already rewritten changes nothing.
  Put(f.metadata / "config" / ".os-image.yaml.tmp-0123456789abcdef", "kind: OSImage\nspec: {os: {name: half");
  ASSERT_TRUE(f.Rewrite().has_value());
  testing::internal::CaptureStdout();
  st = builder.CreateOVFProperties((f.metadata / "kubernetes_config.json").string(), f.metadata.string(),
                                   props.string());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  for (const auto& entry : fs::recursive_directory_iterator(f.metadata)) {
    if (!entry.is_regular_file() || entry.path().filename().string().ends_with(".tmp-0123456789abcdef")) continue;
    // Compared directly and not through ExpectGolden, so that even with OVA_UPDATE_GOLDEN set the
    // second run is held against the files written after the first.
    EXPECT_EQ(Slurp(entry.path()), Slurp(kTestData / "golden" / "metadata" / fs::relative(entry.path(), f.metadata)))
        << entry.path();
  }
  EXPECT_EQ(ReadableProperties(props.string()), Slurp(kTestData / "golden" / "properties.txt"));
}

// Each case spoils one thing in a fresh fixture. The prefix of the expected error shows which step
// noticed it: a bad release version stops the walk, while a missing release file gets through the
// walk and fails in the release step, with an empty path in the message.
TEST(UpdateQKRMetadata, EdgeCases) {
  const struct {
    std::string name;
    // Takes the fixture by reference because a case may change its paths as well as its files.
    std::function<void(Fixture&)> prepare;
    std::string suffix;
    std::string want_error;  // empty: success
  } cases[] = {
      {"artefacts folder matching no OS image", [](Fixture& f) {
         fs::rename(f.artifacts, f.artifacts.parent_path() / "ubuntu-2204-amd64-v1.33.1-rel.3");
         // Rewrite passes this member on, so it has to follow the rename; the new name lacks the
         // "immutable" piece that the rewritten OS image name has.
         f.artifacts = f.artifacts.parent_path() / "ubuntu-2204-amd64-v1.33.1-rel.3";
       }, "rel.3", ErrOSImageNameMismatch.Message()},
      {"no release file", [](Fixture& f) { fs::remove(f.metadata / "config" / "KubernetesRelease.yml"); },
       "rel.3", "failed to update QKR file: failed to update QKR : failed to read YAML file : open : "},
      {"release version not text", [](Fixture& f) {
         // An unquoted 7 is a number in YAML, and the version is expected to be a string.
         Put(f.metadata / "config" / "KubernetesRelease.yml",
             "kind: KubernetesRelease\nmetadata: {name: a}\nspec: {version: 7, kubernetes: {version: v1}}\n");
       }, "rel.3", "failed to read config folder: failed to walk config directory: spec.version is not a string in "},
      {"OS image without spec.os", [](Fixture& f) {
         // The kind is right, so the walk accepts the file; the text where a map belongs is
         // noticed only when the OS image is updated.
         Put(f.metadata / "config" / "OSImage-ubuntu.yml", "kind: OSImage\nspec: {os: text}\n");
       }, "rel.3", "failed to update OSImage files: unexpected type for spec.os in "},
      {"missing config folder", [](Fixture& f) { fs::remove_all(f.metadata / "config"); }, "rel.3",
       "failed to read config folder: failed to walk config directory: failed to read YAML file "},
      {"a FIFO among the config files", [](Fixture& f) {
         // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would
         // hang the bake here. The case expects an error instead.
         ASSERT_EQ(mkfifo((f.metadata / "config" / "zz.yml").c_str(), 0644), 0);
       }, "rel.3", "failed to read config folder: failed to walk config directory: failed to read YAML file "},
      {"a link to a host file among the config files", [](Fixture& f) {
         fs::create_symlink("/etc/passwd", f.metadata / "config" / "passwd.yml");
       }, "rel.3", "failed to read config folder: failed to walk config directory: failed to read YAML file "},
      {"an OVA of the new name already there", [](Fixture& f) {
         // An OVA that already carries the new name does not stop the rewrite: the case expects
         // success.
         Put(f.artifacts / "ubuntu-immutable-2204-amd64-v1.33.1-rel.3.ova", "");
         Put(f.metadata / "config" / "OSImage-ubuntu.yml",
             Slurp(f.metadata / "config" / "OSImage-ubuntu.yml") + "# efi\n");
       }, "rel.3", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.prepare(f);
    auto st = f.Rewrite(c.suffix);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      // Has to be an ASSERT, since the next line calls error(), which exists only on failure.
      ASSERT_FALSE(st.has_value()) << c.name;
      // Compared as a prefix because several messages go on with a path in the scratch folder,
      // which is not known in advance.
      EXPECT_TRUE(st.error().Message().starts_with(c.want_error)) << c.name << ": " << st.error().Message();
    }
  }
}

// The metadata tree comes from the distribution image: a folder of it that is a link (to a
// host folder, say) must neither have its files rewritten nor packed into the OVF properties.
TEST(UpdateQKRMetadata, FoldersLinkedOutOfTheTreeAreRefused) {
  // The empty name stands for the metadata folder itself.
  for (const std::string folder : {"", "config", "packages", "compatibility", "qkrconstraints", "static-resources"}) {
    SCOPED_TRACE(folder.empty() ? "metadata" : folder);
    Fixture f;
    // Joining an empty name would add a trailing slash, and the path would then no longer be the
    // text looked for in the error message.
    const fs::path inside = folder.empty() ? f.metadata : f.metadata / folder;
    const fs::path outside = fs::path(f.dir.path()) / "host" / "folder";
    fs::create_directories(outside.parent_path());
    // The folder is moved and a link put in its place, so its files can still be reached under the
    // old path. Code that followed the link would find everything it needs and succeed.
    fs::rename(inside, outside);
    Put(outside / "secret.json", "\"hunter2\"");
    fs::create_directory_symlink(outside, inside);
    std::map<fs::path, std::string> before;
    // Taken after the extra file is written and before either stage runs, so the comparison at the
    // end covers that file too.
    for (const auto& e : fs::recursive_directory_iterator(outside))
      if (e.is_regular_file()) before[e.path()] = Slurp(e.path());

    auto rewritten = f.Rewrite();
    CustomOVFProperties builder;
    const fs::path props = fs::path(f.dir.path()) / "cache" / "custom_ovf_properties.json";
    testing::internal::CaptureStdout();
    // Packing is tried although the rewrite should already have failed: it has to refuse the link
    // by itself and not rely on the earlier stage.
    auto packed = builder.CreateOVFProperties((f.metadata / "kubernetes_config.json").string(),
                                              f.metadata.string(), props.string());
    testing::internal::GetCapturedStdout();
    for (const auto* st : {&rewritten, &packed}) {
      if (st->has_value()) {
        // Records the failure and goes on, so that error() is not called on a success and the
        // other stage is still checked.
        ADD_FAILURE() << "succeeded";
        continue;
      }
      EXPECT_NE(st->error().Message().find(inside.string() + ": a symbolic link where a folder is expected"),
                std::string::npos)
          << st->error().Message();
    }
    EXPECT_FALSE(fs::exists(props));
    for (const auto& [path, text] : before) EXPECT_EQ(Slurp(path), text) << path;
  }
}

// The name check comes after the OS image step, so a mismatch leaves those files already
// rewritten. The returned error must still be recognised by Is, which callers can use without
// comparing message text.
TEST(UpdateQKRMetadata, MismatchLeavesOSImagesRewrittenAndIsTheSentinel) {
  Fixture f;
  // Still ends in the release suffix, so the OS image name is the one thing that does not fit.
  const fs::path other = f.artifacts.parent_path() / "something-else-rel.3";
  fs::rename(f.artifacts, other);
  f.artifacts = other;
  auto st = f.Rewrite();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::errors::Is(st.error(), ErrOSImageNameMismatch));
  EXPECT_NE(Slurp(f.metadata / "config" / "OSImage-ubuntu.yml").find("name: ubuntu-immutable-2204-amd64-v1.33.1-rel.3"),
            std::string::npos);
}

// The release version already ends in rel.3, so the old and new versions are the same and there is
// nothing to replace in the add-on file or kubernetes_config.json. The static resources must be
// brought up to date all the same.
TEST(UpdateQKRMetadata, EqualVersionsStillSyncStaticResources) {
  Fixture f;
  // A release version whose last piece is already the suffix keeps its version.
  Put(f.metadata / "config" / "KubernetesRelease.yml",
      "apiVersion: kubernetes.corvan.com/v1alpha1\nkind: KubernetesRelease\nmetadata: {name: v1.33.1---build.1-rel.2}\n"
      "spec: {version: v1.33.1-rel.3, kubernetes: {version: v1.33.1+build.1}}\n");
  // Read after the release file is replaced but before the rewrite, to show that both files stay
  // the same byte for byte.
  const std::string addon_before = Slurp(f.metadata / "config" / "pv-csi-config.yml");
  const std::string config_before = Slurp(f.metadata / "kubernetes_config.json");
  ASSERT_TRUE(f.Rewrite().has_value());
  EXPECT_EQ(Slurp(f.metadata / "config" / "pv-csi-config.yml"), addon_before);
  EXPECT_EQ(Slurp(f.metadata / "kubernetes_config.json"), config_before);
  const std::string resources = Slurp(f.metadata / "static-resources" / kStaticResourcesFile);
  EXPECT_NE(resources.find("            name: auth-release-v1.33.1---build.1\n"), std::string::npos) << resources;
}

// Shows where the walk takes its names from: a version piece in the artefacts folder's name comes
// before the one in the release file. For the release version, a last piece rel.2 gives way to
// rel.3, and a version without such a piece gets rel.3 appended.
TEST(ConfigFolderWalk, NamesAndVersions) {
  const struct {
    std::string version, artifacts, k8s, new_name, new_version;
  } cases[] = {
      {"v1.33.1+build.1-rel.2", "/o/ubuntu-2204-amd64-v1.33.1-rel.3", "v1.33.1", "v1.33.1-rel.3",
       "v1.33.1+build.1-rel.3"},
      {"v1.33.1+build.1", "/o/ubuntu-2204-amd64-v1.33.1-rel.3", "v1.33.1", "v1.33.1-rel.3", "v1.33.1+build.1-rel.3"},
      // A folder name with "---" keeps the release's Kubernetes version and the cut name.
      {"v1.33.1+build.1-rel.2", "/o/node-v1.33.1---build.1-rel.3", "v1.33.1---build.1", "v1.33.1---build.1-rel.3",
       "v1.33.1+build.1-rel.3"},
      // No "v" piece in the folder name: the vendor qualifier is cut from the release's version.
      {"v1.33.1+build.1-rel.2", "/o/node-rel.3", "v1.33.1", "v1.33.1-rel.3", "v1.33.1+build.1-rel.3"},
  };
  for (const auto& c : cases) {
    platform::testing::TempDir dir("ova-walk");
    const fs::path config = fs::path(dir.path()) / "config";
    Put(config / "kr.yaml", "kind: KubernetesRelease\nmetadata: {name: v1.33.1---build.1-rel.2}\n"
                            "spec: {version: " + c.version + ", kubernetes: {version: v1.33.1+build.1}}\n");
    // A second release in a hidden folder; the walk has to pass it by, or it would compete with
    // kr.yaml.
    Put(config / ".git" / "x.yaml", "kind: KubernetesRelease\n");
    // Lies one level down to show that ordinary subfolders are walked; a kind that is neither
    // release nor image makes it an add-on file.
    Put(config / "sub" / "addon.yaml", "kind: Other\n");
    auto scan = ConfigFolderWalk(dir.path(), "rel.3", c.artifacts);
    ASSERT_TRUE(scan.has_value()) << scan.error().Message();
    EXPECT_EQ(scan->K8sVersion, c.k8s) << c.artifacts;
    EXPECT_EQ(scan->NewKRName, c.new_name) << c.artifacts;
    EXPECT_EQ(scan->NewKRVersion, c.new_version) << c.version;
    // Comparing the whole list also proves that neither the release file nor the one under .git
    // was taken for an add-on.
    EXPECT_EQ(scan->AddonFiles, std::vector<std::string>{(config / "sub" / "addon.yaml").string()});
    EXPECT_EQ(scan->StaticResourcesFile, "");
  }
}

// The config folder comes from the distribution image and may hold very many files: the walk
// keeps each add-on file once without comparing it with every earlier one (comparing made 50,000
// files take about 8 s, 80,000 about 20 s): ten times the files take about ten times as long.
TEST(ConfigFolderWalk, ManyFilesStayLinear) {
  platform::testing::TempDir dir("ova-walk");
  const fs::path config = fs::path(dir.path()) / "config";
  fs::create_directories(config);
  // Kept outside the lambda so that a larger size adds just the files still missing: going from
  // 2000 to 20000 writes 18000 more.
  int made = 0;
  std::vector<std::string> found;
  const auto files = [&](int n) {
    // The zero-padded number makes the order by name the same as the order by number, which the
    // check of the last file relies on.
    for (; made < n; ++made) std::ofstream(config / fmt::format("f{:06}.yaml", made)) << "kind: Other\n";
  };
  const auto walk = [&] {
    auto scan = ConfigFolderWalk(dir.path(), "rel.3", "");
    ASSERT_TRUE(scan.has_value()) << scan.error().Message();
    found = std::move(scan->AddonFiles);
  };
  EXPECT_TRUE(platform::testing::GrowsLinearly(2000, files, walk));
  // Ten times the starting size of 2000, left in found by a walk of the larger tree.
  ASSERT_EQ(found.size(), 20000u);
  EXPECT_EQ(found.back(), (config / "f019999.yaml").string());
}

// The limit is 63 bytes. 60 bytes and a "-" make 61, which leaves two bytes, so "rel.2" is cut to
// "re"; 57 bytes, a "-" and the five of "rel.2" make exactly 63 and the suffix stays whole.
TEST(TextFunctions, FormatName) {
  const std::string p60(60, 'a');
  const struct {
    std::string suffix;
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {"rel.2", {"ubuntu", "2204", "amd64", "v1.33.1"}, "ubuntu-2204-amd64-v1.33.1-rel.2"},
      {"", {"a", "b"}, "a-b"},
      {"rel.2", {p60}, p60 + "-re"},  // room for two bytes of the suffix
      {"rel.2", {p60 + "ab"}, p60 + "ab"},    // 62 bytes take no suffix
      {"rel.2", {std::string(57, 'a')}, std::string(57, 'a') + "-rel.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatName(c.suffix, c.parts), c.want);
    // Parts that are too long by themselves are not shortened, so the bound is the larger of 63
    // and the first part's length.
    EXPECT_LE(FormatName(c.suffix, c.parts).size(), std::max<std::size_t>(63, c.parts[0].size()));
  }
}

TEST(TextFunctions, VersionsAndNames) {
  // The order is part of the contract: ReplaceVersionVariants pairs old and new variants by
  // position, so a different order would turn one spelling into another.
  EXPECT_EQ(VersionVariants("v1.33.1+build.1-rel.2"),
            (std::vector<std::string>{"v1.33.1+build.1-rel.2", "1.33.1+build.1-rel.2", "v1.33.1-build.1-rel.2",
                                      "1.33.1-build.1-rel.2", "v1.33.1---build.1-rel.2", "1.33.1---build.1-rel.2"}));
  EXPECT_TRUE(VersionVariants("  ").empty());
  const struct {
    std::string text, old_version, new_version, want;
  } replace[] = {
      {"v1.36.0+stub.1 1.36.0-stub.1 v1.36.0---stub.1", "v1.36.0+stub.1", "v1.36.0+stub.1-rel.1",
       "v1.36.0+stub.1-rel.1 1.36.0-stub.1-rel.1 v1.36.0---stub.1-rel.1"},
      {"image:v1.33.1+b-rel.2,1.33.1---b-rel.2", "v1.33.1+b-rel.2", "v1.33.1+b-rel.3",
       "image:v1.33.1+b-rel.3,1.33.1---b-rel.3"},
      {"untouched", "", "v2", "untouched"},
  };
  // In the first case the new version contains the old one. A second look at replaced text would
  // add "-rel.1" again, so this also pins the single pass.
  for (const auto& c : replace) EXPECT_EQ(ReplaceVersionVariants(c.text, c.old_version, c.new_version), c.want);

  EXPECT_EQ(StripK8sVendorQualifier("v1.33.1---build.1"), "v1.33.1");
  EXPECT_EQ(StripK8sVendorQualifier("v1.33.1+build.1"), "v1.33.1");
  EXPECT_EQ(StripK8sVendorQualifier("v1.33.1"), "v1.33.1");
  EXPECT_EQ(ExtractK8sVersionFromFolderName("ubuntu-2204-amd64-v1.33.1-rel.3", "rel.3"), "v1.33.1");
  EXPECT_EQ(ExtractK8sVersionFromFolderName("node-a", ""), "");
  // The build part goes with the cut: "v1.33.1---build.1-rel.3" is cut to "v1.33.1" and then gets
  // "-rel.3" back.
  EXPECT_EQ(NormalizeQKRName("v1.33.1---build.1-rel.3", "rel.3"), "v1.33.1-rel.3");
  EXPECT_EQ(NormalizeQKRName("v1.33.1+b-rel.3", "rel.3"), "v1.33.1-rel.3");
  EXPECT_EQ(NormalizeQKRName("plain", "rel.3"), "plain");
  EXPECT_EQ(OSImageNameStem("lumora", "5.0"), "lumora-50-efi");
  EXPECT_EQ(OSImageNameStem("rhel", "9.6"), "rhel-96-efi");
  // Only the first dot of the OS version is dropped: 22.04.1 becomes 2204.1.
  EXPECT_EQ(OSImageNameStem("ubuntu", "22.04.1"), "ubuntu-2204.1-efi");
}

// The version an image name carries is the one the OS images are named after; with "---" (a "+"
// written so) it runs from the piece before the first "---" to the suffix.
TEST(TextFunctions, KubernetesVersionOfTheImageName) {
  // The suffix has to be given because a pre-release looks just like it: in v1.36.0-rc.1-rel.1
  // nothing but the known "rel.1" tells that "rc.1" belongs to the version.
  const struct {
    std::string name, suffix, want;
  } cases[] = {
      {"ubuntu-2204-amd64-v1.33.1-rel.3", "rel.3", "v1.33.1"},
      {"lumora-immutable-5-amd64-v1.36.0-rc.1-rel.1", "rel.1", "v1.36.0-rc.1"},
      {"ubuntu-2204-amd64-v1.36.0+corvan.1-rel.1", "rel.1", "v1.36.0+corvan.1"},
      {"lumora-5-amd64-v1.36.0---corvan.1-dev.1", "dev.1", "v1.36.0---corvan.1"},
      {"v1.36.0---corvan.1-dev.1", "dev.1", "v1.36.0---corvan.1"},
      {"lumora-5-amd64-rel.1", "rel.1", ""},
      {"node-a", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NameKubernetesVersion(c.name, c.suffix), c.want) << c.name;
}

// The name's version against the one resolved for the distribution image: what both carry is
// compared, the build part only when the image's annotation gave it (a fallback reads it from the
// reference or from the name itself); nothing to compare is agreement.
TEST(TextFunctions, NameKubernetesVersionAgreesWithTheDistribution) {
  using pkg::versiongate::SourceAnnotation;
  using pkg::versiongate::SourceFallback;
  using pkg::versiongate::SourceUnknown;
  // The cases vary one part of the version at a time. A part missing on one side is not compared,
  // so v1.36 agrees with 1.36.0 and v1.37.0-rc.1 with v1.37.0, while v2 already differs from
  // v1.36.0 in the major number. In the "vanilla" case the first piece that begins with "v" is not
  // a version, so the name disagrees although v1.36.0 follows.
  const struct {
    std::string name, raw, source;
    bool agrees;
  } cases[] = {
      {"ubuntu-2204-amd64-v1.36.0-rel.1", "v1.36.0+corvan.1", SourceAnnotation, true},
      {"ubuntu-2204-amd64-v1.35.0-rel.1", "v1.36.0+corvan.1", SourceAnnotation, false},
      {"ubuntu-2204-amd64-v1.36.1-rel.1", "v1.36.0", SourceAnnotation, false},
      {"ubuntu-2204-amd64-v1.36-rel.1", "1.36.0", SourceAnnotation, true},
      {"ubuntu-2204-amd64-v2-rel.1", "v1.36.0", SourceAnnotation, false},
      {"lumora-5-amd64-v1.36.0---corvan.1-dev.1", "v1.36.0+corvan.1", SourceAnnotation, true},
      {"lumora-5-amd64-v1.36.0---corvan.2-dev.1", "v1.36.0+corvan.1", SourceAnnotation, false},
      {"ubuntu-2204-amd64-v1.36.0+corvan.2-rel.1", "v1.36.0+corvan.1", SourceAnnotation, false},
      {"lumora-5-amd64-v1.37.0-rc.1-rel.1", "v1.37.0-rc.2", SourceAnnotation, false},
      {"lumora-5-amd64-v1.37.0-rc.1-rel.1", "v1.37.0", SourceAnnotation, true},
      {"lumora-5-amd64-v1.37.0-rel.1", "v1.37.0-rc.1", SourceAnnotation, true},
      // From the tag (which cannot hold "+") or, for a digest-pinned image, from the name itself.
      {"lumora-immutable-5-amd64-v1.36.0-rel.1", "v1.36.0_corvan.1", SourceFallback, true},
      {"lumora-immutable-5-amd64-v1.35.0-rel.1", "v1.36.0_corvan.1", SourceFallback, false},
      {"lumora-5-amd64-v1.36.0---corvan.1-dev.1", "v1.36.0_corvan.1-dev.1", SourceFallback, true},
      {"lumora-5-amd64-v1.36.0---corvan.2-dev.1", "v1.36.0_corvan.1", SourceFallback, true},
      // A name whose version does not read as one disagrees with any version.
      {"lumora-5-amd64-vm-rel.1", "v1.36.0", SourceAnnotation, false},
      {"lumora-5-amd64-vanilla-v1.36.0-rel.1", "v1.36.0", SourceAnnotation, false},
      // Nothing to compare.
      {"lumora-5-amd64-rel.1", "v1.36.0", SourceAnnotation, true},
      {"lumora-5-amd64-v1.35.0-rel.1", "", SourceUnknown, true},
      {"lumora-5-amd64-v1.35.0-rel.1", "latest", SourceFallback, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " over " + c.raw);
    // Taken from the name by the shared suffix rule, so the table cannot pair a name with a suffix
    // that does not belong to it.
    auto suffix = pkg::imagename::ReleaseSuffix(c.name);
    ASSERT_TRUE(suffix.has_value());
    auto st = CheckNameKubernetesVersion(c.name, *suffix, {c.raw, c.source}, "r.example/k8s:x");
    EXPECT_EQ(st.has_value(), c.agrees) << (st ? "" : st.error().Message());
  }
  // Pins the full message once, outside the table, because it is what tells the user which two
  // versions clash and which settings to change.
  auto st = CheckNameKubernetesVersion("ubuntu-2204-amd64-v1.35.0-rel.1", "rel.1",
                                       {"v1.36.0+corvan.1", SourceAnnotation},
                                       "r.example/k8s:v1.36.0_corvan.1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "metadata name ubuntu-2204-amd64-v1.35.0-rel.1 carries Kubernetes version v1.35.0, but "
            "the Kubernetes distribution image r.example/k8s:v1.36.0_corvan.1 holds "
            "v1.36.0+corvan.1 (from its kubernetes-version annotation): rename metadata.name or "
            "change spec.kubernetesSpec.image");
}

// The suffix rule is pkg::imagename's (tested there); the stage asks it of the folder's base name.
TEST(TextFunctions, ReleaseSuffixOfTheArtefactsFolder) {
  // The trailing slash must not lead to an empty base name.
  EXPECT_EQ(GetQKRSuffix("out/ubuntu-2204-amd64-v1.33.1-rel.3/").value_or("<error>"), "rel.3");
  // Only the last piece is the suffix; "fips" stays part of the name.
  EXPECT_EQ(GetQKRSuffix("/out/node-1.33.1---build.1-fips-rel.3").value_or("<error>"), "rel.3");
  // The plain number 2204 does not pass as a release suffix, and the error quotes the folder's
  // base name, not the whole path.
  auto got = GetQKRSuffix("/out/ubuntu-2204");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "metadata name ubuntu-2204 is not specified in correct format");
}

}  // namespace
}  // namespace internal::ova
