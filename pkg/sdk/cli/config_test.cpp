/*
 * Checks the configuration operations by feeding one into another: generated YAML is written to a
 * temporary folder and then compared or validated as a file. Error texts are compared in full
 * where they are fixed, and by prefix or fragment where the rest comes from a lower layer. The
 * fixture supplies the folder and holds the environment switch for unknown fields, so the cases do
 * not depend on the shell they are started from.
 */
#include "pkg/sdk/cli/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/testing/testing.h"

namespace pkg::sdk::cli {
namespace {

// An input for variant with the fields that set() changes.
GenerateConfigInput In(std::string variant, const std::function<void(GenerateConfigInput&)>& set = {}) {
  GenerateConfigInput in;
  in.variant = std::move(variant);
  if (set) set(in);
  return in;
}

// The error text of a failed result; empty when it succeeded.
template <typename R>
std::string ErrorOf(const R& r) {
  // Reducing every outcome to a string lets results of different types, such as YAML text and an
  // Image, share one table of cases.
  return r ? std::string() : r.error().Message();
}

// The unknown-field case in Validate expects a refusal, so the switch that would allow such fields
// is held without a value for as long as the fixture lives.
class ConfigOps : public ::testing::Test {
 protected:
  // An existing file of the same name is overwritten, and the returned path includes the temporary
  // folder, so it can be passed on as it is.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  std::string Generated(const GenerateConfigInput& in) {
    auto yaml = GenerateConfig(in);
    // A failure is recorded without ending the test; the caller then goes on with an empty text,
    // and its own comparison may fail as well.
    EXPECT_TRUE(yaml.has_value()) << yaml.error().Message();
    return yaml.value_or("");
  }

