/*
 * Exercises the conversion mostly from end to end: a test writes YAML into its own directory,
 * converts it and checks either the full error message or the fields of the resulting
 * specification. Tables cover refused files, disk sizes, OS names and snapshot pins, while longer
 * documents cover the Linux and Windows parts. Some tests build an Image in code to reach paths
 * the file reader closes off. The fixture's captured log and the feature-flag variable are state
 * that a test may change midway, so the order of steps inside a test matters.
 */
#include "api/convert/convert.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/bounds.h"
#include "platform/testing/hostile_yaml.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace api::convert {
namespace {

namespace fs = std::filesystem;
namespace types = pkg::types;
namespace v1 = api::v1alpha1;
namespace errors = platform::errors;

// Ends just before "spec:", which Convert and the tests add. It is four lines long, and expected
// messages that quote a YAML line number depend on that.
constexpr char kHead[] =
    "apiVersion: imageconfiguration.corvan.com/v1alpha1\n"
    "kind: Image\n"
    "metadata:\n"
    "  name: test-image\n";

// Each test gets a fresh directory for its configuration files, the feature flag unset, and
// the default logger writing into a string.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("BAKER_FF_ALLOW_UNKNOWN_FIELDS");
    // The process id and the test name together keep tests that run in parallel processes out of
    // each other's files.
    dir_ = fs::temp_directory_path() /
           ("convert_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so a test starts from an
    // empty directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("BAKER_FF_ALLOW_UNKNOWN_FIELDS");
    fs::remove_all(dir_);
  }

  // Replaces a file of the same name. The stream is a temporary that closes at the end of its
  // statement, so the content is on file before the path is returned.
  std::string Write(std::string_view name, std::string_view content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // Converts a file made of the common head and spec (indented under "spec:").
  platform::errors::Result<std::unique_ptr<types::AnyBakeSpecs>> Convert(std::string_view spec) {
    // Reuses one file name, so each call replaces the document of the previous one.
    return FromConfigFile(Write("config.yaml", std::string(kHead) + "spec:\n" + std::string(spec)));
  }

  // For documents that must convert. Returns null after recording the failure, because ASSERT
  // macros cannot be used in a function that returns a value; callers assert on the pointer before
  // using it.
  std::unique_ptr<types::AnyBakeSpecs> MustConvert(std::string_view spec) {
    auto s = Convert(spec);
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return nullptr;
    }
    return std::move(*s);
  }

  fs::path dir_;
  // Collects log lines from info level up. GoogleTest builds a new fixture for each test, so the
  // text starts empty; a test that checks several steps clears it in between.
  platform::testing::CapturedLog log_{platform::slog::LevelInfo};
};

// Casting to a reference throws std::bad_cast when the specification is not a Linux one, so a
// wrong type fails the test instead of being read as something else. The result is valid only as
// long as s.
const types::AnyLinuxBakeSpecs& Linux(const types::AnyBakeSpecs& s) {
  return dynamic_cast<const types::AnyLinuxBakeSpecs&>(s);
}

