// Trust by thumbprint, root authorities and client certificates, over real handshakes with the
// SOAP stand-in and with `openssl s_server`, and the tunnel client.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "platform/process/process.h"
#include "platform/testing/loopback.h"
#include "platform/testing/server/pki.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/QueryDateTime.gen.h"
#include "stratolink/oxla25/types/records/QueryDateTimeBody.gen.h"

namespace stratolink::oxla25::soap {
namespace {

namespace http = ::platform::http;
namespace gourl = ::platform::gourl;
namespace server = ::platform::testing::server;
using ::platform::testing::ScopedEnv;
using ::platform::testing::TempDir;
using testing::Reply;
using testing::Standin;
using testing::StandinOptions;
using testing::StartStandin;

using platform::testing::Must;

gourl::URL URLOf(std::string_view text) { return Must(gourl::Parse(text)); }

/// The leaf's DER of a PEM certificate.
std::string DerOf(const server::KeyPair& kp) { return Must(http::TLSCertificate::FromPEM(kp.cert_pem, kp.key_pem)).Chain()[0]; }

/// The fingerprint `openssl x509 -fingerprint -<digest>` prints for a PEM certificate.
std::string OpensslFingerprint(const std::string& cert_pem, const std::string& digest) {
  // The certificate goes in as the program's input, and "-noout" keeps openssl from printing it
  // back, so that the output is the one fingerprint line.
  auto run = Must(::platform::process::RunProcess({"openssl", "x509", "-noout", "-fingerprint", "-" + digest}, cert_pem,
                                                  std::chrono::seconds(30)));
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // The trailing line end has to go, because thumbprints are compared byte for byte and a stray
  // newline would match nothing.
  std::string out = run.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The line has the form "<label>=AA:BB:...", and the part after the first "=" is the thumbprint.
  // Without a "=", find gives npos, npos + 1 wraps to 0, and the whole output comes back, which
  // makes the failed comparison show what openssl said.
  return out.substr(out.find('=') + 1);
}

// The tests do not look at the time itself; QueryTime asks only that a result was decoded.
const std::string kTimeReply =
    Standin::Envelope("<QueryDateTimeResponse xmlns=\"urn:oxla25\"><returnval>2024-01-02T03:04:05Z</returnval></QueryDateTimeResponse>");

/// One call of the API through c.
errors::Status QueryTime(Client& c) {
  // Request and reply have the same body type: req carries Req out, and the decoded answer lands
  // in res.Res through the Body made from res, so res has to outlive the call.
  types::QueryDateTimeBody req, res;
  req.Req.emplace(types::QueryDateTime{.This = types::ManagedObjectReference{.Type = "HostDateTimeSystem", .Value = "dt"}});
  Body reply = Body::Of(res);
  auto st = c.RoundTrip(testing::Bg(), Body::Of(req), reply);
  // A round trip that succeeds without filling Res counts as a failure. True from this helper
  // therefore means that the server was let in and also that its answer was read.
  if (st && !res.Res) return errors::Fail(errors::New("no result"));
  return st;
}

/// A plain GET of path through Do: the body.
errors::Result<std::string> Get(Client& c, const std::string& path = "/", bool close = false) {
  // The URL is put together from scheme and host alone, so path replaces the path and query of the
  // client's own endpoint.
  http::Request req{.url = c.URL().scheme + "://" + c.URL().host + path};
  if (close) req.header.Set("Connection", "close");
  std::string body;
  // The body is read to its end inside the handler and copied out, since the response is only
  // handed to the handler. The status code is not looked at: a 404 with a readable body is a
  // success here.
  auto st = c.Do(testing::Bg(), req, [&](http::Response& r) -> errors::Status {
    auto all = r.ReadAll();
    if (!all) return errors::Fail(all.error());
    body = *all;
    return {};
  });
  if (!st) return errors::Fail(st.error());
  return body;
}

TEST(Thumbprints, HostKeysAreHostAndPortAndThumbprintsCompareExactly) {
  auto c = Client::New(URLOf("https://brixell.example/sdk"), false);
  const std::string t1 = "AA:BB", t2 = "CC:DD";
  // The rows run in order on one client, and each builds on the pins of those before it. Row 3
  // finds nothing under port 8443 because the pin of row 1 sits under 443; row 4 then adds a
  // second entry, and row 5 shows that the first one is untouched.
  struct Step {
    std::string set_host, set_thumbprint;  // empty host: nothing set
    std::string get_host, want;
  } steps[] = {
      {"brixell.example", t1, "brixell.example:443", t1},
      {"", "", "brixell.example", t1},
      {"", "", "brixell.example:8443", ""},
      {"brixell.example:8443", t2, "brixell.example:8443", t2},
      {"", "", "brixell.example:443", t1},
      {"[fd00::1]", t1, "[fd00::1]:443", t1},
      {"", "", "[fd00::1]:8443", ""},
      {"[fd00::1]:8443", t2, "[fd00::1]:8443", t2},
      {"", "", "[fd00::1]", t1},
      {"brixell.example:443", "", "brixell.example", ""},  // an empty thumbprint removes
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.set_host + " / " + s.get_host);
    if (!s.set_host.empty()) c->SetThumbprint(s.set_host, s.set_thumbprint);
    EXPECT_EQ(c->Thumbprint(s.get_host), s.want);
  }
  EXPECT_EQ(HostAddr("[fd00::1]"), "[fd00::1]:443");
  EXPECT_EQ(HostAddr("[fd00::1]:8443"), "[fd00::1]:8443");
  // At this point t2 is held for two hosts on port 8443 and t1 only for [fd00::1]:443, since the
  // last row removed it for brixell.example. The search is by exact text, so the lower-case form
  // of t2 is unknown.
  EXPECT_TRUE(c->KnownThumbprint(t2));
  EXPECT_FALSE(c->KnownThumbprint("cc:dd"));
  EXPECT_TRUE(c->KnownThumbprint(t1));
  c->SetThumbprint("[fd00::1]", "");
  // With its last host gone, t1 is no longer known: Known looks at the entries as they are and
  // keeps no record of past ones.
  EXPECT_FALSE(c->KnownThumbprint(t1));
}

// Every spelling of a host that reaches the same server has one key, so that a pin set in one
// spelling is found in any other; a spelling that has no such form has no key, and a pin set in
// it is found by that very text alone.
TEST(Thumbprints, EverySpellingOfAHostHasOneKey) {
  // Worked cases: in "10.65535" the last part fills 24 bits, 0x00ffff, giving 10.0.255.255.
  // "10.16777216" is 2^24, one more than those bits hold, and "4294967296" is 2^32. In "08.1" the
  // 8 is no octal digit, so the text is no address, and as all its labels start with a digit it is
  // refused as a name too. The row with a NUL byte gives its length, 12, because a plain literal
  // would end at that byte.
  struct Row {
    std::string spelling;
    std::optional<std::string> key;
  } rows[] = {
      {"LOCALHOST:41716", "localhost:41716"},
      {"Esx-1.Example.", "esx-1.example:443"},
      {"esx_1.example:", "esx_1.example:443"},
      {"127.0.0.1:041716", "127.0.0.1:41716"},
      {"127.0.0.1:0000443", "127.0.0.1:443"},
      // IPv4 as libcurl and inet_aton read it: a leading 0 is octal, 0x hex, the last part fills.
      {"127.1:41716", "127.0.0.1:41716"},
      {"127.000.000.001:41716", "127.0.0.1:41716"},
      {"127.0.0.010", "127.0.0.8:443"},
      {"0177.0.0.1", "127.0.0.1:443"},
      {"0x7F.0X0.0.0x1", "127.0.0.1:443"},
      {"2130706433", "127.0.0.1:443"},
      {"0x7f000001", "127.0.0.1:443"},
      {"10.65535", "10.0.255.255:443"},
      {"10.1.65535", "10.1.255.255:443"},
      // IPv6: compressed, lower case; an IPv4-mapped address is the IPv4 host it reaches.
      {"[::ffff:127.0.0.1]:41716", "127.0.0.1:41716"},
      {"[::FFFF:7F00:1]", "127.0.0.1:443"},
      {"[FD00:0:0:0:0:0:0:0001]:8443", "[fd00::1]:8443"},
      {"[fd00::1]", "[fd00::1]:443"},
      {"[::7f00:1]", "[::127.0.0.1]:443"},  // IPv4-compatible: an IPv6 host of its own
      // No key: the library resolves these as names, or refuses them.
      {"", std::nullopt},
      {":443", std::nullopt},
      {"127.0.0.256", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"08.1", std::nullopt},
      {"0x.1", std::nullopt},
      {"127.0.0.1.", std::nullopt},
      {"4294967296", std::nullopt},
      {"10.16777216", std::nullopt},
      {"esx..example", std::nullopt},
      {".", std::nullopt},
      {"esx.example..", std::nullopt},
      {std::string(64, 'a') + ".example", std::nullopt},
      {"esx.example:65536", std::nullopt},
      {"esx.example:+1", std::nullopt},
      {"esx.example:0x1bb", std::nullopt},
      {"fd00::1", std::nullopt},
      {"[fe80::1%eth0]", std::nullopt},
      {"[fe80::1%25eth0]:443", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      {"[fd00::1", std::nullopt},
      {"[fd00::1]x", std::nullopt},
      {"%6cocalhost", std::nullopt},
      {"\xc3\xa9sx.example", std::nullopt},
      {"esx example", std::nullopt},
      {std::string("esx\0.example", 12), std::nullopt},
  };
  const std::string pin = "AA:BB";
  for (const auto& row : rows) {
    SCOPED_TRACE("\"" + row.spelling + "\"");
    EXPECT_EQ(HostKey(row.spelling), row.key);
    // A new client for each row keeps a pin left by one spelling from satisfying the check of
    // another.
    auto c = Client::New(URLOf("https://brixell.example/sdk"), false);
    if (row.key) {
      // A pin in the key's spelling is the spelling's pin, and the other way round.
      c->SetThumbprint(*row.key, pin);
      EXPECT_EQ(c->Thumbprint(row.spelling), pin);
      // Removing through the other spelling proves that both lead to one entry: an erase under a
      // different key would leave the pin in place, and the next line would still find it.
      c->SetThumbprint(row.spelling, "");
      EXPECT_EQ(c->Thumbprint(*row.key), "");
      continue;
    }
    // A spelling without a key is stored under the text HostAddr makes of it. "127.0.0.1." keeps
    // its final dot there, so its pin must not turn up for 127.0.0.1.
    c->SetThumbprint(row.spelling, pin);
    EXPECT_EQ(c->Thumbprint(row.spelling), pin);
    EXPECT_EQ(c->Thumbprint("127.0.0.1"), "");
    EXPECT_EQ(c->Thumbprint("esx.example"), "");
  }
}

TEST(Thumbprints, DigestsAreWhatOpensslPrints) {
  auto pki = Must(server::TestPki::Create());
  const server::KeyPair cert = Must(pki.IssueServer());
  // A second certificate from the same authority: a match must depend on the certificate itself
  // and not on who issued it.
  const server::KeyPair other = Must(pki.IssueServer());
  const std::string der = DerOf(cert);
  const std::string sha256 = ThumbprintSHA256(der), sha1 = ThumbprintSHA1(der);
  EXPECT_EQ(sha256, OpensslFingerprint(cert.cert_pem, "sha256"));
  EXPECT_EQ(sha1, OpensslFingerprint(cert.cert_pem, "sha1"));
  // A digest of n bytes gives 2n hex digits and n - 1 colons: 64 + 31 = 95 for the 32 bytes of
  // SHA-256, 40 + 19 = 59 for the 20 bytes of SHA-1.
  EXPECT_EQ(sha256.size(), 95u);
  EXPECT_EQ(sha1.size(), 59u);
  std::string lower = sha256;
  // The cast matters because tolower is undefined for a negative char.
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  std::string bare = sha256;
  std::erase(bare, ':');
  struct Case {
    std::string name, thumbprint;
    bool want;
  } cases[] = {
      {"SHA-256", sha256, true},
      {"SHA-1", sha1, true},
      {"lower case", lower, false},
      {"without separators", bare, false},
      {"another certificate's", ThumbprintSHA256(DerOf(other)), false},
      {"empty", "", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ThumbprintMatches(tc.thumbprint, der), tc.want) << tc.name;
}

// Each case of the FIPS-only mode in a fresh process, whose settings are read from its
// environment at its first use.
TEST(Thumbprints, InFipsOnlyModeSha1NeverMatches) {
  // The "threadsafe" style runs the test binary again for the child instead of only forking, so
  // that nothing this process has already read from its environment carries over. The variable is
  // set before the child starts and is inherited by it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv debug("STRATOLINK_DEBUG", "http2debug=1,fips140=only");
  // Each step has an exit code of its own, so that a failure tells where the child stopped: 2 when
  // the mode is not on, 3 and 4 for the digest functions, 5 and 6 for the handshakes, 0 when all
  // held.
  auto run = []() -> int {
    if (!FIPSOnly()) return 2;
    auto pki = Must(server::TestPki::Create());
    const server::KeyPair cert = Must(pki.IssueServer());
    const std::string der = DerOf(cert);
    if (!ThumbprintSHA1(der).empty()) return 3;
    const std::string sha1 = OpensslFingerprint(cert.cert_pem, "sha1");
    if (ThumbprintMatches(sha1, der) || !ThumbprintMatches(ThumbprintSHA256(der), der)) return 4;
    // Over a handshake: the SHA-1 thumbprint lets nothing in, the SHA-256 one does.
    auto s = StartStandin(StandinOptions{.tls = true, .server_cert = cert});
    s->OnMethod("QueryDateTime", Reply{.body = kTimeReply});
    auto c = Client::New(URLOf(s->URL()), false);
    const std::string host = fmt::format("127.0.0.1:{}", s->Port());
    c->SetThumbprint(host, sha1);
    auto refused = QueryTime(*c);
    // The pinned SHA-1 text is not empty, so the refusal is the mismatch error that quotes it. The
    // certificate's own verification error here would mean that the pin had not been found for
    // this host.
    if (refused || !refused.error().Message().ends_with("thumbprint does not match \"" + sha1 + "\"")) return 5;
    c->SetThumbprint(host, ThumbprintSHA256(der));
    return QueryTime(*c) ? 0 : 6;
  };
  // _Exit ends the child at once with run's result, without exit handlers or destructors of static
  // objects that could change the code or hang.
  EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "");
}

TEST(Thumbprints, LoadThumbprintsReadsFilesInTurn) {
  TempDir dir("thumbprints");
  const std::string missing = dir.path() + "/missing", first = dir.path() + "/first", second = dir.path() + "/second",
                    third = dir.path() + "/third";
  // Each line is split at its first blank. "esx-2 EE FF" therefore gives the thumbprint "EE FF", a
  // line without a blank is skipped, and "esx-3 " has an empty thumbprint, which removes the entry
  // the line before it made.
  ASSERT_TRUE(server::WriteFile(first,
                                "brixell.example AA:BB\n"
                                "no-blank-here\n"
                                "esx-1:8443 CC:DD\r\n"
                                "esx-2 EE FF\n"
                                "esx-3 11:22\n"
                                "esx-3 \n"));
  // The line for esx-5 is 6 + 70000 = 70006 characters long, above the limit of 65535.
  ASSERT_TRUE(server::WriteFile(second, "esx-4 33:44\nesx-5 " + std::string(70000, 'A') + "\nesx-6 55:66\n"));
  ASSERT_TRUE(server::WriteFile(third, "esx-7 77:88\n"));
  auto c = Client::New(URLOf("https://brixell.example/sdk"), false);
  // An empty list names no file at all, so nothing is read and the load succeeds.
  ASSERT_TRUE(c->LoadThumbprints(""));

  // A missing file is passed over; a line too long stops the load, keeping what came before.
  auto st = c->LoadThumbprints(missing + ":" + first + ":" + dir.path() + "/./second:" + third);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "bufio.Scanner: token too long");
  // Lines take effect as they are read, and nothing is rolled back: esx-4, before the long line,
  // stays, while esx-6, behind it, and esx-7, in the file after it, were never reached.
  const std::pair<std::string, std::string> want[] = {
      {"brixell.example:443", "AA:BB"}, {"no-blank-here", ""},  {"esx-1:8443", "CC:DD"}, {"esx-2", "EE FF"},
      {"esx-3", ""},                    {"esx-4", "33:44"},     {"esx-5", ""},           {"esx-6", ""},
      {"esx-7", ""},
  };
  for (const auto& [host, thumbprint] : want) EXPECT_EQ(c->Thumbprint(host), thumbprint) << host;

  // What cannot be read as a file stops the load with its error, without waiting on a FIFO.
  const std::string fifo = dir.path() + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none, so a
  // load that did not refuse it would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [list, error] : std::vector<std::pair<std::string, std::string>>{
           {dir.path() + ":" + third, "read " + dir.path() + ": is a directory"},
           {fifo, "open " + fifo + ": not a regular file"},
       }) {
    auto failed = c->LoadThumbprints(list);
    ASSERT_FALSE(failed) << list;
    EXPECT_EQ(failed.error().Message(), error);
  }
  // The third file stands behind the directory in the first list, and the error stops the load
  // before it.
  EXPECT_EQ(c->Thumbprint("esx-7"), "");
}

