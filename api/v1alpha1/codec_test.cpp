/*
 * Checks what the decoder returns for configuration text: the object read, the strict problems
 * reported beside it, and the exact wording of its errors. Two helpers, one for documents that
 * must decode and one for those that must fail, build a fresh registry and codec on each call, so
 * the cases share no state. Most tests are tables of documents run in a loop, with the input or a
 * case name as trace, and the cases of a table are independent. Since messages are compared as
 * whole strings in nearly all places, rewording an error or changing the order in which problems
 * are listed breaks a test here.
 */
#include "api/v1alpha1/codec.h"

#include <gtest/gtest.h>

namespace api::v1alpha1 {
namespace {

// Decodes a document that has to succeed. Strict problems do not count as failure here: they come
// back in Strict, and the caller has to look at them.
Decoded MustDecode(std::string_view data) {
  auto d = NewSchemeAndCodecs()->Decode(data);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(d.has_value()) << d.error().Message();
  // After a failed decode the test goes on with an empty Decoded instead of dereferencing a
  // missing value. ASSERT_TRUE is no option in a function that returns a value, because it leaves
  // with a plain return.
  return d.has_value() ? *d : Decoded{};
}

// The counterpart for documents that must be refused. An unexpected success is recorded as a
// failure and gives an empty text, so error() is not called on a good result.
std::string DecodeError(std::string_view data) {
  auto d = NewSchemeAndCodecs()->Decode(data);
  EXPECT_FALSE(d.has_value());
  return d.has_value() ? "" : d.error().Message();
}

TEST(CodecTest, YAMLAndJSONGiveTheSameImage) {
  // The version is quoted because a bare 9 would be a YAML number, which a text field refuses.
  const Decoded y = MustDecode(R"(
apiVersion: imageconfiguration.corvan.com/v1alpha1
kind: Image
metadata:
  name: node
spec:
  osSpec: {name: rhel, version: "9", image: "registry.example/rhel@sha256:00"}
  repositorySpec:
    repomds:
      - {name: base, baseURL: "https://r.example/9", enabled: false, priority: 5, skipMdFilelists: true}
  services: []
  diskSize: 1500Mi
)");
  const Decoded j =
      MustDecode(R"({"apiVersion": "imageconfiguration.corvan.com/v1alpha1", "kind": "Image",
    "metadata": {"name": "node"},
    "spec": {"osSpec": {"name": "rhel", "version": "9", "image": "registry.example/rhel@sha256:00"},
             "repositorySpec": {"repomds": [{"name": "base", "baseURL": "https://r.example/9", "enabled": false,
                                             "priority": 5, "skipMdFilelists": true}]},
             "services": [], "diskSize": "1500Mi"}})");
  // Equality alone would also hold if both readers dropped the same field, so the checks below
  // look at single values of one of the two objects.
  EXPECT_EQ(y.Object, j.Object);
  EXPECT_FALSE(y.Strict);
  EXPECT_FALSE(j.Strict);
  const Image& img = y.Object;
  EXPECT_EQ(img.ObjectMeta.Name, "node");
  EXPECT_EQ(img.Spec.OSSpec.Version, "9");
  const auto& r = img.Spec.RepositorySpec->Repomds->at(0);
  // An explicit false has to stay distinct from an absent key, hence the comparison with a filled
  // optional.
  EXPECT_EQ(r.Enabled, std::optional<bool>(false));
  EXPECT_EQ(r.Priority, 5);
  EXPECT_TRUE(r.SkipMdFilelists);
  ASSERT_TRUE(img.Spec.Services.has_value());  // given empty, not absent
  EXPECT_TRUE(img.Spec.Services->empty());
  EXPECT_FALSE(img.Spec.Sysctls.has_value());
  // 1500Mi is 1500 * 2^20 = 1572864000 bytes.
  EXPECT_EQ(img.Spec.DiskSize->Value(), 1500LL << 20);
}

// Also shows that decoding fills in no defaults: the result equals a value-initialised Image.
TEST(CodecTest, EmptyDocuments) {
  // No content at all, or only blanks, comments or a document marker: an empty Image.
  for (std::string_view doc : {"", "   \n\t\n", "# nothing here\n", "---\n", "null"}) {
    SCOPED_TRACE(doc);
    const Decoded d = MustDecode(doc);
    EXPECT_EQ(d.Object, Image{});
    EXPECT_FALSE(d.Strict);
  }
}

// A snapshot is text, but bare booleans are accepted and turned into "yes" or "no", and null
// counts as "no". Quoting keeps the text as written: "true" stays "true", and 'YES ' keeps its
// case and its trailing blank. The bare 20240101T000000Z is text already, as it does not read as a
// number.
TEST(CodecTest, DebSnapshot) {
  const struct {
    std::string_view value;
    std::string_view want;
  } cases[] = {
      {"true", "yes"},      {"false", "no"}, {"yes", "yes"},  // a YAML 1.1 boolean
      {"\"true\"", "true"}, {"Off", "no"},   {"20240101T000000Z", "20240101T000000Z"},
      {"'YES '", "YES "},   {"\"\"", ""},    {"null", "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Decoded d = MustDecode(
        fmt::format("spec:\n  repositorySpec:\n    debs:\n      - snapshot: {}\n", c.value));
    EXPECT_EQ(d.Object.Spec.RepositorySpec->Debs->at(0).Snapshot, c.want);
  }
  // Bare numbers and collections are refused, not converted. 20240101 without the time part is a
  // YAML number, so a date alone would need quotes.
  for (std::string_view bad : {"20240101", "1.5", "[a]", "{a: b}"}) {
    SCOPED_TRACE(bad);
    // The error names the JSON type of the value, which the first character of these four inputs
    // settles.
    const std::string kind = bad[0] == '[' ? "array" : bad[0] == '{' ? "object" : "number";
    EXPECT_EQ(DecodeError(
                  fmt::format("spec:\n  repositorySpec:\n    debs:\n      - snapshot: {}\n", bad)),
              "DebSnapshot: json: cannot unmarshal " + kind + " into Go value of type string");
  }
}

// Covers accepted sizes, then malformed ones, then those too large and too small. For accepted
// sizes both the bytes and the text form are checked. The text is normalised: 40000000000 becomes
// 40G, 1.5e9 becomes 1500M because 1.5G would need a fraction, and 0Gi loses its suffix.
TEST(CodecTest, DiskSize) {
  const struct {
    std::string_view value;
    int64_t bytes;
    std::string_view text;
  } cases[] = {
      {"1Mi", 1048576, "1Mi"},
      {"0", 0, "0"},
      {"0Gi", 0, "0"},
      {"1500Mi", 1572864000, "1500Mi"},
      {"1G", 1000000000, "1G"},
      {"\" 20Gi \"", 21474836480, "20Gi"},
      {"40000000000", 40000000000, "40G"},  // a plain number of bytes
      {"1.5e9", 1500000000, "1500M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Decoded d = MustDecode(fmt::format("spec:\n  diskSize: {}\n", c.value));
    // Stops the test before the lines below dereference an absent size.
    ASSERT_TRUE(d.Object.Spec.DiskSize);
    EXPECT_EQ(d.Object.Spec.DiskSize->Value(), c.bytes);
    EXPECT_EQ(d.Object.Spec.DiskSize->String(), c.text);
  }
  EXPECT_FALSE(MustDecode("spec:\n  diskSize: null\n").Object.Spec.DiskSize);
  // Two stages can refuse a text. "20 GB" has a blank and "20Gb" a letter outside the pattern, so
  // both fail the match; "20Kii" consists of permitted letters, passes the match and fails only
  // when the suffix is looked up.
  const std::string wrong =
      "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
  EXPECT_EQ(DecodeError("spec:\n  diskSize: 20 GB\n"), wrong);
  EXPECT_EQ(DecodeError("spec:\n  diskSize: true\n"), wrong);
  EXPECT_EQ(DecodeError("spec:\n  diskSize: 20Gb\n"), wrong);
  EXPECT_EQ(DecodeError("spec:\n  diskSize: 20Kii\n"), "unable to parse quantity's suffix");
  // Beyond 64 bits of bytes the value read is capped; the refusal quotes what was written.
  const struct {
    // 8Ei is the tightest case: 8 * 2^60 = 2^63, one more than the largest signed 64-bit value.
    std::string_view value, written;
  } beyond[] = {
      {"8Ei", "8Ei"},
      {"\"100Ei\"", "100Ei"},
      {"-100E", "-100E"},
      {"\"99999999999999999999\"", "99999999999999999999"},
      {"1e30", "1e+30"},  // a YAML number: the text its value gives back
  };
  for (const auto& c : beyond)
    EXPECT_EQ(DecodeError(fmt::format("spec:\n  diskSize: {}\n", c.value)),
              fmt::format("diskSize \"{}\": quantity is out of the 64-bit range", c.written))
        << c.value;
  // Below 1Mi, a size other than zero is no disk: refused as written, not made the default size.
  const struct {
    // The quoted 1048575 is one byte short of 1Mi (1048576) and marks the boundary. Negative sizes
    // within 64 bits, such as -5Gi, get this message and not the range one. The bare 1e-3 is a
    // YAML number and is quoted back as 0.001.
    std::string_view value, written;
  } small[] = {
      {"-5Gi", "-5Gi"}, {"512Ki", "512Ki"}, {"1.5", "1.5"}, {"\"1048575\"", "1048575"}, {"-1", "-1"}, {"1e-3", "0.001"},
  };
  for (const auto& c : small)
    EXPECT_EQ(DecodeError(fmt::format("spec:\n  diskSize: {}\n", c.value)),
              fmt::format("diskSize \"{}\": a disk size must be at least 1Mi (leave it out or write 0 for the "
                          "default, 20Gi)",
                          c.written))
        << c.value;
}

// Each document holds a valid version "9" next to its problem, so one check can show for all cases
// that the remainder was read. The order of the problems matters too: the YAML case "several"
// expects sorted keys (spec.extra before spec.osSpec.a, a before b), while the JSON case expects
// document order (osSpec.x before extra). A repeated key is named by line in YAML and by path in
// JSON.
TEST(CodecTest, StrictProblemsKeepTheRest) {
  const struct {
    std::string_view name;
    std::string_view doc;
    std::string_view message;
  } cases[] = {
      {"misspelt key", "spec:\n  osSpec:\n    nmae: rhel\n    version: \"9\"\n",
       R"(strict decoding error: unknown field "spec.osSpec.nmae")"},
      {"wrong case", "Spec:\n  osSpec: {}\nspec:\n  osSpec:\n    version: \"9\"\n",
       R"(strict decoding error: unknown field "Spec")"},
      {"in a list",
       "spec:\n  osSpec: {version: \"9\"}\n  sysctls:\n    - {key: a, value: b}\n    - {key: c, "
       "vaule: d}\n",
       R"(strict decoding error: unknown field "spec.sysctls[1].vaule")"},
      {"yaml duplicate", "spec:\n  osSpec:\n    version: \"8\"\n    version: \"9\"\n",
       "strict decoding error: error converting YAML to JSON: yaml: unmarshal errors:\n"
       "  line 4: key \"version\" already set in map"},
      {"json duplicate", R"({"spec": {"osSpec": {"version": "8", "version": "9"}}})",
       R"(strict decoding error: duplicate field "spec.osSpec.version")"},
      {"several", "spec:\n  osSpec: {version: \"9\", b: 1, a: 2}\n  extra: true\n",
       R"(strict decoding error: unknown field "spec.extra", unknown field "spec.osSpec.a", unknown field "spec.osSpec.b")"},
      // A number beyond float64 in a member the records do not know is skipped with the member.
      {"huge numbers in unknown members", R"({"spec": {"osSpec": {"version": "9", "x": 1e400}, "extra": [1, -2e999]}})",
       R"(strict decoding error: unknown field "spec.osSpec.x", unknown field "spec.extra")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = MustDecode(c.doc);
    // Has to hold before Strict is dereferenced below.
    ASSERT_TRUE(d.Strict);
    EXPECT_TRUE(IsStrictDecodingError(*d.Strict));
    EXPECT_EQ(d.Strict->Message(), c.message);
    EXPECT_EQ(d.Object.Spec.OSSpec.Version,
              "9");  // the rest is decoded, the last repeated value wins
  }
}

// Problems that leave no object at all. Kind and version are settled first, so a list document or
// broken JSON fails with the "couldn't get version/kind" prefix, and a lone "kind: image" is
// looked up under the default version. A number is quoted in the message when the field is numeric
// but cannot hold it (3000000000 exceeds the int32 maximum 2147483647), and left out when the
// field wants text. In "the same in YAML" the unknown key extra goes unmentioned, because the disk
// size error ends the decoding.
TEST(CodecTest, Errors) {
  const struct {
    std::string_view name;
    std::string_view doc;
    std::string_view message;
  } cases[] = {
      {"unquoted version", "spec:\n  osSpec:\n    version: 24.04\n",
       "json: cannot unmarshal number into Go struct field OSSpec.spec.osSpec.version of type "
       "string"},
      {"boolean name", "spec:\n  osSpec:\n    name: no\n",
       "json: cannot unmarshal bool into Go struct field OSSpec.spec.osSpec.name of type string"},
      {"priority text", "spec:\n  repositorySpec:\n    repomds: [{priority: high}]\n",
       "json: cannot unmarshal string into Go struct field "
       "Repomd.spec.repositorySpec.repomds.priority of type int32"},
      {"priority range", "spec:\n  repositorySpec:\n    repomds: [{priority: 3000000000}]\n",
       "json: cannot unmarshal number 3000000000 into Go struct field "
       "Repomd.spec.repositorySpec.repomds.priority of "
       "type int32"},
      {"record as text", "spec:\n  osSpec: ubuntu\n",
       "json: cannot unmarshal string into Go struct field Spec.spec.osSpec of type "
       "v1alpha1.OSSpec"},
      {"list as record", "spec:\n  sysctls: {key: a}\n",
       "json: cannot unmarshal object into Go struct field Spec.spec.sysctls of type "
       "[]v1alpha1.Sysctl"},
      {"labels", "metadata:\n  labels: [a]\n",
       "json: cannot unmarshal array into Go struct field ObjectMeta.metadata.labels of type "
       "map[string]string"},
      {"another kind", "apiVersion: imageconfiguration.corvan.com/v1alpha1\nkind: Pod\n",
       R"(no kind "Pod" is registered for version "imageconfiguration.corvan.com/v1alpha1" in scheme )"
       R"("imageconfiguration.corvan.com/v1alpha1")"},
      {"lower-case kind", "kind: image\n",
       R"(no kind "image" is registered for version "imageconfiguration.corvan.com/v1alpha1" in scheme )"
       R"("imageconfiguration.corvan.com/v1alpha1")"},
      {"another version", "apiVersion: imageconfiguration.corvan.com/v1\nkind: Image\n",
       R"(no kind "Image" is registered for version "imageconfiguration.corvan.com/v1" in scheme )"
       R"("imageconfiguration.corvan.com/v1alpha1")"},
      {"core version", "apiVersion: v1\n",
       R"(no kind "Image" is registered for version "v1" in scheme "imageconfiguration.corvan.com/v1alpha1")"},
      {"bad apiVersion", "apiVersion: a/b/c\n", "unexpected GroupVersion string: a/b/c"},
      {"numeric kind", "kind: 5\n",
       "couldn't get version/kind; json parse error: json: cannot unmarshal number into Go struct "
       "field .kind of type "
       "string"},
      {"list document", "- a\n- b\n",
       "couldn't get version/kind; json parse error: json: cannot unmarshal array into Go value of "
       "type struct { "
       "APIVersion string \"json:\\\"apiVersion,omitempty\\\"\"; Kind string "
       "\"json:\\\"kind,omitempty\\\"\" }"},
      {"bad json", R"({"spec": })",
       "couldn't get version/kind; json parse error: invalid character '}' looking for beginning "
       "of value"},
      // Where a field reads a number beyond float64, it is named as a number that field cannot hold.
      {"huge number for a text", R"({"spec": {"osSpec": {"version": 1e400}}})",
       "json: cannot unmarshal number into Go struct field OSSpec.spec.osSpec.version of type string"},
      {"huge number for an integer", R"({"spec": {"repositorySpec": {"repomds": [{"priority": -2e999}]}}})",
       "json: cannot unmarshal number -2e999 into Go struct field Repomd.spec.repositorySpec.repomds.priority of "
       "type int32"},
      {"huge number for a generation", R"({"metadata": {"generation": 1e400}})",
       "json: cannot unmarshal number 1e400 into Go struct field ObjectMeta.metadata.generation of type int64"},
      {"huge number for the disk size", R"({"spec": {"diskSize": 1e400}})",
       R"(diskSize "1e400": quantity is out of the 64-bit range)"},
      {"the same in YAML", "spec:\n  extra: 1e400\n  diskSize: 1e400\n", R"(diskSize "1e400": quantity is out of the 64-bit range)"},
      {"huge number for the kind", R"({"kind": 1e400})",
       "couldn't get version/kind; json parse error: json: cannot unmarshal number into Go struct field .kind of "
       "type string"},
      {"infinite float", "spec:\n  osSpec:\n    version: .inf\n",
       "error converting YAML to JSON: json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeError(c.doc), c.message);
  }
}

// Syntax errors carry the line where the parser noticed them: an unclosed bracket is reported at
// the end of the text, one line past the last written one. The input with a NUL byte is given its
// length, 5, because a view built from the bare literal would end at the NUL.
TEST(CodecTest, MalformedYAML) {
  const struct {
    std::string_view doc;
    std::string_view message;
  } cases[] = {
      {"spec:\n  osSpec: [\n", "yaml: line 3: end of sequence flow not found"},
      {"spec: {a: b\n", "yaml: line 2: end of map flow not found"},
      {"a: b\n c: d\n", "yaml: line 2: illegal map value"},
      {"a: b: c\n", "yaml: line 1: illegal map value"},
      {std::string_view("\t- \x00\xff", 5), "yaml: line 1: control character U+0000 is not allowed"},
      {"\t- \xff", "yaml: line 1: invalid UTF-8 byte 0xff"},
      {"spec:\n  osSpec:\n    name: lum\x7fora\n", "yaml: line 3: control character U+007F is not allowed"},
      {"a: &x [*x]\n", "yaml: line 1: anchor 'x' value contains itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // The message is copied into a std::string because operator+ does not join a literal with a
    // string_view.
    EXPECT_EQ(DecodeError(c.doc), "error converting YAML to JSON: " + std::string(c.message));
  }
}

// The same nested list is decoded twice, bare as YAML and wrapped in an object as JSON. YAML
// refuses all three depths, whereas JSON accepts 1500 and 3000.
TEST(CodecTest, DeepNestingIsRefused) {
  for (int depth : {1500, 3000, 100000}) {
    SCOPED_TRACE(depth);
    const std::string yaml =
        std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    EXPECT_TRUE(DecodeError(yaml).starts_with("error converting YAML to JSON: yaml: "));
    // JSON nests up to 10000 levels, as Go's reader allows.
    auto d = NewSchemeAndCodecs()->Decode("{\"a\":" + yaml + "}");
    // The enclosing object adds one level, so a depth of 3000 makes 3001 levels, well below the
    // limit, and 100000 is far above it.
    if (depth < 10000) {
      // has_value() comes first, so that Strict is not read from a failed result. The nested list
      // sits under an unknown key, yet it still has to parse before it can be skipped.
      ASSERT_TRUE(d.has_value() && d->Strict);
      EXPECT_EQ(d->Strict->Message(), R"(strict decoding error: unknown field "a")");
    } else {
      EXPECT_FALSE(d.has_value());
    }
  }
}

// Each list refers ten times to the one before it: a0 holds 10 scalars, a1 stands for 100, and a8
// for 10^9, from a text of well under a kilobyte. Decoding has to stop with an error instead of
// expanding them.
TEST(CodecTest, AliasExpansionIsBounded) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // For i = 1 this appends "a1: &a1 [*a0, ...]" with ten aliases. An anchor has to be defined
  // before its alias, so the lists are written in ascending order.
  for (int i = 1; i < 9; ++i)
    doc += fmt::format(
        "a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i,
        i - 1);
  EXPECT_EQ(DecodeError(doc),
            "error converting YAML to JSON: yaml: document contains excessive aliasing");
}

}  // namespace
}  // namespace api::v1alpha1
