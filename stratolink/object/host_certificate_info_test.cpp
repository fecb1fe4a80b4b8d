/*
 * Checks HostCertificateInfo against certificates that the openssl command makes at run time and
 * against openssl servers on loopback, so thumbprints, dates and verification results have an
 * independent source. Certs makes its files once per process, SServer serves a certificate until
 * it is destroyed, and ServerRecord gives a record without a certificate for the report and JSON
 * forms. Tests that use Certs first assert that its made string is empty, since the rest would
 * otherwise fail for want of files. Errors are mostly compared as text, so their wording is held
 * fixed too.
 */
#include "stratolink/object/host_certificate_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fileio/fileio.h"
#include "platform/gocompat/timefmt.h"
#include "platform/testing/loopback.h"
#include "platform/testing/server/pki.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/soap/trust.h"

namespace stratolink::object {
namespace {

namespace errors = ::platform::errors;
namespace http = ::platform::http;
namespace testing_ = ::platform::testing;
namespace x509 = ::platform::x509;
using ::platform::rtype::Time;

// The same shift the record applies: its times count seconds from year 1, so the tests add this to
// Unix seconds and subtract it again.
constexpr std::int64_t kUnixToInternal = 62135596800;
// 2024-05-01 12:00:00 UTC.
constexpr std::int64_t kMay1 = 1714564800;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Certificates made by the openssl command: an authority, a host certificate it signed (for
// 127.0.0.1 and localhost, the full subject), a self-signed one without a common name.
class Certs {
 public:
  static const Certs& Get() {
    // Made once per process, and its folder removed when the process ends.
    static const Certs certs;
    return certs;
  }
  std::string dir;
  std::string ca_pem, host_pem, host_key, self_pem, self_key, forged_pem;
  std::string made;  // the commands' output when one failed

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  /// openssl's fingerprint of a certificate file: "AB:CD:…".
  std::string Fingerprint(const std::string& file, const std::string& digest) const {
    // A failed command, or output without "=", gives an empty string. A filled-in thumbprint does
    // not equal that, so the comparison fails instead of passing by accident.
    auto r = testing_::RunShell("openssl x509 -noout -fingerprint -" + digest + " -in " + Path(file));
    const std::size_t eq = r.output.find('=');
    if (r.status != 0 || eq == std::string::npos) return "";
    std::string fp = r.output.substr(eq + 1);
    while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
    return fp;
  }

 private:
  Certs() : tmp_("hostcert") {
    dir = tmp_.path();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const std::string script =
        "set -e; cd " + dir + "; exec >openssl.log 2>&1\n" +
        "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA/O=Org'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n"
        "openssl req -new " + ec + " -keyout host.key -out host.csr"
        " -subj '/emailAddress=admin@example.com/CN=host1/OU=A/OU=B/O=Org/L=Town/ST=State/C=XX'\n"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > host.ext\n"
        "openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile host.ext"
        " -out host.pem\n"
        "openssl req -x509 " + ec + " -keyout self.key -out self.pem -days 2 -subj '/O=Self'"
        " -addext subjectAltName=IP:127.0.0.1\n"
        // A subject that would forge report lines: a line feed, a tab and a colour sequence.
        "subj=$(printf '/CN=host1\\nSHA-1 Thumbprint:\\tFA:KE:00\\033[31m/O=Evil\\tOrg')\n"
        "openssl req -x509 " + ec + " -keyout forged.key -out forged.pem -days 2 -subj \"$subj\"\n";
    auto r = testing_::RunShell(script);
    // Both sources are needed: what the shell said before the exec is in r.output, what came after
    // it only in the log.
    if (r.status != 0) made = r.output + ReadText(Path("openssl.log"));
    ca_pem = ReadText(Path("ca.pem"));
    host_pem = ReadText(Path("host.pem"));
    host_key = ReadText(Path("host.key"));
    self_pem = ReadText(Path("self.pem"));
    self_key = ReadText(Path("self.key"));
    forged_pem = ReadText(Path("forged.pem"));
  }
  testing_::TempDir tmp_;
};

class FailingSink : public ::platform::slog::Writer {
 public:
  errors::Status Write(std::string_view) override { return errors::Fail(err); }
  errors::Error err = errors::New("disk full");
};

std::string Report(const HostCertificateInfo& info) {
  std::ostringstream out;
  auto st = info.Write(*::platform::slog::NewStreamWriter(out));
  EXPECT_TRUE(st) << st.error().Message();
  return out.str();
}

// A failed parse is recorded as a test failure and the caller goes on with an empty record, as
// FromPEM changes nothing on error.
HostCertificateInfo FromPEMOrDie(const std::string& pem) {
  HostCertificateInfo info;
  auto r = info.FromPEM(pem);
  EXPECT_TRUE(r) << r.error().Message();
  return info;
}

TEST(HostCertificateInfo, FromCertificateNamesAndThumbprints) {
  const Certs& c = Certs::Get();
  ASSERT_TRUE(c.made.empty()) << c.made;
  HostCertificateInfo info = FromPEMOrDie(c.host_pem);
  EXPECT_EQ(info.Subject, "emailAddress=admin@example.com,CN=host1,OU=A,OU=B,O=Org,L=Town,ST=State,C=XX");
  EXPECT_EQ(info.Issuer, "CN=Test CA,O=Org");
  EXPECT_EQ(info.Status, "unknown");
  EXPECT_EQ(info.ThumbprintSHA1, c.Fingerprint("host.pem", "sha1"));
  EXPECT_EQ(info.ThumbprintSHA256, c.Fingerprint("host.pem", "sha256"));
  // SHA-1 has 20 bytes: 40 hex digits and 19 colons make 59. SHA-256 has 32 bytes: 64 digits and
  // 31 colons make 95.
  EXPECT_EQ(info.ThumbprintSHA1.size(), 59u);
  EXPECT_EQ(info.ThumbprintSHA256.size(), 95u);
  // The certificate's own name records, every attribute in certificate order.
  auto subject = info.SubjectName();
  // Pointer equality shows that the name is the certificate's own and not one parsed from Subject,
  // and that it survives the record being returned from FromPEMOrDie.
  EXPECT_EQ(subject.get(), &info.Certificate->subject);
  EXPECT_EQ(subject->organizational_unit, (std::vector<std::string>{"A", "B"}));
  // The e-mail address, CN, two OUs, O, L, ST and C make eight records.
  ASSERT_EQ(subject->names.size(), 8u);
  EXPECT_EQ(subject->names[0], (x509::AttributeTypeAndValue{"1.2.840.113549.1.9.1", "admin@example.com"}));
  EXPECT_EQ(subject->names[1], (x509::AttributeTypeAndValue{"2.5.4.3", "host1"}));
  EXPECT_EQ(info.IssuerName()->common_name, "Test CA");
  // Validity as openssl reads it.
  auto dates = testing_::RunShell("date -u -d \"$(openssl x509 -noout -startdate -in " + c.Path("host.pem") +
                                  " | cut -d= -f2)\" +%s");
  ASSERT_TRUE(info.NotBefore);
  EXPECT_EQ(std::to_string(info.NotBefore->sec - kUnixToInternal) + "\n", dates.output);
  ASSERT_TRUE(info.NotAfter);
  // Made with -days 2, so the span is 172800 seconds whatever the start was.
  EXPECT_EQ(info.NotAfter->sec - info.NotBefore->sec, 2 * 86400);

  // A status present already is kept; Kind and Err are not touched.
  HostCertificateInfo kept;
  kept.Status = "expiring";
  kept.Kind = "Machine SSL";
  ASSERT_TRUE(kept.FromPEM(c.host_pem));
  EXPECT_EQ(kept.Status, "expiring");
  EXPECT_EQ(kept.Kind, "Machine SSL");
  EXPECT_FALSE(kept.Err);

  // No common name: still a "CN=" element.
  HostCertificateInfo self = FromPEMOrDie(c.self_pem);
  // The subject holds only O, but fromName writes "CN=" regardless, even for a name with nothing
  // in it.
  EXPECT_EQ(self.Subject, "CN=,O=Self");
  EXPECT_EQ(fromName(x509::Name{}), "CN=");
}

TEST(HostCertificateInfo, FromPEMInputs) {
  const Certs& c = Certs::Get();
  ASSERT_TRUE(c.made.empty()) << c.made;
  struct Case {
    const char* name;
    std::string pem;
    std::string error;  // empty: succeeds
    std::string subject;
  } cases[] = {
      {"two certificates: the first counts", c.self_pem + c.host_pem, "", "CN=,O=Self"},
      {"text around the block", "junk\n" + c.host_pem + "more junk\n", "", "emailAddress=admin@example.com,CN=host1,OU=A,OU=B,O=Org,L=Town,ST=State,C=XX"},
      {"garbage", "not pem at all", "failed to pem.Decode cert", ""},
      {"empty", "", "failed to pem.Decode cert", ""},
      {"a certificate block with bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       "failed to pem.Decode cert", ""},
      // The block's type is not looked at: a key goes to the certificate parser.
      {"a private key first", c.host_key + c.host_pem, "x509: malformed certificate", ""},
      {"a block of bytes that are no certificate",
       "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", "x509: malformed certificate", ""},
  };
  for (const auto& tc : cases) {
    HostCertificateInfo info;
    // A marker for both outcomes: FromPEM keeps a Status that is not empty, and after an error the
    // JSON must still hold it next to blank fields.
    info.Status = "before";
    auto r = info.FromPEM(tc.pem);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(*r, &info) << tc.name;
      EXPECT_EQ(info.Subject, tc.subject) << tc.name;
      continue;
    }
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().Message().starts_with(tc.error)) << tc.name << ": " << r.error().Message();
    // Unchanged.
    EXPECT_EQ(info.MarshalJSON(), R"({"status":"before","thumbprintSHA1":"","thumbprintSHA256":"","err":null})") << tc.name;
    EXPECT_FALSE(info.Certificate) << tc.name;
  }
}

TEST(HostCertificateInfo, NameFromText) {
  struct Case {
    const char* text;
    x509::Name want;
  } cases[] = {
      {"cn=x,OU=y,foo=bar,novalue,emailAddress=a=b",
       {.organizational_unit = {"y"}, .common_name = "x", .names = {{"1.2.840.113549.1.9.1", "a=b"}}}},
      // Keys are not trimmed: after a blank every key is unknown.
      {"CN=host1, O=Org, OU=A", {.common_name = "host1"}},
      {"CN=first,CN=second", {.common_name = "second"}},
      {"C=XX,ST=State,L=Town,O=Org,OU=A,OU=B,CN=h",
       {.country = {"XX"}, .organization = {"Org"}, .organizational_unit = {"A", "B"}, .locality = {"Town"},
        .province = {"State"}, .common_name = "h"}},
      // Values are kept as they are, blanks and empties included.
      {"CN= spaced ,O=", {.organization = {""}, .common_name = " spaced "}},
      {"", {}},
  };
  // In the first row "foo" is an unknown key, "novalue" has no "=", and "emailAddress=a=b" is cut
  // at its first "=", leaving "a=b". In the second row the keys after the commas are " O" and "
  // OU", so only the common name is kept.
  for (const auto& tc : cases) EXPECT_EQ(toName(tc.text), tc.want) << tc.text;

  // The text form reads back as long as no value holds a ",".
  const x509::Name full{.country = {"XX"}, .organization = {"Org"}, .organizational_unit = {"A", "B"},
                        .locality = {"Town"}, .province = {"State"}, .common_name = "host1",
                        .names = {{"1.2.840.113549.1.9.1", "admin@example.com"}}};
  EXPECT_EQ(fromName(full), "emailAddress=admin@example.com,CN=host1,OU=A,OU=B,O=Org,L=Town,ST=State,C=XX");
  // names holds just the e-mail record because toName puts nothing else there; a Name parsed from
  // a certificate lists its other attributes too and would not compare equal after this round
  // trip.
  EXPECT_EQ(toName(fromName(full)), full);
}

// A record as the host's certificate manager gives it: names from the texts, no certificate.
HostCertificateInfo ServerRecord() {
  HostCertificateInfo info;
  info.Kind = "Machine SSL";
  info.Issuer = "CN=Test CA,O=Org";
  info.Subject = "emailAddress=admin@example.com,CN=host1,OU=A,OU=B,O=Org,L=Town,ST=State,C=XX";
  info.NotBefore = Time{kMay1 + kUnixToInternal, 0, 0};
  // 250000000 nanoseconds are a quarter of a second, printed as .25 in the report and in the JSON.
  info.NotAfter = Time{kMay1 + 86400 + kUnixToInternal, 250000000, 0};
  info.Status = "good";
  info.ThumbprintSHA1 = "AA:BB";
  info.ThumbprintSHA256 = "CC:DD";
  return info;
}

// The value column follows from the longest label: "  Organizational Unit (OU):" has 27
// characters, and two blanks of padding put the values at offset 29. The headings are padded to it
// as well, so their lines end in blanks.
TEST(HostCertificateInfo, ReportGolden) {
  EXPECT_EQ(Report(ServerRecord()),
            "Certificate Status:          good\n"
            "Issued To:                   \n"
            "  Common Name (CN):          host1\n"
            "  Organization (O):          Org\n"
            "  Organizational Unit (OU):  A,B\n"
            "Issued By:                   \n"
            "  Common Name (CN):          Test CA\n"
            "  Organization (O):          Org\n"
            "  Organizational Unit (OU):  <Not Part Of Certificate>\n"
            "Validity Period:             \n"
            "  Issued On:                 2024-05-01 12:00:00 +0000 UTC\n"
            "  Expires On:                2024-05-02 12:00:00.25 +0000 UTC\n"
            "Thumbprints:                 \n"
            "  SHA-256 Thumbprint:        CC:DD\n"
            "  SHA-1 Thumbprint:          AA:BB\n");

  // An error in place of the status, absent dates, empty names, no SHA-256 thumbprint.
  HostCertificateInfo bare;
  // Status and Err are both set, and only Err is printed. Subject and Issuer are empty texts,
  // which parse to names without values.
  bare.Status = "unknown";
  bare.Err = errors::New("SSL certificate problem: self-signed certificate");
  bare.ThumbprintSHA1 = "AA:BB";
  EXPECT_EQ(Report(bare),
            "Certificate Status:          ERROR SSL certificate problem: self-signed certificate\n"
            "Issued To:                   \n"
            "  Common Name (CN):          <Not Part Of Certificate>\n"
            "  Organization (O):          <Not Part Of Certificate>\n"
            "  Organizational Unit (OU):  <Not Part Of Certificate>\n"
            "Issued By:                   \n"
            "  Common Name (CN):          <Not Part Of Certificate>\n"
            "  Organization (O):          <Not Part Of Certificate>\n"
            "  Organizational Unit (OU):  <Not Part Of Certificate>\n"
            "Validity Period:             \n"
            "  Issued On:                 <nil>\n"
            "  Expires On:                <nil>\n"
            "Thumbprints:                 \n"
            "  SHA-1 Thumbprint:          AA:BB\n");

  // No SHA-1 thumbprint: no thumbprint lines, although SHA-256 is there.
  HostCertificateInfo no_sha1 = ServerRecord();
  // The SHA-1 thumbprint decides about the whole block, so clearing it must take the SHA-256 line
  // with it and leave Expires On last.
  no_sha1.ThumbprintSHA1.clear();
  const std::string text = Report(no_sha1);
  EXPECT_EQ(text.find("Thumbprint"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("  Expires On:                2024-05-02 12:00:00.25 +0000 UTC\n")) << text;

  // Values of names count in characters, not bytes, and do not move the column.
  HostCertificateInfo wide = ServerRecord();
  wide.Subject = "CN=hôst,O=Örg";
  EXPECT_NE(Report(wide).find("  Common Name (CN):          hôst\n"), std::string::npos);

  FailingSink failing;
  // Write does not look at the results of its single lines, so the sink's error has to come back
  // through the final flush, equal to the one the sink gave.
  auto st = ServerRecord().Write(failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), failing.err);
}

TEST(HostCertificateInfo, ValuesThatWouldForgeReportLinesAreQuoted) {
  const Certs& c = Certs::Get();
  ASSERT_TRUE(c.made.empty()) << c.made;
  // A certificate whose names carry a line feed, a tab and an escape sequence.
  HostCertificateInfo forged = FromPEMOrDie(c.forged_pem);
  // Makes sure the control characters really reached the certificate; without them the checks
  // below would show nothing.
  ASSERT_EQ(forged.SubjectName()->common_name, "host1\nSHA-1 Thumbprint:\tFA:KE:00\x1b[31m");
  const std::string report = Report(forged);
  EXPECT_NE(report.find("  Common Name (CN):          \"host1\\nSHA-1 Thumbprint:\\tFA:KE:00\\x1b[31m\"\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  Organization (O):          \"Evil\\tOrg\"\n"), std::string::npos) << report;
  // Every line is the report's own: one tab per line, no control character.
  std::istringstream lines(report);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // A forged line would begin with "SHA-1", while the report's own is indented by two blanks.
    EXPECT_FALSE(line.starts_with("SHA-1")) << line;
    // char may be signed, and then bytes from 0x80 up would be negative and count as below 0x20;
    // the cast prevents that. getline has already taken off the line feed.
    for (char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << line;
  }
  // One status line, two names of four lines each, three lines for the validity and three for the
  // thumbprints: 1 + 8 + 3 + 3 = 15. A line feed let through would raise the count.
  EXPECT_EQ(count, 15);

  // What a server's record, a status or a verification error holds goes the same way; plain
  // values stay as they are.
  HostCertificateInfo record = ServerRecord();
  // There is no certificate here, so toName splits this text at the comma: the common name becomes
  // everything up to and including "Issued By:", control characters and all, while O stays plain
  // and is shown unquoted.
  record.Subject = "CN=host1\r\nIssued By:,O=Org";
  record.Status = "good\x1b]0;pwned\x07";
  record.ThumbprintSHA1 = "AA:BB\n  SHA-1 Thumbprint:  00";
  const std::string text = Report(record);
  EXPECT_NE(text.find("Certificate Status:          \"good\\x1b]0;pwned\\a\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Common Name (CN):          \"host1\\r\\nIssued By:\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  SHA-1 Thumbprint:          \"AA:BB\\n  SHA-1 Thumbprint:  00\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  Organization (O):          Org\n"), std::string::npos) << text;
  record.Err = errors::New("x509: certificate is valid for evil\n, not host1");
  EXPECT_NE(Report(record).find("Certificate Status:          ERROR \"x509: certificate is valid for evil\\n, not host1\"\n"),
            std::string::npos);
}

TEST(HostCertificateInfo, JSONForm) {
  HostCertificateInfo info = ServerRecord();
  info.Err = errors::New("x509: <untrusted> & more");
  EXPECT_EQ(info.MarshalJSON(),
            R"({"kind":"Machine SSL","issuer":"CN=Test CA,O=Org","notBefore":"2024-05-01T12:00:00Z",)"
            R"("notAfter":"2024-05-02T12:00:00.25Z","subject":"emailAddress=admin@example.com,CN=host1,OU=A,OU=B,O=Org,L=Town,ST=State,C=XX",)"
            R"("status":"good","thumbprintSHA1":"AA:BB","thumbprintSHA256":"CC:DD",)"
            R"("err":"x509: \u003cuntrusted\u003e \u0026 more"})");
  EXPECT_EQ(HostCertificateInfo{}.MarshalJSON(), R"({"status":"","thumbprintSHA1":"","thumbprintSHA256":"","err":null})");
}

// In FIPS-only mode (the process's switch, read from its environment on first use: a fresh
// process for it) the SHA-1 thumbprint is empty, and with it every thumbprint line.
TEST(HostCertificateInfo, FipsOnlyHasNoThumbprintLines) {
  const Certs& c = Certs::Get();
  ASSERT_TRUE(c.made.empty()) << c.made;
  // The threadsafe style runs the test binary anew for the child instead of only forking, so the
  // FIPS switch has not been read there yet and Certs makes its files again. The exit codes 2, 3
  // and 4 tell which step in the child failed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_::ScopedEnv debug("STRATOLINK_DEBUG", "fips140=only");
  // The child ends by exit, which removes the certificates' folder it made for itself.
  EXPECT_EXIT(
      {
        HostCertificateInfo info;
        if (!info.FromPEM(c.host_pem)) std::exit(2);
        if (!info.ThumbprintSHA1.empty() || info.ThumbprintSHA256.size() != 95) std::exit(3);
        std::ostringstream out;
        if (!info.Write(*::platform::slog::NewStreamWriter(out)) || out.str().find("Thumbprint") != std::string::npos)
          std::exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// openssl s_server on a port of 127.0.0.1 with a certificate and key, stopped at the end.
class SServer {
 public:
  // The port was free when picked; a server that finds it taken by then exits, and starts again
  // on another.
  SServer(const std::string& cert, const std::string& key) {
    for (int attempt = 0; attempt < 5 && !listening_; ++attempt) {
      port_ = testing_::FreeLoopbackPort();
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      pid_ = fork();
      if (pid_ == 0) {
        // The child's standard streams go to /dev/null, which keeps the server's output out of the
        // test's and leaves it no terminal to read from.
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // On success execlp does not return. Its variable argument list must end in a null of type
        // char*, hence the cast.
        execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(),
               "-cert", cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
        // Reached only when openssl could not be started. _exit skips the destructors of static
        // objects, among them that of Certs, whose folder still belongs to the parent.
        _exit(127);
      }
      // fork failed: pid_ is -1 and listening_ false, so the destructor has nothing to stop.
      if (pid_ < 0) return;
      switch (testing_::WaitUntilListening(pid_, port_, std::chrono::seconds(10))) {
        case testing_::ServerStart::kListening:
          listening_ = true;
          break;
        case testing_::ServerStart::kExited:
          // The process is gone, so its number must not be signalled later; the loop goes on with
          // a newly picked port.
          pid_ = -1;
          break;
        case testing_::ServerStart::kTimedOut:
          return;  // stopped at the end
      }
    }
  }
  ~SServer() {
    // The guard matters: kill with -1 would signal every process the user may signal. waitpid then
    // collects the child, so no zombie is left and the server has ended when the destructor
    // returns.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool listening() const { return listening_; }
  std::string Addr(const std::string& host = "127.0.0.1") const { return host + ":" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool listening_ = false;
};

::platform::gourl::URL URLOf(const std::string& host) {
  ::platform::gourl::URL u;
  u.scheme = "https";
  u.host = host;
  u.path = "/sdk";
  return u;
}

// The limits keep a stuck server from hanging the tests. No authorities are set, so the test's own
// CA is unknown to this config.
http::TLSConfig Quick() {
  http::TLSConfig config;
  config.connect_timeout = std::chrono::seconds(5);
  config.handshake_timeout = std::chrono::seconds(5);
  return config;
}

TEST(HostCertificateInfo, FromURLAgainstAServer) {
  const Certs& c = Certs::Get();
  ASSERT_TRUE(c.made.empty()) << c.made;
  SServer host(c.Path("host.pem"), c.Path("host.key"));
  SServer self(c.Path("self.pem"), c.Path("self.key"));
  ASSERT_TRUE(host.listening() && self.listening());

  http::TLSConfig trusting = Quick();
  // An empty pool first, then the test CA alone; AppendPEM's count of 1 confirms that the
  // certificate was taken.
  trusting.root_cas.emplace();
  ASSERT_EQ(trusting.root_cas->AppendPEM(c.ca_pem), 1);

  {
    HostCertificateInfo info;
    auto st = info.FromURL(URLOf(host.Addr()), &trusting);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(info.Status, "good");
    EXPECT_FALSE(info.Err);
    EXPECT_EQ(info.Subject, "emailAddress=admin@example.com,CN=host1,OU=A,OU=B,O=Org,L=Town,ST=State,C=XX");
    EXPECT_EQ(info.ThumbprintSHA1, c.Fingerprint("host.pem", "sha1"));
    EXPECT_EQ(info.ThumbprintSHA256, c.Fingerprint("host.pem", "sha256"));
  }
  struct Case {
    const char* name;
    std::string addr;
    http::TLSConfig config;
    std::string subject;
  } untrusted[] = {
      {"self-signed", self.Addr(), trusting, "CN=,O=Self"},
      {"an authority the caller does not trust", host.Addr(), Quick(), ""},
      {"a name the certificate is not for", host.Addr(), [&] {
         auto config = trusting;
         // server_name changes the name that is verified, not the address dialled, so the
         // connection reaches the same server and fails on the name alone.
         config.server_name = "host2.example";
         return config;
       }(), ""},
      {"an address the certificate is not for", host.Addr("localhost"), [&] {
         auto config = trusting;
         config.server_name = "::2";
         return config;
       }(), ""},
  };
  for (auto& tc : untrusted) {
    HostCertificateInfo info;
    auto st = info.FromURL(URLOf(tc.addr), &tc.config);
    // An untrusted certificate is no failure of the call: it returns success, and the refusal is
    // told by Err and the status.
    ASSERT_TRUE(st) << tc.name << ": " << st.error().Message();
    EXPECT_EQ(info.Status, "unknown") << tc.name;
    ASSERT_TRUE(info.Err) << tc.name;
    EXPECT_TRUE(::stratolink::oxla25::soap::IsCertificateUntrusted(*info.Err)) << tc.name << ": " << info.Err->Message();
    ASSERT_TRUE(info.Certificate) << tc.name;
    if (!tc.subject.empty()) {
      EXPECT_EQ(info.Subject, tc.subject) << tc.name;
    }
    EXPECT_NE(Report(info).find("Certificate Status:          ERROR " + info.Err->Message() + "\n"), std::string::npos)
        << tc.name;
  }
  // The verification error is named.
  HostCertificateInfo info;
  ASSERT_TRUE(info.FromURL(URLOf(self.Addr()), &trusting));
  EXPECT_EQ(info.Err->Message(), "SSL certificate problem: self-signed certificate");
  // The system's authorities, when the caller gives none.
  HostCertificateInfo system;
  // A null config falls back on the defaults. No system authority vouches for the test CA, which
  // was made for this process only.
  ASSERT_TRUE(system.FromURL(URLOf(host.Addr()), nullptr));
  EXPECT_EQ(system.Status, "unknown");
}

// The report a user reads to decide about a host shows a certificate out of its dates: its dates,
// and the error that refuses it for calls and transfers, where the status says how it verified.
TEST(HostCertificateInfo, FromURLShowsACertificateOutOfItsDates) {
  namespace server = ::platform::testing::server;
  const std::int64_t now = std::int64_t(std::time(nullptr)) + kUnixToInternal;
  const struct {
    const char* name;
    // Seconds relative to the present: {-172800, -86400} began two days ago and ended one day ago.
    server::Validity validity;
    std::string error;
  } rows[] = {
      {"expired a day ago",
       {-2 * 86400, -86400},
       "SSL certificate problem: certificate has expired"},
      {"valid from tomorrow",
       {86400, 2 * 86400},
       "SSL certificate problem: certificate is not yet valid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto kp = server::TestPki::SelfSignedServer(row.validity);
    ASSERT_TRUE(kp) << kp.error().Message();
    // Declared before the server and so destroyed after it: the files outlast the process that
    // reads them.
    testing_::TempDir dir("outdated");
    const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    ASSERT_TRUE(server::WriteFile(cert, kp->cert_pem));
    ASSERT_TRUE(server::WriteFile(key, kp->key_pem));
    SServer srv(cert, key);
    ASSERT_TRUE(srv.listening());
    const http::TLSConfig quick = Quick();
    HostCertificateInfo info;
    auto st = info.FromURL(URLOf(srv.Addr()), &quick);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(info.Status, "unknown");
    ASSERT_TRUE(info.Err);
    // The certificate is self-signed too, yet the date is what gets reported.
    EXPECT_EQ(info.Err->Message(), row.error);
    // Still no certificate a thumbprint may let in.
    EXPECT_FALSE(::stratolink::oxla25::soap::IsCertificateUntrusted(*info.Err));
    ASSERT_TRUE(info.Certificate && info.NotBefore && info.NotAfter);
    // now was taken before the certificate was made, so a minute's slack covers the time between.
    EXPECT_NEAR(double(info.NotBefore->sec), double(now + row.validity.from), 60);
    EXPECT_NEAR(double(info.NotAfter->sec), double(now + row.validity.until), 60);
    auto shown = [](const Time& t) {
      return ::platform::gocompat::FormatTimeString({t.sec - kUnixToInternal, t.nsec, t.offset});
    };
    // Every value starts in column 29.
    auto line = [](std::string label, const std::string& value) {
      label.resize(29, ' ');
      return label + value + "\n";
    };
    const std::string report = Report(info);
    EXPECT_NE(report.find(line("Certificate Status:", "ERROR " + row.error)), std::string::npos)
        << report;
    EXPECT_NE(report.find(line("  Issued On:", shown(*info.NotBefore))), std::string::npos)
        << report;
    EXPECT_NE(report.find(line("  Expires On:", shown(*info.NotAfter))), std::string::npos)
        << report;
  }
}

TEST(HostCertificateInfo, FromURLConnectionFailures) {
  testing_::RefusingLoopbackPort refusing;
  const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
  // A peer that takes the connection and never answers (the kernel accepts for it).
  testing_::LoopbackSocket silent = testing_::BindLoopback();
  ASSERT_GE(silent.fd, 0);
  const std::string stalled = "127.0.0.1:" + std::to_string(silent.port);

  // A peer that takes the connection and closes it at once.
  testing_::LoopbackSocket closing = testing_::BindLoopback();
  ASSERT_GE(closing.fd, 0);
  const std::string closed = "127.0.0.1:" + std::to_string(closing.port);
  // accept blocks until the "closed" row dials. One accept is enough, because an error that is not
  // about the certificate ends FromURL without its second handshake.
  std::thread closer([fd = closing.fd] {
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn >= 0) ::close(conn);
  });

  http::TLSConfig quick = Quick();
  quick.handshake_timeout = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    std::string host;
    std::string error;
  } cases[] = {
      {"refused", refused, "dial tcp " + refused + ": connect: connection refused"},
      {"stalled", stalled, "tls: handshake with " + stalled + ": i/o timeout"},
      {"closed", closed, "tls: handshake with " + closed + ": "},
      // Where the port is added: the errors name the address dialled.
      {"a host without port", "host1.invalid", "dial tcp host1.invalid:443: lookup host1.invalid"},
      {"a host with port", "host1.invalid:8443", "dial tcp host1.invalid:8443: lookup host1.invalid"},
      {"IPv6 without port", "[::1]", "dial tcp [::1]:443: "},
  };
  // .invalid is a domain reserved never to resolve, so those rows fail in the lookup, and their
  // text shows which port was used: 443 is added to "host1.invalid" and "[::1]", while 8443 stays.
  for (const auto& tc : cases) {
    // Starting from a filled record lets a field changed before the failure show up in the JSON
    // comparison.
    HostCertificateInfo info = ServerRecord();
    const std::string before = info.MarshalJSON();
    const auto start = std::chrono::steady_clock::now();
    auto st = info.FromURL(URLOf(tc.host), &quick);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_TRUE(st.error().Message().starts_with(tc.error)) << tc.name << ": " << st.error().Message();
    // The bound lies below the five-second connect limit, so a row that ran into that limit would
    // fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << tc.name;
    EXPECT_EQ(info.MarshalJSON(), before) << tc.name;
  }
  // An IPv6 literal with its port is dialled as it is.
  HostCertificateInfo info;
  auto st = info.FromURL(URLOf("[::1]:" + std::to_string(refusing.port())), &quick);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("dial tcp [::1]:" + std::to_string(refusing.port()) + ": "))
      << st.error().Message();
  ::close(silent.fd);
  // Joined before the listening socket is closed, since the thread works on that descriptor, and
  // because destroying a thread that is still joinable ends the process.
  closer.join();
  ::close(closing.fd);
}

}  // namespace
}  // namespace stratolink::object