// Servers and certificates for the trust tests. Each server certificate can fail for one reason:
// signed_ only while the test authority is not trusted, self_signed_ because no authority vouches
// for it, wrong_name_ because it names another host even when the authority is trusted. A test
// picks one, starts a server with Serve and pins or trusts through its own client.
class TlsTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = Must(server::TestPki::Create("trust-ca"));
    signed_ = Must(pki_.IssueServer());
    self_signed_ = Must(server::TestPki::SelfSignedServer());
    wrong_name_ = Must(pki_.IssueServerFor({"elsewhere.example"}));
    client_ = Must(pki_.IssueClient("trusted-client"));
    ca_file_ = dir_.path() + "/ca.pem";
    ASSERT_TRUE(server::WriteFile(ca_file_, pki_.ca().cert_pem));
  }
  std::unique_ptr<Standin> Serve(const server::KeyPair& cert) {
    // Naming a client authority makes the server ask for a client certificate. A client that has
    // none is still served, which most of these tests rely on.
    auto s = StartStandin(StandinOptions{.tls = true, .server_cert = cert, .client_ca = pki_.ca().cert_pem});
    s->OnMethod("QueryDateTime", Reply{.body = kTimeReply});
    return s;
  }
  // The form under which the tests pin a server, the address and port of its URL. Because it is an
  // IP address, the certificate has to be valid for that address and not for a name.
  static std::string Host(const Standin& s) { return fmt::format("127.0.0.1:{}", s.Port()); }

  TempDir dir_{"trust"};
  server::TestPki pki_;
  server::KeyPair signed_, self_signed_, wrong_name_, client_;
  std::string ca_file_;
};

