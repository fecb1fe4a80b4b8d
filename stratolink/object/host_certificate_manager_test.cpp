// The host certificate manager against the SOAP stand-in: its properties through the stand-in's
// collector, its calls' request bytes and the notification after an installed certificate.
#include "stratolink/object/host_certificate_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stratolink/fault/fault.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/GenerateCertificateSigningRequestByDnResponse.gen.h"
#include "stratolink/oxla25/types/records/GenerateCertificateSigningRequestResponse.gen.h"
#include "stratolink/oxla25/types/records/ListCACertificatesResponse.gen.h"
#include "stratolink/oxla25/types/records/MethodNotFound.gen.h"
#include "stratolink/oxla25/types/records/NoPermission.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"

namespace stratolink::object {
namespace {

namespace standin = ::stratolink::oxla25::soap::testing;
namespace rt = ::platform::rtype;
using testing::Bg;

// The type names double as keys for ServeObjects, and the manager's id is looked for in the
// request texts below.
const oxtypes::ManagedObjectReference kManager{"HostCertificateManager", "ha-certificate-manager", ""};
const oxtypes::ManagedObjectReference kHost{"HostSystem", "ha-host", ""};

// A scripted server with a manager connected to it. Member order matters: pc and client are built
// from *s and m from client, and destruction runs the other way round, so the server outlives its
// users.
struct CertWorld {
  std::unique_ptr<standin::Standin> s = standin::StartStandin();
  std::unique_ptr<standin::StandinCollector> pc = standin::ServeCollector(*s);
  std::shared_ptr<oxla25::Client> client = standin::NewApiClient(*s);
  std::shared_ptr<HostCertificateManager> m = NewHostCertificateManager(client, kManager, kHost);

  /// Property retrievals answered with the content scripted for the object asked about; an
  /// object without a script gets a reply without a result.
  using Contents = const std::map<std::string, oxtypes::ObjectContent>;
  // The map is keyed by the managed object's type name, not its id. Calling this again replaces
  // the earlier script, which lets one test go through several server states.
  void ServeObjects(std::map<std::string, oxtypes::ObjectContent> objects) {
    // The handler outlives this call, so the map is handed over in a shared pointer. Contents is
    // const because the handler just reads it.
    s->OnMethod("RetrievePropertiesEx", std::make_shared<Contents>(std::move(objects)),
                [](Contents& objects, const ::platform::testing::server::HttpRequest& req) {
      // The closing quote in the search text makes the type match whole. The first key found in
      // the request wins, which is enough here because CertificateInfo asks about the manager and
      // the host in separate requests.
      for (const auto& [type, content] : objects)
        if (req.body.find("<obj type=\"" + type + "\"") != std::string::npos) {
          oxtypes::RetrievePropertiesExResponse res;
          res.Returnval = oxtypes::RetrieveResult{};
          res.Returnval->Objects.push_back(content);
          return standin::ResponseReply(res);
        }
      // Reached when no key matches, for example for the host when just the manager is scripted.
      return standin::EmptyReply("RetrievePropertiesEx");
    });
  }

