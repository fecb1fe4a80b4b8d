// Server verification against chosen root authorities, its failures' kinds, client
// certificates and the verification hook, over real handshakes with the test server.

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/http/tls_conn.h"
#include "platform/testing/server/http_server.h"
#include "platform/testing/testing.h"

namespace platform::http {
namespace {

using testing::server::HttpRequest;
using testing::server::HttpResponse;
using testing::server::HttpServer;
using testing::server::HttpServerOptions;
using testing::server::KeyPair;
using testing::server::TestPki;

using testing::Must;

// The count from AppendPEM is dropped: a text without certificates gives an empty pool, which
// trusts nothing.
CertPool PoolOf(std::string_view pem) {
  CertPool pool;
  pool.AppendPEM(pem);
  return pool;
}

/// Who the server saw: the client certificate's name, "-" without one.
errors::Result<std::string> Who(Transport& t, const std::string& url) {
  std::string who;
  Request req{.url = url};
  // The response is closed once the handler returns, so the body is read inside it and carried out
  // through who. Closing also hands the connection back to the transport, which the tests on idle
  // connections rely on.
  auto st = t.RoundTrip(context::Context::Background(), req, [&](Response& r) -> errors::Status {
    auto body = r.ReadAll();
    if (!body) return errors::Fail(body.error());
    who = *body;
    return {};
  });
  if (!st) return errors::Fail(st.error());
  return who;
}

// Two unrelated authorities, a server and a client certificate issued by the first, and a running
// server. The server asks for a client certificate and answers with its name, so a response body
// shows what the transport presented.
class Trust : public ::testing::Test {
 protected:
  // The server comes last, as Start needs both the first authority and the certificate it issued.
  void SetUp() override {
    pki_ = Must(TestPki::Create("trust-ca"));
    other_ = Must(TestPki::Create("other-ca"));
    server_cert_ = Must(pki_.IssueServer());
    client_ = Must(pki_.IssueClient("trusted-client"));
    server_ = Start(server_cert_);
  }
  std::unique_ptr<HttpServer> Start(const KeyPair& cert) {
    // client_ca is what makes the server ask for a certificate. A client that shows none is still
    // served and gets "-".
    auto s = HttpServer::Start(HttpServerOptions{.tls = true, .server_cert = cert, .client_ca = pki_.ca().cert_pem},
                               [](const HttpRequest& r) {
                                 return HttpResponse{.body = r.client_cert_verified ? r.client_cert_cn : "-"};
                               });
    return Must(std::move(s));
  }
  // Another host changes the name that is verified while still reaching the same server and port.
  static std::string URL(const HttpServer& s, std::string_view host = "127.0.0.1") {
    return fmt::format("https://{}:{}/", host, s.port());
  }