TEST_F(TlsTrust, RootAuthoritiesFromFiles) {
  auto s = Serve(signed_);
  // Both files can be read but hold no certificate, which is an error of its own kind, apart from
  // a file that cannot be opened.
  const std::string empty = dir_.path() + "/empty.pem", key_only = dir_.path() + "/key.pem";
  ASSERT_TRUE(server::WriteFile(empty, ""));
  ASSERT_TRUE(server::WriteFile(key_only, client_.key_pem));
  auto c = Client::New(URLOf(s->URL()), false);
  auto untrusted = QueryTime(*c);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(IsCertificateUntrusted(untrusted.error())) << untrusted.error().Message();

  ASSERT_TRUE(c->SetRootCAs(ca_file_));
  ASSERT_TRUE(QueryTime(*c));
  // Failures change nothing: the authority stays trusted.
  struct Case {
    // The invalid-certificate error names the file as the list spells it, ".." included, while a
    // read error names the cleaned path. "::" after the first file adds two empty names, and an
    // empty name cleans to ".", hence the error about a directory.
    std::string files, error;
  } failures[] = {
      {key_only, "invalid certificate '" + key_only + "', cannot be used as a trusted CA certificate"},
      {ca_file_ + ":" + dir_.path() + "/../" + dir_.path().substr(dir_.path().rfind('/') + 1) + "/empty.pem",
       "invalid certificate '" + ca_file_.substr(0, ca_file_.rfind('/')) + "/../" +
           dir_.path().substr(dir_.path().rfind('/') + 1) + "/empty.pem', cannot be used as a trusted CA certificate"},
      {dir_.path() + "/none.pem", "open " + dir_.path() + "/none.pem: no such file or directory"},
      {ca_file_ + "::", "read .: is a directory"},
      // Endless, and not a file: refused before a byte is read.
      {"/dev/zero", "open /dev/zero: not a regular file"},
  };
  // The new pool is built on the side and handed to the transport only after the last file. In the
  // second row the good file has already been read when the empty one fails, and that half-built
  // pool is dropped.
  for (const auto& f : failures) {
    auto st = c->SetRootCAs(f.files);
    ASSERT_FALSE(st) << f.files;
    EXPECT_EQ(st.error().Message(), f.error);
    EXPECT_TRUE(QueryTime(*c)) << f.files;
  }
  EXPECT_NE(errors::As<InvalidCACertificateError>(c->SetRootCAs(empty).error()), nullptr);

  // No roots at all: nothing verifies, unless a thumbprint lets the server in.
  ASSERT_TRUE(c->SetRootCAs(""));
  // The empty list has installed an empty pool, which takes away the authority trusted until now.
  auto none = QueryTime(*c);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsCertificateUntrusted(none.error()));
  c->SetThumbprint(Host(*s), ThumbprintSHA256(DerOf(signed_)));
  EXPECT_TRUE(QueryTime(*c));
}