  /// The request envelopes of method, in order.
  std::vector<std::string> Sent(const std::string& method) const {
    // Compares the whole method name, so requests for GenerateCertificateSigningRequestByDn are
    // not counted under GenerateCertificateSigningRequest.
    std::vector<std::string> out;
    for (const auto& r : s->Requests())
      if (standin::Standin::MethodOf(r.body) == method) out.push_back(r.body);
    return out;
  }
};

/// The info's report.
std::string Report(const HostCertificateInfo& info) {
  // The writer is a temporary that is gone at the end of the next statement, before the text is
  // read from out.
  std::ostringstream out;
  auto st = info.Write(*::platform::slog::NewStreamWriter(out));
  EXPECT_TRUE(st) << st.error().Message();
  return out.str();
}

// What the server says about the certificate. No expiry time is set, which is why the report is
// expected to show <nil> after "Expires On:".
oxtypes::HostCertificateManagerCertificateInfo ServerInfo() {
  oxtypes::HostCertificateManagerCertificateInfo info;
  info.Issuer = "CN=Test CA,O=Org";
  // The common name is neither first nor alone: an emailAddress precedes it and OU occurs twice,
  // so finding "host1" takes real parsing of the name.
  info.Subject = "emailAddress=admin@example.com,CN=host1,OU=A,OU=B,O=Org,L=Town,ST=State,C=XX";
  info.NotBefore = rt::Time{1714564800 + 62135596800, 0, 0};
  info.Status = "expiring";
  return info;
}

TEST(HostCertificateManager, CertificateInfoFromTheManagerAndTheHost) {
  CertWorld w;
  // Both objects are scripted, so the required and the best effort retrieval both succeed.
  w.ServeObjects({{"HostCertificateManager", testing::Object(kManager, {{"certificateInfo", testing::Value(ServerInfo())}})},
                  {"HostSystem", testing::Object(kHost, {{"summary.config.sslThumbprint",
                                                           testing::Value(std::string("AA:BB:CC"))}})}});
  auto info = w.m->CertificateInfo(Bg());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Status, "expiring");
  EXPECT_EQ(info->Issuer, "CN=Test CA,O=Org");
  EXPECT_EQ(info->ThumbprintSHA1, "AA:BB:CC");
  // The server's description and the host's summary yield just a SHA-1 thumbprint. No certificate
  // is parsed on this path, so SHA256, Err and Certificate stay unset, and the report leaves out
  // the SHA-256 line.
  EXPECT_EQ(info->ThumbprintSHA256, "");
  EXPECT_FALSE(info->Err);
  EXPECT_FALSE(info->Certificate);
  // Names parsed from the texts.
  EXPECT_EQ(info->SubjectName()->common_name, "host1");
  EXPECT_EQ(info->IssuerName()->common_name, "Test CA");
  const std::string text = Report(*info);
  EXPECT_NE(text.find("  SHA-1 Thumbprint:          AA:BB:CC\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("SHA-256"), std::string::npos) << text;
  EXPECT_NE(text.find("  Expires On:                <nil>\n"), std::string::npos) << text;
}

TEST(HostCertificateManager, AnUnreadableHostLeavesTheThumbprintEmpty) {
  CertWorld w;
  oxtypes::HostCertificateManagerCertificateInfo bare = ServerInfo();
  // An empty status shows whether anything fills one in on the way.
  bare.Status.clear();
  oxtypes::ObjectContent unreadable = testing::Object(kHost);
  // The host is found but its property is refused: the retrieval is answered, with the fault
  // inside the object's MissingSet. This differs from the unknown host below, whose reply has no
  // result at all.
  unreadable.MissingSet.push_back(testing::Missing("summary.config.sslThumbprint", oxtypes::NoPermission{}));
  const oxtypes::ObjectContent manager = testing::Object(kManager, {{"certificateInfo", testing::Value(bare)}});
  w.ServeObjects({{"HostCertificateManager", manager}, {"HostSystem", unreadable}});
  auto info = w.m->CertificateInfo(Bg());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ThumbprintSHA1, "");
  // Not defaulted as a certificate's would be.
  EXPECT_EQ(info->Status, "");
  // With both thumbprints empty the report drops their lines instead of printing blank ones.
  const std::string text = Report(*info);
  EXPECT_EQ(text.find("Thumbprint"), std::string::npos) << text;

  // So is a host the server does not know.
  w.ServeObjects({{"HostCertificateManager", manager}});
  // The host's retrieval now gets the empty reply, and the call must still succeed on the
  // manager's answer alone.
  auto unknown = w.m->CertificateInfo(Bg());
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_EQ(unknown->ThumbprintSHA1, "");

  // The manager's own information is not optional.
  oxtypes::ObjectContent no_info = testing::Object(kManager);
  // The same kind of refusal as for the host above, but on the manager's property, where it has to
  // surface as the call's error with the NoPermission fault intact.
  no_info.MissingSet.push_back(testing::Missing("certificateInfo", oxtypes::NoPermission{}));
  w.ServeObjects({{"HostCertificateManager", no_info}});
  auto none = w.m->CertificateInfo(Bg());
  ASSERT_FALSE(none);
  EXPECT_TRUE(fault::Is(none.error(), fault::BaseMethodFault(oxtypes::NoPermission{}))) << none.error().Message();
}

TEST(HostCertificateManager, InstallNotifiesTheServices) {
  CertWorld w;
  w.s->OnMethod("InstallServerCertificate", standin::EmptyReply("InstallServerCertificate"));
  // The installation succeeds in each case; what varies is the reply to the notification that
  // follows it.
  struct Case {
    const char* name;
    standin::Reply notify;
    std::string error;  // empty: success
  } cases[] = {
      {"answered", standin::EmptyReply("NotifyAffectedServices"), ""},
      {"a host without the call", standin::FaultReply(oxtypes::MethodNotFound{}, "no such method"), ""},
      {"another fault", standin::FaultReply(oxtypes::NoPermission{}, "denied"), "denied"},
  };
  // The server keeps its requests across the cases, so the number of notifications has to grow by
  // exactly one per installation: 1, 2, 3.
  std::size_t calls = 0;
  for (const auto& tc : cases) {
    w.s->OnMethod("NotifyAffectedServices", tc.notify);
    auto st = w.m->InstallServerCertificate(Bg(), "-----BEGIN CERTIFICATE-----\nMII=\n-----END CERTIFICATE-----\n");
    ++calls;
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_NE(st.error().Message().find(tc.error), std::string::npos) << tc.name << ": " << st.error().Message();
      EXPECT_TRUE(fault::Is(st.error(), fault::BaseMethodFault(oxtypes::NoPermission{}))) << tc.name;
    }
    // Holds for the failing case too: the notification was sent, and its fault came back as the
    // reply.
    ASSERT_EQ(w.Sent("NotifyAffectedServices").size(), calls) << tc.name;
  }
  // The first case's request is enough, as the request does not depend on the scripted reply. It
  // pins the element name, the namespace and the manager's reference as sole content.
  const std::string notify = w.Sent("NotifyAffectedServices").front();
  EXPECT_NE(notify.find("<NotifyAffectedServices xmlns=\"urn:oxla25\"><_this type=\"HostCertificateManager\">"
                        "ha-certificate-manager</_this></NotifyAffectedServices>"),
            std::string::npos)
      << notify;
  const std::string install = w.Sent("InstallServerCertificate").front();
  // Line breaks in the certificate travel as character references: "MII=\n" is sent as
  // "MII=&#xA;".
  EXPECT_NE(install.find("<cert>-----BEGIN CERTIFICATE-----&#xA;MII=&#xA;-----END CERTIFICATE-----&#xA;</cert>"), std::string::npos)
      << install;

