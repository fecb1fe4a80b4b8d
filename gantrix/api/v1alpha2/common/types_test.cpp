/*
 * Pins down how the records shared by the machine types are written as JSON. The first test joins
 * the forms of the listed record types into one text and compares it with a stored file. The
 * second reads short JSON inputs, writes them back and compares the result with text spelled out
 * in place. A change in key names, key order or the handling of empty and null fields shows up as
 * a difference in text.
 */
#include <gtest/gtest.h>

#include <string>

#include "gantrix/api/v1alpha2/cloudinit/types.gen.h"
#include "gantrix/api/v1alpha2/common/types.gen.h"
#include "gantrix/api/v1alpha2/sysprep/types.gen.h"
#include "pkg/api/apitest/golden.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace apitest = ::pkg::api::apitest;

TEST(SharedRecords, GoldenWireForms) {
  std::string got;
  got += apitest::RecordForms<common::KeyValueOrSecretKeySelectorPair>("KeyValueOrSecretKeySelectorPair");
  got += apitest::RecordForms<common::KeyValuePair>("KeyValuePair");
  got += apitest::RecordForms<common::LocalObjectRef>("LocalObjectRef");
  got += apitest::RecordForms<common::PartialObjectRef>("PartialObjectRef");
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
  got += apitest::RecordForms<sysprep::PasswordSecretKeySelector>("PasswordSecretKeySelector");
  got += apitest::RecordForms<sysprep::ProductIDSecretKeySelector>("ProductIDSecretKeySelector");
  // The appends above fix the order of the golden text, so moving one or adding a record type
  // needs the stored file changed with it. An empty diff means a match; otherwise the diff itself
  // becomes the failure message.
  auto diff = apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

// Where the older version differs from the newer one: the run-once commands are always written,
// the user data is written as null when missing, the domain to join is held in the answers.
TEST(SharedRecords, OlderShapes) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // The results are compared as exact text, so key order counts: domainOU comes first in the input
  // below, yet must be written after domainAdmin and joinDomain. Raw JSON keeps its spelling too:
  // 1e3 stays 1e3, and only the spaces around it go.
  const Case cases[] = {
      {"sysprep without user data", apitest::RoundTrip<sysprep::Sysprep>("{}"), R"({"guiRunOnce":{},"userData":null})"},
      {"sysprep with user data", apitest::RoundTrip<sysprep::Sysprep>(R"({"userData":{}})"),
       R"({"guiRunOnce":{},"userData":{"fullName":"","orgName":""}})"},
      {"null user data stays absent", apitest::RoundTrip<sysprep::Sysprep>(R"({"userData":null,"guiRunOnce":null})"),
       R"({"guiRunOnce":{},"userData":null})"},
      {"domain between password and unit",
       apitest::RoundTrip<sysprep::Identification>(R"({"domainOU":"ou","joinDomain":"d","domainAdmin":"a"})"),
       R"({"domainAdmin":"a","joinDomain":"d","domainOU":"ou"})"},
      {"empty secret key selector keeps both keys", apitest::RoundTrip<common::SecretKeySelector>("{}"),
       R"({"name":"","key":""})"},
      {"runcmd as a list", apitest::RoundTrip<cloudinit::CloudConfig>(R"({"runcmd":[ "a" , 1e3 ]})"), R"({"runcmd":["a",1e3]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace gantrix::api::v1alpha2