TEST_F(TlsTrust, ThumbprintsLetInWhatTheAuthoritiesDoNot) {
  auto self = Serve(self_signed_);
  auto c = Client::New(URLOf(self->URL()), false);

  // Refused with the platform's own error, unchanged.
  auto refused = QueryTime(*c);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsCertificateUntrusted(refused.error()));
  // A transport without any verification hook gives the error to compare with: when no thumbprint
  // is known, the hook has to pass the verification's own error through.
  http::Transport plain;
  http::Request probe{.method = "POST", .url = self->URL()};
  auto direct = plain.RoundTrip(testing::Bg(), probe, [](http::Response&) -> errors::Status { return {}; });
  ASSERT_FALSE(direct);
  EXPECT_EQ(refused.error().Message(), direct.error().Message());
  EXPECT_EQ(refused.error().Message(), fmt::format("Post \"{}\": SSL certificate problem: self-signed certificate", self->URL()));

  // The thumbprint as openssl prints it lets the server in, also for a service client sharing
  // the transport, whose own thumbprints do not count.
  const std::string thumbprint = OpensslFingerprint(self_signed_.cert_pem, "sha256");
  // The hook of the shared transport reads the thumbprints of c, the client that made it. A pin
  // set on the service client changes only that client's own map, so the call is still refused.
  auto service = c->NewServiceClient("/sdk", "oxla25");
  service->SetThumbprint(Host(*self), thumbprint);
  EXPECT_FALSE(QueryTime(*service));
  c->SetThumbprint(Host(*self), thumbprint);
  ASSERT_TRUE(QueryTime(*c));
  // Verification happens in the handshake. An idle connection let in earlier would carry the next
  // call without asking the hook again, so it is closed after every change whose effect is to be
  // seen.
  c->CloseIdleConnections();
  auto service2 = c->NewServiceClient("/sdk", "oxla25");
  // Removing the entry from the service client's map leaves the one in c's map, which is the one
  // consulted.
  service2->SetThumbprint(Host(*self), "");
  EXPECT_TRUE(QueryTime(*service2));
  EXPECT_TRUE(c->KnownThumbprint(thumbprint));
  // The SHA-1 one too.
  c->SetThumbprint(Host(*self), OpensslFingerprint(self_signed_.cert_pem, "sha1"));
  c->CloseIdleConnections();
  EXPECT_TRUE(QueryTime(*c));

  // Another thumbprint: refused by name.
  const std::string wrong = ThumbprintSHA256(DerOf(signed_));
  c->SetThumbprint(Host(*self), wrong);
  c->CloseIdleConnections();
  auto mismatch = QueryTime(*c);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), fmt::format("Post \"{}\": host \"{}\" thumbprint does not match \"{}\"", self->URL(),
                                                    Host(*self), wrong));
  // A mismatch is an error of its own that ends with the quoted thumbprint. It must not count as
  // untrusted, or a caller could not tell a wrong pin from a missing one.
  EXPECT_FALSE(IsCertificateUntrusted(mismatch.error()));

  // A certificate of a known authority for other names is untrusted too, and a thumbprint lets
  // it in; an insecure client takes it as it is.
  auto elsewhere = Serve(wrong_name_);
  auto d = Client::New(URLOf(elsewhere->URL()), false);
  // With the authority trusted, the name is the only thing left that can fail.
  ASSERT_TRUE(d->SetRootCAs(ca_file_));
  auto other_name = QueryTime(*d);
  ASSERT_FALSE(other_name);
  EXPECT_TRUE(IsCertificateUntrusted(other_name.error())) << other_name.error().Message();
  EXPECT_NE(other_name.error().Message().find("IP address mismatch"), std::string::npos);
  d->SetThumbprint(Host(*elsewhere), ThumbprintSHA256(DerOf(wrong_name_)));
  EXPECT_TRUE(QueryTime(*d));
  EXPECT_TRUE(QueryTime(*Client::New(URLOf(elsewhere->URL()), true)));
}