// The rows stop at different stages: reading, the check for zero bytes, and decoding. Comparing
// whole messages also pins the prefix that tells these stages apart.
TEST_F(ConvertTest, BadFilesAreErrorsNamingTheFile) {
  const std::string missing = (dir_ / "missing.yaml").string();
  const std::string empty = Write("empty.yaml", "");
  // One byte over the limit. A file of exactly MaxConfigFileBytes is not covered here.
  const std::string huge = Write("huge.yaml", std::string(MaxConfigFileBytes + 1, '#'));
  const std::string broken = Write("broken.yaml", "spec:\n  osSpec: [\n");
  const std::string pod = Write("pod.yaml", "apiVersion: v1\nkind: Pod\n");
  const std::string version =
      Write("version.yaml", "apiVersion: imageconfiguration.corvan.com/v1beta1\nkind: Image\n");
  const std::string dirpath = dir_.string();
  // A FIFO without a writer would block a reader for ever.
  const std::string fifo = (dir_ / "fifo.yaml").string();
  // Asserted, because without the FIFO its row would meet a missing file and test something else.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string q = "\"";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      // The path is named once.
      {missing, "reading config file " + q + missing + q + ": no such file or directory"},
      {dirpath, "reading config file " + q + dirpath + q + ": is a directory"},
      {huge, "reading config file " + q + huge + q + ": file too large (more than 8388608 bytes)"},
      {"/dev/zero", "reading config file \"/dev/zero\": not a regular file"},
      {fifo, "reading config file " + q + fifo + q + ": not a regular file"},
      {empty, "config file " + q + empty + q + " is empty"},
      {broken, "decoding config file " + q + broken + q +
                   ": error converting YAML to JSON: yaml: line 3: end of sequence flow not found"},
      {pod, "decoding config file " + q + pod + q +
                ": no kind \"Pod\" is registered for version \"v1\" in scheme "
                "\"imageconfiguration.corvan.com/v1alpha1\""},
      {version, "decoding config file " + q + version + q +
                    ": no kind \"Image\" is registered for version "
                    "\"imageconfiguration.corvan.com/v1beta1\" in scheme "
                    "\"imageconfiguration.corvan.com/v1alpha1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = FromConfigFile(c.path);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

// The directory "sub" does not exist, so opening the path as written would fail. Cleaning turns
// "<dir>//sub/.././empty.yaml" into "<dir>/empty.yaml" by text alone, and the empty file's error
// shows which path was used.
TEST_F(ConvertTest, PathIsCleanedBeforeUse) {
  Write("empty.yaml", "");
  const std::string messy = dir_.string() + "//sub/.././empty.yaml";
  auto s = FromConfigFile(messy);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "config file \"" + (dir_ / "empty.yaml").string() + "\" is empty");
}

// Five bytes of blanks pass the check for an empty file, so the failure comes only at the choice
// of operating system.
TEST_F(ConvertTest, BlankFileIsNotEmpty) {
  // Blanks decode as an empty Image, which names no operating system.
  auto s = FromConfigFile(Write("blank.yaml", " \n\n\t\n"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "api/convert: unrecognised OS name \"\"; supported: lumora, ubuntu, rhel, windows");
}

// Walks through one setting in sequence: flag unset, flag true in three spellings, a value that
// does not count as true, and finally an option. Each part relies on the variable left by the one
// before.
TEST_F(ConvertTest, UnknownAndRepeatedKeys) {
  const std::string misspelt =
      Write("misspelt.yaml", std::string(kHead) +
                                 "spec:\n  osSpec:\n    name: rhel\n    version: \"9\"\n"
                                 "    imgae: registry.example/rhel:9\n");
  const std::string repeated = Write(
      "repeated.yaml", std::string(kHead) + "spec:\n  osSpec:\n    name: rhel\n    name: lumora\n");
  const std::string src_m = "config file \"" + misspelt + "\"";
  const std::string src_r = "config file \"" + repeated + "\"";

  auto s = FromConfigFile(misspelt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "decoding " + src_m + ": strict decoding error: unknown field \"spec.osSpec.imgae\"");
  s = FromConfigFile(repeated);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "decoding " + src_r +
                ": strict decoding error: error converting YAML to JSON: yaml: unmarshal errors:\n"
                "  line 8: key \"name\" already set in map");
  // A refusal is reported through the error alone; nothing is logged as well.
  EXPECT_EQ(log_.str(), "");

  // With the flag on, the problem is a warning and the key is dropped (a repeated key keeps its
  // last value).
  for (std::string_view value : {"true", "TRUE", "1"}) {
    SCOPED_TRACE(value);
    ::setenv("BAKER_FF_ALLOW_UNKNOWN_FIELDS", std::string(value).c_str(), 1);
    // Cleared on each pass so the exact comparison below sees the warning of this conversion only.
    log_.str("");
    s = FromConfigFile(misspelt);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*s)->Variant().String(), "rhel-9");
    // The misspelt key is dropped, not matched to the nearest name, so the image stays empty.
    EXPECT_EQ((*s)->OS().Image, "");
    EXPECT_EQ(
        log_.str(),
        "level=WARN msg=\"config contains unknown fields (ignored when "
        "BAKER_FF_ALLOW_UNKNOWN_FIELDS is set)\" "
        "source=\"config file \\\"" +
            misspelt +
            "\\\"\" err=\"strict decoding error: unknown field \\\"spec.osSpec.imgae\\\"\"\n");
  }
  // The variable still holds "1" from the last pass of the loop. The second name, lumora, decides
  // the variant.
  s = FromConfigFile(repeated);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ((*s)->Variant().String(), "lumora-5");

  ::setenv("BAKER_FF_ALLOW_UNKNOWN_FIELDS", "yes", 1);
  // Only some spellings turn the flag on; "yes" leaves unknown fields refused.
  EXPECT_FALSE(FromConfigFile(misspelt).has_value());

  // An option given by the caller has the last word.
  auto allow = [](ConvertOptions& o) { o.allowUnknownFields = true; };
  // The variable is still "yes", which does not allow unknown fields, so success here can only
  // come from the option.
  EXPECT_TRUE(FromConfigFile(misspelt, {allow}).has_value());
}