  // A failed installation sends no notification.
  w.s->OnMethod("InstallServerCertificate", standin::FaultReply(oxtypes::NoPermission{}, "not yours"));
  // The count is still 3 afterwards, so the failed installation returned before the notification.
  auto refused = w.m->InstallServerCertificate(Bg(), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(w.Sent("NotifyAffectedServices").size(), calls);
}

// Scripts all replies first, then makes the calls, and last checks the recorded request texts.
TEST(HostCertificateManager, OneCallOperations) {
  CertWorld w;
  oxtypes::GenerateCertificateSigningRequestResponse csr;
  csr.Returnval = "-----BEGIN CERTIFICATE REQUEST-----";
  w.s->OnMethod("GenerateCertificateSigningRequest", standin::ResponseReply(csr));
  oxtypes::GenerateCertificateSigningRequestByDnResponse by_dn;
  // Differs from the other signing request's reply, so a mix-up of the two methods, whose names
  // share a beginning, would show.
  by_dn.Returnval = "by dn";
  w.s->OnMethod("GenerateCertificateSigningRequestByDn", standin::ResponseReply(by_dn));
  oxtypes::ListCACertificatesResponse certs;
  certs.Returnval = {"ca1", "ca2"};
  w.s->OnMethod("ListCACertificates", standin::ResponseReply(certs));
  // A reply with no entries at all; the call must give an empty list and succeed.
  w.s->OnMethod("ListCACertificateRevocationLists", standin::EmptyReply("ListCACertificateRevocationLists"));
  w.s->OnMethod("ReplaceCACertificatesAndCRLs", standin::EmptyReply("ReplaceCACertificatesAndCRLs"));

  auto req = w.m->GenerateCertificateSigningRequest(Bg(), true);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(*req, "-----BEGIN CERTIFICATE REQUEST-----");
  auto dn = w.m->GenerateCertificateSigningRequestByDn(Bg(), "CN=host1,O=Org");
  ASSERT_TRUE(dn) << dn.error().Message();
  EXPECT_EQ(*dn, "by dn");
  auto listed = w.m->ListCACertificates(Bg());
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, (rt::List<std::string>{"ca1", "ca2"}));
  auto crls = w.m->ListCACertificateRevocationLists(Bg());
  ASSERT_TRUE(crls) << crls.error().Message();
  EXPECT_TRUE(crls->empty());
  // Called twice to compare the request texts below: first without revocation lists, then with
  // one.
  ASSERT_TRUE(w.m->ReplaceCACertificatesAndCRLs(Bg(), {"ca1"}, {}));
  ASSERT_TRUE(w.m->ReplaceCACertificatesAndCRLs(Bg(), {"ca1"}, {"crl1"}));

