/*
 * Checks the parser on a certificate made at run time and the PEM decoder on short texts written
 * by hand. The first test sends the openssl command's output through DecodePEM and
 * ParseCertificate, compares the record with the subject it asked for, then spoils the same DER
 * bytes to see them refused. It needs a shell with openssl on its path.
 */
#include "platform/x509/x509.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testing/testing.h"

namespace platform::x509 {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A certificate whose subject holds every kind the name record sorts, some twice, and one it
// does not, made by the openssl command.
TEST(X509, ParsesNamesAndValidity) {
  testing::TempDir dir("x509");
  // With -nodes the key is written without a passphrase, so the command does not stop to ask for
  // one.
  auto r = testing::RunShell(
      "cd " + dir.path() +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem -days 3"
      " -subj '/C=XX/C=YY/ST=State/L=Town/street=Main St 1/postalCode=12345/O=Org/OU=A/OU=B/CN=first/CN=last"
      "/serialNumber=S-1/title=Boss/emailAddress=a@b.example' -utf8");
  ASSERT_EQ(r.status, 0) << r.output;
  auto block = DecodePEM(ReadText(dir.path() + "/c.pem"));
  // Fatal, because the lines below read through block.
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "CERTIFICATE");
  auto cert = ParseCertificate(block->bytes);
  ASSERT_TRUE(cert) << cert.error().Message();
  const Name& s = (*cert)->subject;
  EXPECT_EQ(s.country, (std::vector<std::string>{"XX", "YY"}));
  EXPECT_EQ(s.province, std::vector<std::string>{"State"});
  EXPECT_EQ(s.locality, std::vector<std::string>{"Town"});
  EXPECT_EQ(s.street_address, std::vector<std::string>{"Main St 1"});
  EXPECT_EQ(s.postal_code, std::vector<std::string>{"12345"});
  EXPECT_EQ(s.organization, std::vector<std::string>{"Org"});
  EXPECT_EQ(s.organizational_unit, (std::vector<std::string>{"A", "B"}));
  // Of CN=first and CN=last, the record's single field keeps the later one, while both remain in
  // names.
  EXPECT_EQ(s.common_name, "last");
  EXPECT_EQ(s.serial_number, "S-1");
  // The subject string holds 14 attributes, repeats included. The title, at index 12, and the
  // e-mail address, at 13, have no field of their own and can be checked only here.
  ASSERT_EQ(s.names.size(), 14u);
  EXPECT_EQ(s.names.front(), (AttributeTypeAndValue{"2.5.4.6", "XX"}));
  EXPECT_EQ(s.names[12], (AttributeTypeAndValue{"2.5.4.12", "Boss"}));
  EXPECT_EQ(s.names.back(), (AttributeTypeAndValue{std::string(kOIDEmailAddress), "a@b.example"}));
  // A certificate from req -x509 is self-signed, so its issuer is its subject.
  EXPECT_EQ((*cert)->issuer, s);
  // Follows from -days 3: 259200 seconds between the bounds.
  EXPECT_EQ((*cert)->not_after.unix_sec - (*cert)->not_before.unix_sec, 3 * 86400);
  EXPECT_EQ((*cert)->raw, block->bytes);

  // The DER form and nothing else.
  auto trailing = ParseCertificate(block->bytes + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message(), "x509: trailing data");
  // No bytes at all, a certificate cut in half, and 65536 copies of one byte.
  for (std::string bad : {std::string(), block->bytes.substr(0, block->bytes.size() / 2), std::string(1 << 16, '\x30')}) {
    auto r = ParseCertificate(bad);
    ASSERT_FALSE(r);
    // Only the start is compared, as OpenSSL's own reason may follow it.
    EXPECT_TRUE(r.error().Message().starts_with("x509: malformed certificate")) << r.error().Message();
  }
}

TEST(X509, DecodesTheFirstBlockOfAnyType) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<PEMBlock> want;
  } cases[] = {
      {"a block", "-----BEGIN THING-----\naGVsbG8=\n-----END THING-----\n", PEMBlock{"THING", "hello"}},
      {"text before, a second block after",
       "intro\n-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B-----\neW8=\n-----END B-----\n",
       PEMBlock{"A", "hi"}},
      {"no end line", "-----BEGIN A-----\naGk=\n", std::nullopt},
      {"bad base64", "-----BEGIN A-----\n!!!\n-----END A-----\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = DecodePEM(tc.text);
    // Fatal, so that a missing block is not read below; the cases after it are then not run.
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.name;
    // No block was wanted and none came, so there is nothing more to compare.
    if (!got) continue;
    EXPECT_EQ(got->type, tc.want->type) << tc.name;
    EXPECT_EQ(got->bytes, tc.want->bytes) << tc.name;
  }
}

}  // namespace
}  // namespace platform::x509