// A certificate out of its dates is refused even when its thumbprint is pinned: the pin stands
// in for an authority the client does not know, never for an expiry.
TEST_F(TlsTrust, AnExpiredPinnedCertificateIsRefused) {
  // The two numbers are seconds from now for the start and the end: {-2 * 86400, -86400} began two
  // days ago and ended yesterday.
  struct Case {
    std::string name;
    server::Validity validity;
    std::string reason;  // empty: let in by its pin
  } cases[] = {
      {"in its dates", {}, ""},
      {"expired a day ago", {-2 * 86400, -86400}, "certificate has expired"},
      {"valid from tomorrow", {86400, 2 * 86400}, "certificate is not yet valid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const server::KeyPair cert = Must(server::TestPki::SelfSignedServer(tc.validity));
    auto s = Serve(cert);
    auto c = Client::New(URLOf(s->URL()), false);
    // The pin is the right one in each case. For the bad dates the verification reports an error
    // of another kind than an unknown authority or a wrong name, and VerifyByThumbprint returns
    // that error before it compares thumbprints.
    c->SetThumbprint(Host(*s), ThumbprintSHA256(DerOf(cert)));
    auto st = QueryTime(*c);
    if (tc.reason.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), fmt::format("Post \"{}\": SSL certificate problem: {}", s->URL(), tc.reason));
    EXPECT_FALSE(IsCertificateUntrusted(st.error()));
  }
}