// Files made to exhaust the reader are refused promptly, naming the file, within memory near
// their size; a FIFO, a device or an oversized file is refused before it is read.
TEST_F(ConvertTest, HostileFilesAreRefused) {
  const std::string q = "\"";
  for (const auto& h : platform::testing::HostileYAMLDocuments("spec")) {
    SCOPED_TRACE(h.label);
    const std::string path = Write("hostile.yaml", h.text);
    // The conversion runs in a child process, which lets the peak memory be looked at per document
    // instead of for the whole test program.
    auto run = platform::testing::RunInChild([&] {
      auto s = FromConfigFile(path);
      return !s && s.error().Message().starts_with("decoding config file " + q + path + q +
                                                   ": error converting YAML to JSON: yaml: ") &&
             s.error().Message().find(h.error) != std::string::npos;
    });
    // The text after << is evaluated only if the expectation fails, so the document is not
    // converted a second time in a passing run.
    EXPECT_TRUE(run.ok) << FromConfigFile(path).error().Message();
    // The memory limit is checked only where the helper says such a bound is meaningful; the
    // refusal itself is checked regardless.
    if (platform::testing::BoundHolds("peak memory")) {
      // Ten times the document plus a fixed 64 MiB: a document of 1 MiB may use up to 74 MiB. The
      // fixed part keeps small documents from failing on the cost of the process itself.
      EXPECT_LT(run.peak_bytes, static_cast<long long>(10 * h.text.size() + (64 << 20)));
    }
  }
  for (const auto& [path, cause] : platform::testing::RefusedFiles(dir_.string(), MaxConfigFileBytes)) {
    auto s = FromConfigFile(path);
    ASSERT_FALSE(s.has_value()) << path;
    // The cause names the call and the path ("open <path>: ..."); the path is named once.
    const std::string named = path + ": ";
    // Keeps only what follows "<path>: " in the cause, so "open /d/x: is a directory" is expected
    // as "is a directory" after the quoted path.
    EXPECT_EQ(s.error().Message(), "reading config file " + q + path + q + ": " +
                                       cause.substr(cause.find(named) + named.size()));
  }
}

// Merge keys give the keys of the merged mapping, those written beside them winning.
TEST_F(ConvertTest, MergeKeysAreHonoured) {
  // Converted strictly first: the helper key x-os at the top level is itself unknown, so this
  // document cannot pass without the option.
  auto s = FromConfigFile(Write("merge.yaml", std::string(kHead) +
                                                  "x-os: &os {name: rhel, version: \"9\", image: base}\n"
                                                  "spec:\n"
                                                  "  osSpec:\n"
                                                  "    <<: *os\n"
                                                  "    image: mine\n"));
  // The anchor's own key is unknown to the format: allowed here to see the merged value.
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find(R"(unknown field "x-os")"), std::string::npos);
  // The same document with unknown fields allowed, so that the merged values can be inspected.
  auto allowed = FromConfigFile(Write("merge.yaml", std::string(kHead) +
                                                        "x-os: &os {name: rhel, version: \"9\", image: base}\n"
                                                        "spec:\n"
                                                        "  osSpec:\n"
                                                        "    <<: *os\n"
                                                        "    image: mine\n"),
                                {[](ConvertOptions& o) { o.allowUnknownFields = true; }});
  ASSERT_TRUE(allowed.has_value()) << allowed.error().Message();
  EXPECT_EQ((*allowed)->OS().Name, "rhel");
  EXPECT_EQ((*allowed)->OS().Version, "9");
  // The merge line comes first and brings "base", yet the key written in the mapping itself wins;
  // name and version come from the anchor.
  EXPECT_EQ((*allowed)->OS().Image, "mine");
}