  TestPki pki_, other_;
  KeyPair server_cert_, client_;
  std::unique_ptr<HttpServer> server_;
};

// Runs each refusal through both the transport and HandshakeTLS, which have separate verification
// code and must agree on kind and reason.
TEST_F(Trust, RootAuthoritiesReplaceTheSystemsAndFailuresHaveAKind) {
  const KeyPair self_signed = Must(TestPki::SelfSignedServer());
  const KeyPair wrong_name = Must(pki_.IssueServerFor({"elsewhere.example"}));
  // The pair is the start and end of validity in seconds from now: valid from two days ago until
  // yesterday. The next one starts tomorrow and ends the day after.
  const KeyPair expired = Must(TestPki::SelfSignedServer({-2 * 86400, -86400}));
  const KeyPair early = Must(TestPki::SelfSignedServer({86400, 2 * 86400}));
  auto self_signed_server = Start(self_signed);
  auto wrong_name_server = Start(wrong_name);
  auto expired_server = Start(expired);
  auto early_server = Start(early);
  using Kind = CertificateError::Kind;
  // Absent roots mean the system's, whereas an empty pool is a choice of its own that trusts no
  // one. An empty reason leaves the text unchecked. The case that trusts the server's own
  // certificate, which its authority signed, depends on the partial-chain flag MakeCerts sets:
  // without it that certificate could not end a chain.
  struct Case {
    std::string name;
    const HttpServer* server;
    std::optional<CertPool> roots;
    std::optional<Kind> want;  // none: accepted
    std::string reason = {};
  } cases[] = {
      {"system roots do not know the test authority", server_.get(), std::nullopt, Kind::kUnknownAuthority,
       "self-signed certificate in certificate chain"},
      {"the authority's pool", server_.get(), PoolOf(pki_.ca().cert_pem), std::nullopt},
      {"an empty pool trusts nothing", server_.get(), CertPool(), Kind::kUnknownAuthority},
      {"another authority", server_.get(), PoolOf(other_.ca().cert_pem), Kind::kUnknownAuthority},
      {"the server's own certificate is an anchor", server_.get(), PoolOf(server_cert_.cert_pem), std::nullopt},
      {"both authorities, in one text", server_.get(), PoolOf(other_.ca().cert_pem + "junk\n" + pki_.ca().cert_pem),
       std::nullopt},
      {"self-signed", self_signed_server.get(), std::nullopt, Kind::kUnknownAuthority, "self-signed certificate"},
      {"self-signed, trusted as its own root", self_signed_server.get(), PoolOf(self_signed.cert_pem), std::nullopt},
      {"a certificate for other names", wrong_name_server.get(), PoolOf(pki_.ca().cert_pem), Kind::kHostnameMismatch,
       "IP address mismatch"},
      // Out of its dates before of no authority: never an untrusted one that a pin may let in.
      {"self-signed and expired", expired_server.get(), std::nullopt, Kind::kOther, "certificate has expired"},
      {"self-signed and not yet valid", early_server.get(), std::nullopt, Kind::kOther, "certificate is not yet valid"},
      {"expired, trusted as its own root", expired_server.get(), PoolOf(expired.cert_pem), Kind::kOther,
       "certificate has expired"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new transport for each case, so no connection verified under other roots is reused.
    Transport t(TransportOptions{.root_cas = tc.roots});
    auto who = Who(t, URL(*tc.server));
    if (!tc.want) {
      ASSERT_TRUE(who) << who.error().Message();
      // No client certificate was configured, so the server saw none.
      EXPECT_EQ(*who, "-");
      continue;
    }
    ASSERT_FALSE(who);
    // Found through the transport's error and any wrapping around it.
    const errors::Error wrapped = errors::Wrap(who.error(), "calling the server");
    const auto* cert = errors::As<CertificateError>(wrapped);
    ASSERT_NE(cert, nullptr) << who.error().Message();
    EXPECT_EQ(cert->kind(), *tc.want);
    if (!tc.reason.empty()) {
      EXPECT_EQ(cert->reason(), tc.reason);
      EXPECT_EQ(who.error().Message(), fmt::format("Get \"{}\": SSL certificate problem: {}", URL(*tc.server), tc.reason));
    }
    // A handshake of the client's own reports the same.
    auto hs = HandshakeTLS(fmt::format("127.0.0.1:{}", tc.server->port()), TLSConfig{.root_cas = tc.roots});
    ASSERT_FALSE(hs);
    const auto* own = errors::As<CertificateError>(hs.error());
    ASSERT_NE(own, nullptr) << hs.error().Message();
    EXPECT_EQ(own->kind(), *tc.want);
    if (!tc.reason.empty()) {
      EXPECT_EQ(own->reason(), tc.reason);
    }
  }
  // A host name the certificate holds passes; another does not.
  Transport t(TransportOptions{.root_cas = PoolOf(pki_.ca().cert_pem)});
  EXPECT_TRUE(Who(t, URL(*server_, "localhost")));
}

// Whether the certificate is shown depends on how the server was let in: a pinned server gets
// none, while one accepted as verified, or without any verification, does.
TEST_F(Trust, TheClientCertificateGoesToAServerThatAsks) {
  const TLSCertificate mine = Must(TLSCertificate::FromPEM(client_.cert_pem, client_.key_pem));
  // The client's text holds its leaf alone, without the authority.
  ASSERT_EQ(mine.Chain().size(), 1u);
  // Builds a hook that gives the same answer whatever the standard verdict. The cases using it set
  // no roots, so the test authority is unknown and the hook's answer alone admits the server.
  auto accept = [](PeerTrust how) {
    return [how](const PeerCertificates&) -> errors::Result<PeerTrust> { return how; };
  };
  struct Case {
    std::string name;
    TransportOptions options;
    std::string want;
  } cases[] = {
      {"none given", {.root_cas = PoolOf(pki_.ca().cert_pem)}, "-"},
      {"verified server", {.root_cas = PoolOf(pki_.ca().cert_pem), .certificates = {mine}}, "trusted-client"},
      {"hook accepts as verified", {.verify_peer = accept(PeerTrust::kVerified), .certificates = {mine}}, "trusted-client"},
      {"hook pins the server", {.verify_peer = accept(PeerTrust::kPinned), .certificates = {mine}}, "-"},
      {"no verification", {.insecure_skip_verify = true, .certificates = {mine}}, "trusted-client"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The options differ by case, and a kept connection would carry the identity of an earlier
    // handshake.
    Transport t(tc.options);
    auto who = Who(t, URL(*server_));
    // The server is accepted in all five cases; they differ in what it learns about the client.
    ASSERT_TRUE(who) << who.error().Message();
    EXPECT_EQ(*who, tc.want);
  }
}

// Covers the order of checks in FromPEM (certificate, key, then whether they match) and how
// AppendPEM counts and shares.
TEST_F(Trust, CertificatesFromPem) {
  const KeyPair other = Must(pki_.IssueClient("other"));
  // An empty error means the pair is accepted. The case with a certificate in the key's place
  // expects the same message as an empty key, because reading a private key skips blocks of other
  // types.
  struct Case {
    std::string name, cert, key, error;
  } cases[] = {
      {"no certificate", "not pem", client_.key_pem, "tls: failed to find any PEM data in certificate input"},
      {"no key", client_.cert_pem, "", "tls: failed to find any PEM data in key input"},
      {"a certificate where the key belongs", client_.cert_pem, client_.cert_pem, "tls: failed to find any PEM data in key input"},
      {"another's key", client_.cert_pem, other.key_pem, "tls: private key does not match public key"},
      {"chain with its authority", client_.cert_pem + pki_.ca().cert_pem, client_.key_pem, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = TLSCertificate::FromPEM(tc.cert, tc.key);
    if (tc.error.empty()) {
      ASSERT_TRUE(c) << c.error().Message();
      // The leaf and the authority that follows it in the text.
      EXPECT_EQ(c->Chain().size(), 2u);
      continue;
    }
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), tc.error);
  }
  CertPool pool;
  EXPECT_EQ(pool.AppendPEM("nothing here"), 0);
  // A certificate block that does not parse is passed over, not the end of the text; so is a
  // key's block.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Of three blocks one counts: the broken one is dropped when its contents fail to parse, the
  // key's block has another type, and the authority is added.
  EXPECT_EQ(pool.AppendPEM(broken + client_.key_pem + pki_.ca().cert_pem), 1);
  EXPECT_EQ(pool.AppendPEM(broken), 0);
  pool = CertPool();
  EXPECT_EQ(pool.AppendPEM(pki_.ca().cert_pem + other_.ca().cert_pem), 2);
  // The copy shares the pool's set until it appends. AppendPEM then builds a set of three for the
  // copy and leaves the pool with its two.
  CertPool copy = pool;
  EXPECT_EQ(copy.AppendPEM(client_.cert_pem), 1);
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(copy.Size(), 3u);
}

// The hook is told the address dialled as the URL names it, and the address the connection
// stands to: where the name led, none through a proxy (whose address is not the server's).
TEST_F(Trust, TheHookIsToldTheAddressAndTheStandardVerdict) {
  // Gains one entry for each time the hook runs, which is once per handshake, so its size also
  // counts the connections made.
  std::vector<PeerCertificates> seen;
  auto hook = [&](const PeerCertificates& p) -> errors::Result<PeerTrust> {
    seen.push_back(p);
    return PeerTrust::kVerified;
  };
  Transport t(TransportOptions{.verify_peer = hook, .root_cas = PoolOf(pki_.ca().cert_pem)});
  ASSERT_TRUE(Who(t, URL(*server_)));
  // Over a kept connection there is no handshake and the hook would not run, so the idle
  // connection is dropped before the next request.
  t.CloseIdleConnections();
  ASSERT_TRUE(Who(t, URL(*server_, "localhost")));
  t.CloseIdleConnections();
  // The address is passed on as the URL spells it, capitals included, although it leads to the
  // same place.
  ASSERT_TRUE(Who(t, URL(*server_, "LOCALHOST")));
  // A proxy that carries the connection to a server of the same certificate.
  auto proxy =
      HttpServer::Start(HttpServerOptions{.tunnel_cert = server_cert_}, [](const HttpRequest& r) {
        // The empty answer to CONNECT opens the tunnel. The same test server then plays the target
        // inside it, with tunnel_cert as its certificate.
        if (r.method == "CONNECT") return HttpResponse{.content_type = "", .body = ""};
        return HttpResponse{.body = "-"};
      });
  ASSERT_TRUE(proxy) << proxy.error().Message();
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", (*proxy)->port());
  Transport through(TransportOptions{
      .verify_peer = hook,
      .root_cas = PoolOf(pki_.ca().cert_pem),
      .proxy = [&](const gourl::URL&) -> std::optional<std::string> { return proxy_url; }});
  // The URL names the proxy's own port because the server at the end of the tunnel is the proxy
  // itself.
  auto tunnelled = Who(through, fmt::format("https://localhost:{}/", (*proxy)->port()));
  ASSERT_TRUE(tunnelled) << tunnelled.error().Message();
  // Three direct requests and the tunnelled one.
  ASSERT_EQ(seen.size(), 4u);
  const std::string here = fmt::format("127.0.0.1:{}", server_->port());
  EXPECT_EQ(seen[0].address, here);
  // For a URL with a literal address both fields are equal; the entries for localhost differ,
  // since connected holds the address the name led to.
  EXPECT_EQ(seen[0].connected, here);
  EXPECT_EQ(seen[1].address, fmt::format("localhost:{}", server_->port()));
  EXPECT_EQ(seen[1].host, "localhost");
  EXPECT_EQ(seen[1].connected, here);
  EXPECT_EQ(seen[2].address, fmt::format("LOCALHOST:{}", server_->port()));
  EXPECT_EQ(seen[2].connected, here);
  EXPECT_EQ(seen[3].address, fmt::format("localhost:{}", (*proxy)->port()));
  // The socket's peer is the proxy here, so the transport leaves the field empty instead of
  // passing the proxy off as the server.
  EXPECT_EQ(seen[3].connected, "") << "through a proxy";
  // The hook receives the standard verdict as well, which holds here because the pool has the
  // authority and the certificate covers the address.
  EXPECT_TRUE(seen[0].verified);
  EXPECT_FALSE(seen[0].error);
}

TEST_F(Trust, ChangedSettingsApplyToTheNextConnectionAndClonesKeepTheirs) {
  auto t = std::make_shared<Transport>(TransportOptions{.root_cas = PoolOf(pki_.ca().cert_pem)});
  ASSERT_TRUE(Who(*t, URL(*server_)));
  // The finished request gave its connection back.
  EXPECT_EQ(t->IdleConnections(), 1);
  auto clone = t->Clone();
  // A clone takes over the options but none of the connections.
  EXPECT_EQ(clone->IdleConnections(), 0);

  // The kept connection (and its session) goes with the old roots.
  t->SetRootCAs(CertPool());
  // A connection left over from before would let the next request through without checking the
  // server against the new, empty pool.
  EXPECT_EQ(t->IdleConnections(), 0);
  auto refused = Who(*t, URL(*server_));
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::As<CertificateError>(refused.error()), nullptr) << refused.error().Message();
  // The clone holds its own copy of the options, so the authority is still in its pool.
  ASSERT_TRUE(Who(*clone, URL(*server_)));

  const TLSCertificate mine = Must(TLSCertificate::FromPEM(client_.cert_pem, client_.key_pem));
  clone->SetCertificates({mine});
  // SetCertificates also dropped the clone's idle connection. Had that one been reused, the server
  // would still see no certificate and answer "-".
  EXPECT_EQ(Must(Who(*clone, URL(*server_))), "trusted-client");
  ASSERT_EQ(clone->Options().certificates.size(), 1u);
  EXPECT_EQ(clone->Options().certificates[0].Chain(), mine.Chain());
  // Changes do not travel back either: the first transport has no certificate and an empty pool,
  // the clone one certificate and a pool of one.
  EXPECT_TRUE(t->Options().certificates.empty());
  EXPECT_EQ(t->Options().root_cas->Size(), 0u);
  EXPECT_EQ(clone->Options().root_cas->Size(), 1u);
}

TEST_F(Trust, AHandshakeChecksTheWholeServerNameItIsGiven) {
  const std::string address = fmt::format("127.0.0.1:{}", server_->port());
  struct Case {
    std::string name, server_name;
    bool verified;
  };
  // The explicit lengths keep the NUL and what follows it: 9 + 1 + 18 = 28 for the name and 9 + 1
  // + 5 = 15 for the address. Without them the strings would stop at the NUL and become names the
  // certificate does cover.
  const Case cases[] = {
      {"the dialled address", "", true},
      {"a name the certificate is for", "localhost", true},
      {"a name it is not for", "elsewhere.example", false},
      {"a name it is for, then a NUL byte and more", std::string("localhost\0.elsewhere.example", 28), false},
      {"an address it is for, then a NUL byte and more", std::string("127.0.0.1\0.evil", 15), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSConfig config{.root_cas = PoolOf(pki_.ca().cert_pem), .server_name = tc.server_name};
    auto state = HandshakeTLS(address, config);
    // Only acceptance is compared, since the refusals arise at different points: a wrong name
    // fails in the handshake, while one with a NUL inside can be turned down before it starts.
    EXPECT_EQ(bool(state), tc.verified) << (state ? "" : state.error().Message());
    if (state) {
      EXPECT_FALSE(state->peer_certificates.empty());
    }
  }
}

}  // namespace
}  // namespace platform::http