  platform::testing::ScopedEnv strict_{"BAKER_FF_ALLOW_UNKNOWN_FIELDS", nullptr};
  platform::testing::TempDir dir_{"sdk-config"};
};

TEST_F(ConfigOps, GenerateAppliesOnlySetOverrides) {
  const std::string plain = Generated(In("ubuntu-22.04"));
  // Zero and negative numbers are ignored.
  EXPECT_EQ(Generated(In("ubuntu-22.04", [](auto& i) { i.diskSizeMB = -5, i.dravoVersion = -1; })), plain);

  // Sets every override at once, on a variant that accepts the snapshot fields; the Failures test
  // shows another variant refusing them.
  const std::string all = Generated(In("lumora-5-snapshot", [](GenerateConfigInput& i) {
    i.kubernetesImage = "k8s:1";
    i.osImage = "os:1";
    i.diskSizeMB = 40000;
    i.snapshotURL = "https://snap/5";
    i.snapshotUpdateNumber = "4711";
    i.metadataName = "mine";
    i.dravoVersion = 21;
    i.apiVersion = "example.com/v9";
  }));
  for (const char* want : {"apiVersion: example.com/v9\n", "  image: k8s:1\n", "  image: os:1\n",
                           "diskSize: 40000Mi\n", "snapshotPin: https://snap/5\n", "  name: mine\n",
                           "      version: 21\n"})
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  // The update number is accepted but must not turn up in the YAML, so it would be lost if the
  // file were read back.
  EXPECT_EQ(all.find("4711"), std::string::npos) << all;
}

TEST_F(ConfigOps, Failures) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The first row sets two refused fields to show that both messages come back, one per line,
  // rather than just the first. In the disk row, 1 << 50 MB is 2^70 bytes, more than 64 bits can
  // count; the option accepts it and the conversion is what refuses it, as the prefix shows.
  const Case cases[] = {
      {ErrorOf(GenerateConfig(In("rhel-9", [](auto& i) { i.snapshotURL = "u", i.snapshotUpdateNumber = "2"; }))),
       "failed to get variant specs for rhel-9: failed to apply spec options for variant rhel-9: WithSnapshotURL: "
       "snapshot URL is only supported for Lumora variants, got *types.RhelBakeSpecs\nWithSnapshotUpdateNumber: "
       "snapshot update number is only supported for Lumora variants, got *types.RhelBakeSpecs"},
      {ErrorOf(GenerateConfig(In("nope"))), "failed to get variant specs for nope: unknown variant: nope"},
      {ErrorOf(GenerateConfig(In("rhel-9", [](auto& i) { i.diskSizeMB = int64_t{1} << 50; }))),
       "failed to convert specs to v1alpha1.Image: disk size 1125899906842624 MB is out of range"},
      {ErrorOf(GetVariantAsYAML("nope")), "failed to get defaults for variant nope: unknown variant: nope"},
      {ErrorOf(GetVariantAsV1Alpha1("nope")), "failed to get defaults for variant nope: unknown variant: nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Runs over every registered variant, so a newly added one is covered without a change here.
// Showing the defaults must give the same bytes as generating with no overrides.
TEST_F(ConfigOps, ShowDefaultsAgreesWithGenerate) {
  for (const auto& entry : ListVariants()) {
    const std::string id = entry.ID.String();
    auto yaml = GetVariantAsYAML(id);
    ASSERT_TRUE(yaml.has_value()) << yaml.error().Message();
    EXPECT_EQ(*yaml, Generated(In(id)));
    auto img = GetVariantAsV1Alpha1(id);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ((*img)->TypeMeta.Kind, "Image");
  }
}

TEST_F(ConfigOps, DiffOfFiles) {
  // A generated file reads back with Dravo 21, which no variant default has.
  EXPECT_EQ(DiffConfig(Write("gen.yaml", Generated(In("rhel-9")))).value_or(""),
            "Differences from variant:\n  Dravo Version: 21 (variant: 0)");

  const std::string head =
      "apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: Image\nmetadata:\n"
      "  name: lumora-5-amd64-v1.36.0---corvan.1-dev.1\n";
  auto lumora = GetVariantAsV1Alpha1("lumora-5");
  ASSERT_TRUE(lumora.has_value());
  // Takes both image references from the variant itself, so that they cannot show up as
  // differences when the defaults change. The explicit version 0 is needed for the same reason: it
  // matches the variant's value.
  const std::string lumora_spec = "spec:\n  osSpec:\n    name: lumora\n    version: \"5\"\n    image: " +
                                  (*lumora)->Spec.OSSpec.Image + "\n  kubernetesSpec:\n    image: " +
                                  (*lumora)->Spec.KubernetesSpec.Image +
                                  "\n  customOVFProperties:\n    dravo:\n      version: 0\n";
  EXPECT_EQ(DiffConfig(Write("same.yaml", head + lumora_spec)).value_or(""),
            "No differences from variant configuration");
  // 40Gi is 40 * 1024 = 40960 MB, against the variant's 20480 MB. Only the changed field is
  // reported.
  EXPECT_EQ(DiffConfig(Write("disk.yaml", head + lumora_spec + "  diskSize: 40Gi\n")).value_or(""),
            "Differences from variant:\n  Disk Size: 40960 MB (variant: 20480 MB)");
  EXPECT_EQ(DiffConfig(Write("pin.yaml", head + lumora_spec + "  repositorySpec:\n    snapshotPin: https://s/5\n"))
                .value_or(""),
            "Differences from variant:\n  Snapshot URL: https://s/5 (variant: )");

  // The path appears twice in the message: once from DiffConfig as given, and once in the reader's
  // own cause.
  auto missing = DiffConfig(dir_.path() + "/none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to parse config file " + dir_.path() +
                                           "/none.yaml: reading config file \"" + dir_.path() +
                                           "/none.yaml\": no such file or directory");
}

TEST_F(ConfigOps, Validate) {
  // The round trip matters as much as the verdict: what GenerateConfig writes for a variant must
  // be accepted again as a file.
  const std::string good = Write("good.yaml", Generated(In("lumora-5")));
  EXPECT_TRUE(ValidateConfig(good));

  const std::string missing = dir_.path() + "/missing.yaml";
  auto st = ValidateConfig(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "config file does not exist: " + missing);

  // A folder exists: the reader reports it.
  st = ValidateConfig(dir_.path());
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(st.error().Message().rfind("failed to parse config file: reading config file", 0), 0u)
      << st.error().Message();

  st = ValidateConfig(Write("unknown.yaml", "kind: Image\nspec:\n  bogus: 1\n"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to parse config file: decoding config file", 0), 0u)
      << st.error().Message();

  // The bake validation's error comes back as it is.
  st = ValidateConfig(Write("bad.yaml", Generated(In("lumora-5", [](auto& i) { i.diskSizeMB = 3000000; }))));
  // The file itself is well formed, so the message must not speak of parsing; it has to name the
  // refused size instead.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().find("failed to parse"), std::string::npos);
  EXPECT_NE(st.error().Message().find("3000000"), std::string::npos) << st.error().Message();
}

// What a bake would refuse only late, or never, is refused by the validation of the file: names
// the later stages cannot use, package texts that are not one argument, sizes beyond 64 bits
// (quoted as written, not as the capped value read).
TEST_F(ConfigOps, ValidateRefusesWhatTheBakeCannotUse) {
  // Builds a configuration around the four texts under test. Name, package and version stand in
  // single quotes, where YAML takes double quotes, semicolons and leading dashes literally, so the
  // texts reach the validation unchanged. A single quote in one of them would end the YAML string
  // early.
  const auto config = [](const std::string& name, const std::string& size, const std::string& package,
                         const std::string& version) {
    return "apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: Image\nmetadata:\n  name: '" + name +
           "'\nspec:\n  osSpec:\n    name: lumora\n    version: \"5\"\n    image: r/lumora:5\n"
           "  kubernetesSpec:\n    image: r/k8s:v1\n  diskSize: " + size + "\n  packages:\n    present:\n"
           "      - name: '" + package + "'\n        version: '" + version + "'\n";
  };
  // Two rows sit right at a limit: a name of 223 bytes is one more than the 222 allowed, and 8Ei
  // is 2^63, one more than the largest signed 64-bit number.
  const struct {
    std::string name, config, message;  // message empty: valid
  } cases[] = {
      {"plain", config("lumora-5-amd64-v1.36.0-rel.1", "30Gi", "htop", "3.2-1"), ""},
      {"quote in the name", config("a\"b", "30Gi", "htop", ""),
       "bakery/bake_specs: validation failed: bakery/bake_specs: metadata.name cannot name the image's files: "
       "\"a\\\"b\" holds a double quote"},
      {"name too long", config(std::string(223, 'n'), "30Gi", "htop", ""), "\" is longer than 222 bytes"},
      {"command in a package name", config("ok", "30Gi", "htop; touch x", ""),
       "bakery/bake_specs: validation failed: packages.present[0]: name \"htop; touch x\" holds "
       "white space or a control character"},
      {"option as a package name", config("ok", "30Gi", "--installroot=/", ""),
       "bakery/bake_specs: validation failed: packages.present[0]: name \"--installroot=/\" starts "
       "with \"-\""},
      {"command in a version", config("ok", "30Gi", "htop", "1 && touch x"),
       "bakery/bake_specs: validation failed: packages.present[0]: version \"1 && touch x\" holds "
       "white space or a "
       "control character"},
      {"size beyond 64 bits", config("ok", "8Ei", "htop", ""),
       "failed to parse config file: decoding config file \"" + dir_.path() +
           "/size beyond 64 bits.yaml\": diskSize \"8Ei\": quantity is out of the 64-bit range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named after its case, which is why the expected text of the last row contains
    // "size beyond 64 bits.yaml".
    auto st = ValidateConfig(Write(c.name + ".yaml", c.config));
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    // The expected text may stand anywhere in the message, since the row for the long name gives
    // only the end of it.
    EXPECT_NE(st.error().Message().find(c.message), std::string::npos) << st.error().Message();
  }
}

}  // namespace
}  // namespace pkg::sdk::cli