TEST_F(ConvertTest, DiskSize) {
  const struct {
    std::string_view size;  // empty: left out
    int64_t mb;
  } cases[] = {
      {"", 20480},    {"1500Mi", 1500}, {"1G", 953},
      {"20Gi", 20480}, {"40G", 38146},  {"1Mi", 1},
      {"1048576", 1}, {"0", 20480},     {"1.5Gi", 1536},
      {"1Ti", 1048576}, {"7Ei", 7696581394432},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string spec = "  osSpec: {name: rhel}\n";
    // The line is left out entirely for the empty row, which tests a missing key and not an empty
    // value.
    if (!c.size.empty()) spec += "  diskSize: \"" + std::string(c.size) + "\"\n";
    auto s = MustConvert(spec);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Disk().SizeMB, c.mb);
  }
  // A file's size below 1Mi is refused as it is read; an object made in code still converts such
  // a size to the default.
  for (const std::string size : {"512Ki", "1048575", "-5Gi", "2.5"}) {
    // "1048575" is one byte short of 1Mi, the nearest refused value; "1048576" in the table above
    // is accepted as 1.
    SCOPED_TRACE(size);
    const std::string path = Write("config.yaml", std::string(kHead) + "spec:\n  osSpec: {name: rhel}\n  diskSize: \"" +
                                                      size + "\"\n");
    auto s = FromConfigFile(path);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "decoding config file \"" + path + "\": diskSize \"" + size +
                                       "\": a disk size must be at least 1Mi (leave it out or write 0 for the default, "
                                       "20Gi)");
    // Skips the file reader and its lower limit, so the fallback inside the converter is what gets
    // tested. No defaults are applied to this object.
    v1::Image img;
    img.Spec.OSSpec.Name = "rhel";
    img.Spec.DiskSize = *platform::quantity::Parse(size);
    auto converted = FromV1Alpha1(&img);
    ASSERT_TRUE(converted) << converted.error().Message();
    EXPECT_EQ((*converted)->Disk().SizeMB, 20480);
  }
}

// "8Ei" is 2^63, just past the largest signed 64-bit value, and "-100E" lies past the other end.
// The negative one also shows that the range check runs before small sizes fall back to the
// default.
TEST_F(ConvertTest, DiskSizeBeyondSixtyFourBitsIsRefused) {
  for (const std::string size : {"100E", "8Ei", "1e19", "-100E"}) {
    SCOPED_TRACE(size);
    v1::Image img;
    img.Spec.OSSpec.Name = "rhel";
    img.Spec.DiskSize = *platform::quantity::Parse(size);
    auto s = FromV1Alpha1(&img);
    ASSERT_FALSE(s.has_value());
    // The expected text is built from the parsed quantity, since the converter prints that and not
    // the characters originally written.
    EXPECT_EQ(s.error().Message(), "api/convert: diskSize \"" + img.Spec.DiskSize->String() +
                                        "\": quantity is out of the 64-bit range");
    // The message alone would not prove this: the original cause must stay reachable through the
    // wrapped error, so callers can test for it.
    EXPECT_TRUE(errors::Is(s.error(), platform::quantity::ErrOutOfRange));
  }
}

