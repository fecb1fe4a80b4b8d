/*
 * Pins the JSON form and the validation of the records shared by the virtual machine kinds,
 * together with the cloud-init and Sysprep records. One test joins the forms of the listed records
 * and compares them with a golden file. Another sends short JSON texts through a decode and an
 * encode, to fix which keys are written when a value is absent, empty, zero or null. The last
 * checks where metadata errors are reported and in which order.
 */
#include <gtest/gtest.h>

#include <string>

#include "gantrix/api/v1alpha6/cloudinit/types.gen.h"
#include "gantrix/api/v1alpha6/common/types.gen.h"
#include "gantrix/api/v1alpha6/sysprep/types.gen.h"
#include "pkg/api/apitest/golden.h"

namespace gantrix::api::v1alpha6 {
namespace {

namespace apitest = ::pkg::api::apitest;
namespace validation = ::pkg::api::validation;

// The forms are joined in call order into one text before the comparison, so moving a line here
// changes the text that is compared.
TEST(SharedRecords, GoldenWireForms) {
  std::string got;
  got += apitest::RecordForms<common::KeyValueOrSecretKeySelectorPair>("KeyValueOrSecretKeySelectorPair");
  got += apitest::RecordForms<common::KeyValuePair>("KeyValuePair");
  got += apitest::RecordForms<common::LocalObjectRef>("LocalObjectRef");
  got += apitest::RecordForms<common::ObjectMeta>("ObjectMeta");
  got += apitest::RecordForms<common::PartialObjectRef>("PartialObjectRef");
  // Both common and sysprep declare a PasswordSecretKeySelector, so these two labels carry the
  // namespace to stay distinct in the joined text.
  got += apitest::RecordForms<common::PasswordSecretKeySelector>("common.PasswordSecretKeySelector");
  got += apitest::RecordForms<common::SecretKeySelector>("SecretKeySelector");
  got += apitest::RecordForms<common::ValueOrSecretKeySelector>("ValueOrSecretKeySelector");
  got += apitest::RecordForms<cloudinit::CloudConfig>("CloudConfig");
  got += apitest::RecordForms<cloudinit::User>("User");
  got += apitest::RecordForms<cloudinit::WriteFile>("WriteFile");
  got += apitest::RecordForms<sysprep::Sysprep>("Sysprep");
  got += apitest::RecordForms<sysprep::GUIRunOnce>("GUIRunOnce");
  got += apitest::RecordForms<sysprep::GUIUnattended>("GUIUnattended");
  got += apitest::RecordForms<sysprep::Identification>("Identification");
  got += apitest::RecordForms<sysprep::LicenseFilePrintData>("LicenseFilePrintData");
  got += apitest::RecordForms<sysprep::UserData>("UserData");
  got += apitest::RecordForms<sysprep::DomainPasswordSecretKeySelector>("DomainPasswordSecretKeySelector");
  got += apitest::RecordForms<sysprep::PasswordSecretKeySelector>("sysprep.PasswordSecretKeySelector");
  got += apitest::RecordForms<sysprep::ProductIDSecretKeySelector>("ProductIDSecretKeySelector");
  auto diff = apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  // The difference itself is the failure message; an empty one means the text matched.
  EXPECT_TRUE(diff.empty()) << diff;
}

TEST(SharedRecords, PresenceAndRawValues) {
  struct Case {
    const char* name;
    // Both are JSON texts compared byte for byte, so key order and number spelling count as well
    // as the values.
    std::string got, want;
  };
  // The round trips run while this table is built. Plain text members such as a selector's name
  // are written even when empty, while a password selector drops its empty key. Raw members come
  // back as they were read: 1.50 keeps its last zero, z stays before a, and null differs from an
  // absent key. Declared members follow the record's own order instead, so content is written
  // before path although the input had path first.
  const Case cases[] = {
      {"empty secret key selector keeps both keys", apitest::RoundTrip<common::SecretKeySelector>("{}"),
       R"({"name":"","key":""})"},
      {"password selector without key", apitest::RoundTrip<common::PasswordSecretKeySelector>(R"({"key":""})"),
       R"({"name":""})"},
      {"partial reference without type", apitest::RoundTrip<common::PartialObjectRef>(R"({"name":"a"})"), R"({"name":"a"})"},
      {"partial reference with type", apitest::RoundTrip<common::PartialObjectRef>(R"({"name":"a","kind":"K","apiVersion":"g/v"})"),
       R"({"kind":"K","apiVersion":"g/v","name":"a"})"},
      {"runcmd as text", apitest::RoundTrip<cloudinit::CloudConfig>(R"({"runcmd":"ls -l"})"), R"({"runcmd":"ls -l"})"},
      {"runcmd as list, number text kept", apitest::RoundTrip<cloudinit::CloudConfig>(R"({"runcmd":["a",["b",1.50]]})"),
       R"({"runcmd":["a",["b",1.50]]})"},
      {"runcmd as object, key order kept", apitest::RoundTrip<cloudinit::CloudConfig>(R"({"runcmd":{"z":1,"a":"\u00e9"}})"),
       R"({"runcmd":{"z":1,"a":"\u00e9"}})"},
      {"runcmd absent", apitest::RoundTrip<cloudinit::CloudConfig>("{}"), "{}"},
      {"runcmd null is kept as read", apitest::RoundTrip<cloudinit::CloudConfig>(R"({"runcmd":null})"), R"({"runcmd":null})"},
      {"content null is kept as read", apitest::RoundTrip<cloudinit::WriteFile>(R"({"path":"/p","content":null})"),
       R"({"content":null,"path":"/p"})"},
      {"content as object", apitest::RoundTrip<cloudinit::WriteFile>(R"({"path":"/p","content":{"b":[true]}})"),
       R"({"content":{"b":[true]},"path":"/p"})"},
      {"user with only a name", apitest::RoundTrip<cloudinit::User>(R"({"name":"u"})"), R"({"name":"u"})"},
      {"user optional values set to zero stay", apitest::RoundTrip<cloudinit::User>(R"({"name":"u","uid":0,"system":false})"),
       R"({"name":"u","system":false,"uid":0})"},
      {"sysprep without user data", apitest::RoundTrip<sysprep::Sysprep>("{}"), R"({"userData":{"fullName":"","orgName":""}})"},
      {"license data always has its mode", apitest::RoundTrip<sysprep::LicenseFilePrintData>("{}"), R"({"autoMode":""})"},
      {"value inline or from a secret", apitest::RoundTrip<common::ValueOrSecretKeySelector>(R"({"value":""})"),
       R"({"value":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Errors are compared by field path only, so the wording of a message can change without breaking
// this test.
TEST(SharedRecords, TemplateMetadataValidation) {
  const auto root = validation::Path::Root("spec").Child("template").Child("metadata");
  struct Case {
    const char* name;
    common::ObjectMeta meta;
    std::vector<std::string> fields;
  };
  // Present but empty maps must pass just like absent ones, which the first case covers with a
  // default record.
  common::ObjectMeta both_empty;
  both_empty.labels.emplace();
  both_empty.annotations.emplace();
  common::ObjectMeta valid;
  valid.labels = {{{"app", "web"}}};
  valid.annotations = {{{"example.com/note", "any text at all"}}};
  common::ObjectMeta invalid;
  // The first label has a space in its key and the second an exclamation mark in its value, so the
  // same field is reported twice. The annotation key has two slashes and adds one more, which
  // gives the three expected fields.
  invalid.labels = {{{"bad key", "v"}, {"ok", "bad value!"}}};
  invalid.annotations = {{{"Bad/Key/x", "v"}}};
  const Case cases[] = {
      {"both absent", {}, {}},
      {"both empty", both_empty, {}},
      {"valid", valid, {}},
      {"labels first, then annotations",
       invalid,
       {"spec.template.metadata.labels", "spec.template.metadata.labels", "spec.template.metadata.annotations"}},
  };
  for (const auto& c : cases) {
    auto errs = c.meta.Validate(root);
    std::vector<std::string> fields;
    for (const auto& e : errs) fields.push_back(e.field);
    EXPECT_EQ(fields, c.fields) << c.name;
  }
}

}  // namespace
}  // namespace gantrix::api::v1alpha6