TEST_F(TlsTrust, IsCertificateUntrustedByKindAndText) {
  const errors::Error mismatch(std::make_shared<http::CertificateError>(http::CertificateError::Kind::kHostnameMismatch, "hostname mismatch"));
  const errors::Error expired(std::make_shared<http::CertificateError>(http::CertificateError::Kind::kOther, "certificate has expired"));
  // The kind decides when it is not kOther; otherwise only the end of the message does.
  // "certificate has expired" has neither the kind nor the text, and "(ignored)" after the known
  // words is enough to make them not count.
  struct Case {
    std::string name;
    errors::Error err;
    bool want;
  } cases[] = {
      {"host-name mismatch, wrapped twice", errors::Wrap(errors::Wrap(mismatch, "dial"), "Post"), true},
      {"another verification failure", errors::Wrap(expired, "dial"), false},
      {"x509 text", errors::New("x509: certificate signed by unknown authority"), true},
      {"platform text", errors::New("tls: failed to verify: certificate is not trusted"), true},
      {"the text not at the end", errors::New("certificate is not trusted (ignored)"), false},
      {"other error", errors::New("connection refused"), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsCertificateUntrusted(tc.err), tc.want) << tc.name;
}

TEST_F(TlsTrust, TheClientCertificateGoesToAServerThatAsks) {
  auto s = Serve(signed_);
  auto c = Client::New(URLOf(s->URL()), false);
  ASSERT_TRUE(c->SetRootCAs(ca_file_));
  EXPECT_FALSE(c->Certificate());
  ASSERT_TRUE(QueryTime(*c));
  EXPECT_FALSE(s->Requests().back().client_cert_verified);

  const auto mine = Must(http::TLSCertificate::FromPEM(client_.cert_pem, client_.key_pem));
  c->SetCertificate(mine);
  ASSERT_TRUE(c->Certificate());
  EXPECT_EQ(c->Certificate()->Chain(), mine.Chain());
  // A client certificate is shown during the handshake, so this call has to run on a connection
  // newer than the one that served the call above.
  ASSERT_TRUE(QueryTime(*c));
  EXPECT_EQ(s->Requests().back().client_cert_cn, "trusted-client");
  // A service client shares the transport, and with it the certificate.
  auto service = c->NewServiceClient("/sdk", "oxla25");
  ASSERT_TRUE(service->Certificate());
}

/// `openssl s_server` on a free loopback port, answering GET requests with a page that tells of
/// the connection (the client certificate among it); stopped at the end of the scope.
class OpensslServer {
 public:
  OpensslServer(const std::string& dir, const server::KeyPair& cert, const std::string& client_ca_pem) {
    const std::string cert_file = dir + "/s_server.crt", key_file = dir + "/s_server.key", ca_file = dir + "/s_server.ca";
    EXPECT_TRUE(server::WriteFile(cert_file, cert.cert_pem));
    EXPECT_TRUE(server::WriteFile(key_file, cert.key_pem));
    EXPECT_TRUE(server::WriteFile(ca_file, client_ca_pem));
    // The port is only known to be free when it is looked up; another process may take it before
    // openssl binds it. A new port is therefore tried up to five times.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = ::platform::testing::FreeLoopbackPort();
      // "-verify" asks the client for a certificate without insisting on one, and "-www" answers
      // with the status page that the tests search.
      auto pid = ::platform::process::StartBackground(
          {"openssl", "s_server", "-quiet", "-accept", fmt::format("127.0.0.1:{}", port_), "-cert", cert_file, "-key",
           key_file, "-verify", "1", "-CAfile", ca_file, "-www"},
          {}, [](::platform::process::ProcessResult) {});
      // When the program cannot be started at all, another port would not help: pid_ stays 0 and
      // ok() reports it.
      if (!pid) break;
      // Waits up to 200 * 25 ms = 5 s for this very process to listen, so that no test connects
      // too early. A process that does not get there is killed before the next attempt.
      for (int i = 0; i < 200 && !::platform::testing::ListensOnLoopback(*pid, port_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (::platform::testing::ListensOnLoopback(*pid, port_)) {
        pid_ = *pid;
      } else {
        ::kill(*pid, SIGKILL);
      }
    }
  }
  ~OpensslServer() {
    // The check is needed because kill with pid 0 would signal the whole process group, the test
    // itself included.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool ok() const { return pid_ > 0; }
  std::string URL() const { return fmt::format("https://127.0.0.1:{}/sdk", port_); }
  std::string Host() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

TEST_F(TlsTrust, HandshakesWithOpensslSServer) {
  const auto mine = Must(http::TLSCertificate::FromPEM(client_.cert_pem, client_.key_pem));
  {
    OpensslServer peer(dir_.path(), signed_, pki_.ca().cert_pem);
    ASSERT_TRUE(peer.ok());
    auto c = Client::New(URLOf(peer.URL()), false);
    auto untrusted = Get(*c);
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(IsCertificateUntrusted(untrusted.error())) << untrusted.error().Message();
    ASSERT_TRUE(c->SetRootCAs(ca_file_));
    c->SetCertificate(mine);
    auto page = Get(*c);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_NE(page->find("Client certificate"), std::string::npos) << *page;
    EXPECT_NE(page->find("Subject: CN=trusted-client"), std::string::npos) << *page;
  }
  {
    // Starts only after the first server's scope has ended, since both write their files under the
    // same names in dir_.
    OpensslServer peer(dir_.path(), self_signed_, pki_.ca().cert_pem);
    ASSERT_TRUE(peer.ok());
    auto c = Client::New(URLOf(peer.URL()), false);
    // The certificate is set here as well, so that its absence from the page below comes from how
    // the server was let in and not from the client having none.
    c->SetCertificate(mine);
    c->SetThumbprint(peer.Host(), "00:11");
    auto mismatch = Get(*c);
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().Message().ends_with(fmt::format("host \"{}\" thumbprint does not match \"00:11\"", peer.Host())))
        << mismatch.error().Message();
    // Let in by its thumbprint, the server is shown no client certificate.
    c->SetThumbprint(peer.Host(), OpensslFingerprint(self_signed_.cert_pem, "sha256"));
    auto page = Get(*c);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_NE(page->find("no client certificate available"), std::string::npos) << *page;
  }
}

// Thumbprints are added while calls dial new connections (each call closes its own): every dial
// reads the map as it is.
TEST_F(TlsTrust, ThumbprintsAddedWhileManyDial) {
  // Nothing but the pin lets this server in, so a dial that failed to find its entry while the map
  // was changing would show up as a failed call.
  auto self = Serve(self_signed_);
  auto c = Client::New(URLOf(self->URL()), false);
  ASSERT_TRUE(c->SetRootCAs(ca_file_));
  c->SetThumbprint(Host(*self), ThumbprintSHA256(DerOf(self_signed_)));
  const std::string file = dir_.path() + "/more";
  ASSERT_TRUE(server::WriteFile(file, "esx-a AA\nesx-b BB\n"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      // The writer uses names of its own and never touches the server's entry. The remainders keep
      // the map small, with at most 64 such hosts, while entries are still added and overwritten
      // all the time.
      c->SetThumbprint(fmt::format("esx-{}", i % 64), fmt::format("{:02X}", i % 256));
      if (i % 16 == 0) (void)c->LoadThumbprints(file);
      std::this_thread::yield();
    }
  });
  constexpr int kThreads = 32, kCalls = 4;
  std::atomic<int> failed{0};
  std::vector<std::thread> dialers;
  for (int t = 0; t < kThreads; ++t)
    dialers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i)
        if (!Get(*c, "/sdk/oxlaServiceVersions.xml", true)) ++failed;
    });
  // The dialers are joined before done is set, so the writer keeps changing the map until the last
  // dial is over.
  for (auto& th : dialers) th.join();
  done = true;
  writer.join();
  // The stand-in serves no versions document: each call got its 404 after a handshake of its own.
  EXPECT_EQ(failed, 0);
  // 32 threads with 4 calls each need at least 128 connections. A lower count would mean that some
  // calls shared one and skipped the hook.
  EXPECT_GE(self->Server().accepted(), kThreads * kCalls);
}