// Names must match exactly, including case, while versions matter only for Ubuntu, where just
// "24.04" selects the newer variant. Rows such as "24.4" and "24.04.1" guard against loosening
// that comparison.
TEST_F(ConvertTest, OperatingSystemChoosesTheVariant) {
  const struct {
    std::string_view name;
    std::string_view version;
    std::string_view variant;  // empty: refused
  } cases[] = {
      {"lumora", "5", "lumora-5"},
      {"ubuntu", "24.04", "ubuntu-24.04"},
      {"ubuntu", "22.04", "ubuntu-22.04"},
      {"ubuntu", "24.04.1", "ubuntu-22.04"},
      {"ubuntu", "24.4", "ubuntu-22.04"},
      {"ubuntu", "", "ubuntu-22.04"},
      {"rhel", "9", "rhel-9"},
      {"rhel", "8", "rhel-9"},
      {"windows", "2022", "windows-2022"},
      {"Ubuntu", "24.04", ""},
      {"RHEL", "9", ""},
      {"debian", "12", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.version));
    // Doubled braces are how fmt writes a literal brace, so the YAML gets an ordinary inline
    // mapping. The version is quoted to keep 24.04 a string and not a number.
    auto s = Convert(
        fmt::format("  osSpec: {{name: {}, version: \"{}\", image: img}}\n", c.name, c.version));
    if (c.variant.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(),
                fmt::format("api/convert: unrecognised OS name \"{}\"; supported: lumora, ubuntu, "
                            "rhel, windows",
                            c.name));
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*s)->Variant().String(), c.variant);
    EXPECT_EQ((*s)->OS().Name, c.name);
    // The version is carried through as written even where the variant differs: rhel with "8"
    // yields rhel-9 and still reports "8".
    EXPECT_EQ((*s)->OS().Version, c.version);
    EXPECT_EQ((*s)->Metadata().Name, "test-image");
    EXPECT_EQ((*s)->BakeMode(), "");
    // These documents leave customOVFProperties out, so 21 is the defaulted value; LinuxParts
    // shows that an empty block gives 0 instead.
    EXPECT_EQ((*s)->OVF().DravoVersion, 21);
    // A pointer cast gives null on a mismatch, so this checks in both directions: Windows rows
    // have the Windows type and the others do not.
    EXPECT_EQ(dynamic_cast<const types::AnyWindowsBakeSpecs*>(s->get()) != nullptr,
              c.name == "windows");
  }
}

// The last row matters as much as the refusals: a pin written as an empty string is the same as no
// pin, even on a system that does not support one.
TEST_F(ConvertTest, SnapshotPin) {
  const struct {
    std::string_view os;
    std::string_view pin;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"lumora", "https://snap.example/5/", ""},
      {"lumora", "", ""},
      {"ubuntu", "20240301T030400Z", ""},
      {"rhel", "20240301T030400Z",
       "api/convert: snapshotPin is only supported for Lumora/Ubuntu; got OS \"rhel\""},
      {"windows", "x",
       "api/convert: snapshotPin is only supported for Lumora/Ubuntu; got OS \"windows\""},
      {"rhel", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + std::string(c.pin));
    auto s = Convert(fmt::format(
        "  osSpec: {{name: {}, image: img}}\n  repositorySpec:\n    snapshotPin: \"{}\"\n", c.os,
        c.pin));
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // The pin lands in a different field per system, so the concrete type decides which check
    // applies. The accepted rhel row matches neither cast and only has to convert.
    if (auto* l = dynamic_cast<const types::LumoraBakeSpecs*>(s->get())) {
      EXPECT_EQ(l->SnapshotRepoURL, c.pin);
      EXPECT_EQ(l->SnapshotUpdateNumber, "");
    }
    if (auto* u = dynamic_cast<const types::UbuntuBakeSpecs*>(s->get())) {
      EXPECT_EQ(u->SnapshotTimestamp, c.pin);
    }
  }
}