  // Texts that a method's request must contain and must not contain.
  struct Sent {
    const char* method;
    std::vector<std::string> has, lacks;
  } sent[] = {
      {"GenerateCertificateSigningRequest", {"<useIpAddressAsCommonName>true</useIpAddressAsCommonName>"}, {"spec"}},
      {"GenerateCertificateSigningRequestByDn", {"<distinguishedName>CN=host1,O=Org</distinguishedName>"}, {"spec"}},
      {"ListCACertificates", {"<_this type=\"HostCertificateManager\">ha-certificate-manager</_this>"}, {}},
      {"ListCACertificateRevocationLists", {"<_this type=\"HostCertificateManager\">ha-certificate-manager</_this>"}, {}},
  };
  for (const auto& tc : sent) {
    auto bodies = w.Sent(tc.method);
    // Each of these methods was called once, so a second request would mean an unexpected resend.
    // It also guards the bodies[0] used below.
    ASSERT_EQ(bodies.size(), 1u) << tc.method;
    for (const auto& h : tc.has) EXPECT_NE(bodies[0].find(h), std::string::npos) << tc.method << ": " << bodies[0];
    for (const auto& l : tc.lacks) EXPECT_EQ(bodies[0].find(l), std::string::npos) << tc.method << ": " << bodies[0];
  }
  auto replaced = w.Sent("ReplaceCACertificatesAndCRLs");
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_NE(replaced[0].find("<caCert>ca1</caCert>"), std::string::npos) << replaced[0];
  EXPECT_EQ(replaced[0].find("caCrl"), std::string::npos) << replaced[0];
  // Certificates come before revocation lists with nothing between them, so the check covers the
  // order of the elements as well.
  EXPECT_NE(replaced[1].find("<caCert>ca1</caCert><caCrl>crl1</caCrl>"), std::string::npos) << replaced[1];

  // A fault is the error as it is.
  w.s->OnMethod("ListCACertificates", standin::FaultReply(oxtypes::NoPermission{}, "denied"));
  // The same method succeeded earlier in this test; the new script replaces its reply, and the
  // fault must still be recognisable in the error.
  auto denied = w.m->ListCACertificates(Bg());
  ASSERT_FALSE(denied);
  EXPECT_TRUE(fault::Is(denied.error(), fault::BaseMethodFault(oxtypes::NoPermission{})));
}

}  // namespace
}  // namespace stratolink::object