TEST(Tunnel, AProxyRuleThroughTheEndpointsHost) {
  ScopedEnv env("STRATOLINK_TUNNEL_PROXY_PORT", "7070");
  struct Case {
    // The port in the endpoint's query wins over the one in the environment, and without either
    // the proxy has no port. The endpoint's own port, 443, is never used for the proxy, and an
    // IPv6 host keeps its brackets.
    std::string endpoint, env_port, want_proxy;
  } cases[] = {
      {"https://esx.example/sdk?STRATOLINK_TUNNEL_PROXY_PORT=8080", "7070", "http://esx.example:8080"},
      {"https://esx.example:443/sdk", "7070", "http://esx.example:7070"},
      {"https://esx.example:443/sdk", "", "http://esx.example"},
      {"https://[fd00::1]:443/sdk", "", "http://[fd00::1]"},
      {"https://[fd00::1]/sdk?STRATOLINK_TUNNEL_PROXY_PORT=8080", "", "http://[fd00::1]:8080"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    ScopedEnv port("STRATOLINK_TUNNEL_PROXY_PORT", tc.env_port.empty() ? nullptr : tc.env_port.c_str());
    auto tunnel = Client::New(URLOf(tc.endpoint), false)->Tunnel();
    // The rule is asked about an unrelated URL, since the proxy depends on the endpoint alone.
    auto proxy = tunnel->DefaultTransport()->Options().proxy(URLOf("https://anything.example/"));
    EXPECT_EQ(proxy, tc.want_proxy);
    EXPECT_EQ(tunnel->URL().host, TunnelHost() + ":8089");
    EXPECT_EQ(tunnel->URL().path, "/sdk");
  }
}

TEST(Tunnel, CallsReachTheVirtualHostThroughTheEndpointsHost) {
  auto proxy = StartStandin(StandinOptions{.proxy = true});
  proxy->OnMethod("QueryDateTime", Reply{.body = kTimeReply});
  const ::platform::testing::RefusingLoopbackPort refusing;
  // The environment names a port that refuses connections, so the tunnel's call can succeed only
  // if the port in the query is preferred.
  ScopedEnv env("STRATOLINK_TUNNEL_PROXY_PORT", std::to_string(refusing.port()));
  auto c = Client::New(URLOf(fmt::format("{}?STRATOLINK_TUNNEL_PROXY_PORT={}", proxy->URL(), proxy->Port())), false);
  // These are set before Tunnel() is called, because the tunnel takes its copies when it is made.
  c->Namespace = "urn:oxla25";
  c->Version = "8.0.2.0";
  c->UserAgent = "tunnel-test";
  c->SetThumbprint("esx-1", "AA");
  ASSERT_TRUE(QueryTime(*c));
  auto tunnel = c->Tunnel();
  EXPECT_EQ(tunnel->Namespace, "urn:oxla25");
  EXPECT_EQ(tunnel->Version, "8.0.2.0");
  EXPECT_EQ(tunnel->UserAgent, "tunnel-test");
  EXPECT_EQ(tunnel->URL().raw_query, fmt::format("STRATOLINK_TUNNEL_PROXY_PORT={}", proxy->Port()));
  ASSERT_TRUE(QueryTime(*tunnel));
  EXPECT_EQ(proxy->ProxyTargets(), std::vector<std::string>{TunnelHost() + ":8089"});
  const auto last = proxy->Requests().back();
  EXPECT_EQ(last.Header("soapaction"), "urn:oxla25/8.0.2.0");
  EXPECT_EQ(last.Header("host"), TunnelHost() + ":8089");
  // Thumbprints copied, then apart.
  EXPECT_EQ(tunnel->Thumbprint("esx-1"), "AA");
  tunnel->SetThumbprint("esx-2", "BB");
  c->SetThumbprint("esx-1", "CC");
  EXPECT_EQ(tunnel->Thumbprint("esx-1"), "AA");
  EXPECT_EQ(c->Thumbprint("esx-2"), "");
}

// Over https the tunnel asks the endpoint's host to CONNECT it to the virtual host, whose
// certificate is not for that name: the thumbprint known for it lets it in.
TEST(Tunnel, OverTlsThroughAConnect) {
  auto pki = Must(server::TestPki::Create());
  const server::KeyPair cert = Must(pki.IssueServer());
  auto proxy = StartStandin(StandinOptions{.server_cert = cert, .proxy = true});
  proxy->OnMethod("QueryDateTime", Reply{.body = kTimeReply});
  auto c = Client::New(URLOf(fmt::format("https://127.0.0.1:{}/sdk?STRATOLINK_TUNNEL_PROXY_PORT={}", proxy->Port(), proxy->Port())),
                       false);
  auto tunnel = c->Tunnel();
  auto untrusted = QueryTime(*tunnel);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(IsCertificateUntrusted(untrusted.error())) << untrusted.error().Message();
  // The pin is for the virtual host, the address the tunnel asks for, and not for the proxy that
  // is really connected to. It is set on c after the tunnel was made and still counts: the
  // verification reads c's thumbprints and not the tunnel's own copy.
  c->SetThumbprint(TunnelHost() + ":8089", ThumbprintSHA256(DerOf(cert)));
  ASSERT_TRUE(QueryTime(*tunnel));
  EXPECT_EQ(proxy->ProxyTargets().back(), TunnelHost() + ":8089");
}

}  // namespace
}  // namespace stratolink::oxla25::soap