// Entries differ in what they leave out, so each shows a default or a kept distinction. Names a to
// g make it easy to follow an entry from the YAML to its check.
TEST_F(ConvertTest, Repositories) {
  auto s = MustConvert(R"(  osSpec: {name: ubuntu, version: "24.04", image: img}
  repositorySpec:
    repomds:
      - {name: a, baseURL: "https://a", sslVerify: false}
      - {name: b, baseURL: "https://b", enabled: false, priority: 7, snapshot: "https://b/x.list"}
    debs:
      - {name: c, url: "https://c", suites: [noble], components: [main], snapshot: true}
      - {name: d, url: "https://d", suites: [], snapshot: " YES "}
      - {name: e, url: "https://e", snapshot: 20240301T030400Z}
      - {name: f, url: "https://f", snapshot: off}
    nugets:
      - {name: g, location: "https://g/v3/index.json"}
    customRepoLifecycle: remove
)");
  ASSERT_TRUE(s);
  const auto& r = Linux(*s).Repositories();
  ASSERT_EQ(r.Repomds.size(), 2u);
  EXPECT_TRUE(r.Repomds[0].Enabled);
  EXPECT_TRUE(r.Repomds[0].SSLVerify);
  // Priority was not written for the first entry, so 99 comes from defaulting; the second keeps
  // its own 7.
  EXPECT_EQ(r.Repomds[0].Priority, 99);
  EXPECT_FALSE(r.Repomds[1].Enabled);
  EXPECT_TRUE(r.Repomds[1].SSLVerify);
  EXPECT_EQ(r.Repomds[1].Priority, 7);
  EXPECT_EQ(r.Repomds[1].Snapshot, "https://b/x.list");

  // Expected values in the order of the YAML entries. An empty suites list counts as given with
  // size 0, while a missing one is null, also with size 0; only IsNull() tells them apart.
  const struct {
    std::string_view snapshot;
    size_t suites;
    bool suites_given;
  } debs[] = {{"yes", 1, true}, {"yes", 0, true}, {"20240301T030400Z", 0, false}, {"no", 0, false}};
  // Stops the test before the loop, which indexes both arrays up to 4.
  ASSERT_EQ(r.Debs.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(r.Debs[i].Name);
    EXPECT_EQ(r.Debs[i].Snapshot, debs[i].snapshot);
    EXPECT_EQ(r.Debs[i].Suites.size(), debs[i].suites);
    EXPECT_EQ(r.Debs[i].Suites.IsNull(), !debs[i].suites_given);
  }
  ASSERT_EQ(r.NuGets.size(), 1u);
  EXPECT_EQ(r.NuGets[0].URL, "https://g/v3/index.json");
  EXPECT_EQ(r.CustomRepoLifecycle, "remove");
  // Only the custom lifecycle was written, so this one shows the default.
  EXPECT_EQ(r.BaseRepoLifecycle, "alwaysKeep");

  // Digits alone are read as a number and refused, whereas 20240301T030400Z above contains letters
  // and is read as a string.
  auto bad =
      Convert("  osSpec: {name: ubuntu}\n  repositorySpec:\n    debs: [{snapshot: 20240301}]\n");
  ASSERT_FALSE(bad.has_value());
  // Only the ending is compared, as the start of the message holds the path of the temporary file.
  EXPECT_TRUE(bad.error().Message().ends_with(
      ": DebSnapshot: json: cannot unmarshal number into Go value of type string"))
      << bad.error().Message();
}

// One document touches the Linux-only lists together with the base fields, then two short ones
// separate a layout given empty from no layout.
TEST_F(ConvertTest, LinuxParts) {
  auto s = MustConvert(R"(  osSpec: {name: lumora, version: "5", image: img}
  kubernetesSpec: {image: k8s}
  packages:
    present: [{name: curl, version: "8.5"}, {name: jq}]
    absent: [{name: telnet, version: "0.17"}]
  services: [{name: a.service, status: enabled, mask: unmasked, override: true}]
  sysctls: [{key: net.ipv4.ip_forward, value: "1"}]
  kernelParameters: [{name: audit, value: "1"}]
  customOVFProperties: {}
  diskLayout: {usr: {mode: ReadOnly, filesystem: Ext4}}
)");
  ASSERT_TRUE(s);
  const auto& l = Linux(*s);
  EXPECT_EQ(l.Kubernetes().Image, "k8s");
  ASSERT_EQ(l.Packages().Present.size(), 2u);
  EXPECT_EQ(l.Packages().Present[0].Version, "8.5");
  ASSERT_EQ(l.Packages().Absent.size(), 1u);
  EXPECT_EQ(l.Packages().Absent[0].Name, "telnet");
  EXPECT_EQ(l.Packages().Absent[0].Version, "");  // a version of an absent package is dropped
  ASSERT_EQ(l.Services().size(), 1u);
  EXPECT_EQ(l.Services()[0].Status, "enabled");
  EXPECT_EQ(l.Services()[0].Mask, "unmasked");
  EXPECT_TRUE(l.Services()[0].Override);
  ASSERT_EQ(l.Sysctls().size(), 1u);
  EXPECT_EQ(l.Sysctls()[0].Key, "net.ipv4.ip_forward");
  ASSERT_EQ(l.Kernel().Parameters.size(), 1u);
  // The input calls this field name, but the specification stores it as Key.
  EXPECT_EQ(l.Kernel().Parameters[0].Key, "audit");
  EXPECT_EQ(l.OVF().DravoVersion, 0);  // an empty customOVFProperties keeps 0
  // Asserted together before the lines below follow both pointers.
  ASSERT_TRUE(l.Disk().Layout && l.Disk().Layout->Usr);
  EXPECT_EQ(l.Disk().Layout->Usr->Mode, "ReadOnly");
  EXPECT_EQ(l.Disk().Layout->Usr->Filesystem, "Ext4");
  EXPECT_EQ(l.Disk().Layout->Root, "");
  // Nothing in the document sets these three lists, and they must be null rather than empty.
  EXPECT_TRUE(l.Files().IsNull());
  EXPECT_TRUE(l.BriscoPackageLayers().IsNull());
  EXPECT_TRUE(l.OVF().Properties.IsNull());

  // A layout without usr has no /usr partition; no layout is the standard one.
  s = MustConvert("  osSpec: {name: lumora}\n  diskLayout: {}\n");
  ASSERT_TRUE(s && s->Disk().Layout);
  EXPECT_EQ(s->Disk().Layout->Usr, nullptr);
  s = MustConvert("  osSpec: {name: lumora}\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Disk().Layout, nullptr);
  // With no packages block at all the inner list is null too, since the converter never touches
  // it.
  EXPECT_TRUE(Linux(*s).Packages().Present.IsNull());
}

TEST_F(ConvertTest, WindowsParts) {
  // Single-quoted YAML and the raw string both leave backslashes alone, so 'C:\g.exe' arrives
  // unchanged; the ordinary literals in the checks have to double them.
  auto s = MustConvert(
      R"(  osSpec: {name: windows, version: "2022", image: 'C:\win.iso', gandrelPath: 'C:\g.exe', virtualSwitch: sw}
  windowsRegistries:
    - {key: 'HKLM:\A', name: first, type: DWORD, integerValue: 5}
    - {key: 'HKLM:\B', name: second, type: SZ, stringValue: text}
  windowsProperties:
    ignoreGossFailures: true
    localAccounts: [{name: admin, password: secret, description: d, displayName: Admin, group: Administrators}]
)");
  ASSERT_TRUE(s);
  // The reference cast throws if the type is wrong, and w is used only while s is alive.
  const auto& w = dynamic_cast<const types::AnyWindowsBakeSpecs&>(*s).Windows();
  ASSERT_EQ(w.Registries.size(), 2u);
  EXPECT_EQ(w.Registries[0].IntegerValue, 5);
  // The second entry holds text and no integer, so the number falls back to 0.
  EXPECT_EQ(w.Registries[1].IntegerValue, 0);  // left out
  EXPECT_EQ(w.Registries[1].StringValue, "text");
  ASSERT_EQ(w.Accounts.size(), 1u);
  EXPECT_EQ(w.Accounts[0].Password, "secret");
  EXPECT_EQ(w.Accounts[0].DisplayName, "Admin");
  EXPECT_EQ(w.Accounts[0].Group, "Administrators");
  EXPECT_EQ(w.GandrelPath, "C:\\g.exe");
  EXPECT_EQ(w.VirtualSwitch, "sw");
  EXPECT_TRUE(w.IgnoreGossFailures);
}

// The missing image is only worth a warning: the conversion must succeed, and the exact comparison
// proves that a single line was logged.
TEST_F(ConvertTest, UbuntuWithoutImageWarns) {
  auto s = MustConvert("  osSpec: {name: ubuntu, version: \"24.04\"}\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(log_.str(),
            "level=WARN msg=\"ubuntu osSpec.image is empty after API defaulting\" os_version=24.04 "
            "variant=ubuntu-24.04\n");
  log_.str("");
  // The result is dropped because only the log matters; a failed conversion would still be
  // recorded by the helper.
  MustConvert("  osSpec: {name: ubuntu, version: \"24.04\", image: img}\n");
  EXPECT_EQ(log_.str(), "");
}

// Uses plain TEST, since a null image is refused before any file, flag or log could play a part.
TEST(FromV1Alpha1Test, NoImage) {
  auto s = FromV1Alpha1(nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "api/convert: image must not be nil");
}

}  // namespace
}  // namespace api::convert
