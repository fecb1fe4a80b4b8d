#include "stratolink/oxla25/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/AboutInfo.gen.h"
#include "stratolink/oxla25/types/records/CloneVM_TaskBody.gen.h"
#include "stratolink/oxla25/types/records/ID.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/NotAuthenticated.gen.h"
#include "stratolink/oxla25/types/records/NotAuthenticatedFault.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"
#include "stratolink/oxla25/types/records/RelocateVM_TaskBody.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContent.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContentBody.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContentResponse.gen.h"
#include "stratolink/oxla25/types/records/ServiceContent.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::oxla25 {
namespace {

using ::platform::context::Context;
using soap::testing::Reply;
using soap::testing::Standin;

using soap::testing::Bg;
using soap::testing::StartStandin;

std::shared_ptr<soap::Client> SoapClientOf(const Standin& s) { return soap::testing::ClientOf(s); }

// A service content as a server writes it: the manager references it has, then about.
std::string ContentReply(const std::string& api_type, bool session_manager = true) {
  // Both arguments only change the text: api_type is pasted in unescaped, so it must be valid as
  // XML character data, and session_manager false drops the whole element, not just its value.
  // There is no userDirectory element, which lets a test see an optional reference stay absent.
  return Standin::Envelope(
      "<RetrieveServiceContentResponse xmlns=\"urn:oxla25\"><returnval>"
      "<rootFolder type=\"Folder\">group-d1</rootFolder>"
      "<propertyCollector type=\"PropertyCollector\">propertyCollector</propertyCollector>"
      "<viewManager type=\"ViewManager\">ViewManager</viewManager>"
      "<about><name>Corvan Server</name><fullName>Corvan Server 8.0.3 build-24022515</fullName>"
      "<vendor>Corvan</vendor><version>8.0.3</version><build>24022515</build>"
      "<localeVersion>INTL</localeVersion><localeBuild>000</localeBuild><osType>linux-x64</osType>"
      "<productLineId>vpx</productLineId><apiType>" +
      api_type +
      "</apiType><apiVersion>8.0.3.0</apiVersion>"
      "<instanceUuid>b3d1a5c0-6f1e-4c1b-9a55-2f0c0e6f8d11</instanceUuid></about>"
      "<setting type=\"OptionManager\">OptionManager</setting>" +
      (session_manager ? "<sessionManager type=\"SessionManager\">SessionManager</sessionManager>" : "") +
      "<fileManager type=\"FileManager\">FileManager</fileManager>"
      "</returnval></RetrieveServiceContentResponse>");
}

// Follows one successful New from the request on the wire to the fields of the finished client.
TEST(NewClient, AsksForTheServiceContent) {
  auto s = StartStandin();
  s->OnMethod("RetrieveServiceContent", Reply{.body = ContentReply("Tarnhold")});
  auto sc = SoapClientOf(*s);
  // Must be set before New, because the version goes into the action header of the very request
  // that New sends.
  sc->Version = "8.0.3.0";
  auto c = Client::New(Bg(), sc);
  ASSERT_TRUE(c) << c.error().Message();
  const Client& api = **c;
  // New keeps the caller's own SOAP client, not a copy: the same pointer serves as Soap and as
  // RoundTripper, so later changes to sc show in the API client too.
  EXPECT_EQ(api.Soap, sc);
  EXPECT_EQ(api.RoundTripper, sc);
  // The arrow goes through operator-> to the SOAP client, while the dot reads the API client's own
  // members. New fills an empty namespace with kNamespace.
  EXPECT_EQ(api->Namespace, "urn:oxla25");
  EXPECT_TRUE(api.Valid());
  EXPECT_TRUE(api.IsBrixa());
  EXPECT_EQ(api.Path(), "/sdk");
  const auto& content = api.ServiceContent;
  EXPECT_EQ(content.RootFolder, (types::ManagedObjectReference{.Type = "Folder", .Value = "group-d1"}));
  EXPECT_EQ(content.PropertyCollector.Value, "propertyCollector");
  ASSERT_TRUE(content.SessionManager);
  EXPECT_EQ(*content.SessionManager, (types::ManagedObjectReference{.Type = "SessionManager", .Value = "SessionManager"}));
  EXPECT_EQ(content.About.ApiVersion, "8.0.3.0");
  EXPECT_EQ(content.About.InstanceUuid, "b3d1a5c0-6f1e-4c1b-9a55-2f0c0e6f8d11");
  // The reply has no such element, and an absent optional reference stays empty instead of
  // becoming a reference without type and value.
  EXPECT_FALSE(content.UserDirectory);

  // Creating a client costs exactly one request, so the checks below can take the first entry as
  // the call made by New.
  auto requests = s->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole text is compared, so a change in the declaration, the namespace placement or the
  // spacing of the encoder shows up here. The object called is the fixed reference from
  // ServiceInstance().
  EXPECT_EQ(requests[0].body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body><RetrieveServiceContent "
            "xmlns=\"urn:oxla25\"><_this type=\"ServiceInstance\">ServiceInstance</_this></RetrieveServiceContent>"
            "</Body></Envelope>");
  // The action is the namespace, a slash and the version. New settles the namespace before its
  // round trip, so even this first call carries it.
  EXPECT_EQ(requests[0].Header("soapaction"), "urn:oxla25/8.0.3.0");
}

// Runs New over replies that succeed, that carry a fault, that fail at the HTTP level and that
// decode to the wrong thing. A missing session manager still makes a client, since
// CheckServiceContent skips absent managers, but Valid() is then false: that row expects valid
// false and brixa true.
TEST(NewClient, RepliesAsATable) {
  // Starts with a space so that it can be appended directly after another attribute or an element
  // name.
  const std::string xsi = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  struct Case {
    std::string name;
    Reply reply;
    // Holds the beginning of the message, not all of it.
    std::string want_error;  // empty: made
    // Read only in rows that make a client; the failing rows leave the loop body before it is
    // looked at.
    bool valid = false;
    bool brixa = false;
    // Read only in rows that fail: whether the error must be recognisable as a NotAuthenticated
    // fault.
    bool not_authenticated = false;
  } cases[] = {
      {"management server", {.body = ContentReply("Tarnhold")}, "", true, true},
      {"single host", {.body = ContentReply("HostAgent")}, "", true, false},
      {"no session manager", {.body = ContentReply("Tarnhold", false)}, "", false, true},
      // Every read goes to the collector: a client without one would call no object.
      {"an empty service content",
       {.body = Standin::Envelope("<RetrieveServiceContentResponse xmlns=\"urn:oxla25\">"
                                  "<returnval/></RetrieveServiceContentResponse>")},
       "oxla25: the service content's propertyCollector names an empty reference, not a "
       "PropertyCollector"},
      {"fault", {.status = 500, .body = Standin::FaultEnvelope("ServerFaultCode", "The session is not authenticated.",
                                                               "<NotAuthenticatedFault xmlns=\"urn:oxla25\"" + xsi +
                                                                   " xsi:type=\"NotAuthenticated\"/>")},
       "ServerFaultCode: The session is not authenticated.", false, false, true},
      {"status", {.status = 503, .body = "<html/>"}, "POST \"/sdk\": 503 Service Unavailable"},
      {"no response element", {.body = Standin::Envelope("")},
       "oxla25: the reply to RetrieveServiceContent holds no service content"},
      {"another response element", {.body = Standin::Envelope("<CurrentTimeResponse xmlns=\"urn:oxla25\"/>")},
       "oxla25: the reply to RetrieveServiceContent holds no service content"},
      {"returnval typed as another record",
       {.body = Standin::Envelope("<RetrieveServiceContentResponse xmlns=\"urn:oxla25\"" + xsi +
                                  "><returnval xsi:type=\"NotFound\"><about><apiType>Tarnhold</apiType></about>"
                                  "</returnval></RetrieveServiceContentResponse>")},
       "xml: type types.NotFound of RetrieveServiceContentResponse.returnval does not fit types.ServiceContent"},
      {"returnval typed as a newer record",
       {.body = Standin::Envelope("<RetrieveServiceContentResponse xmlns=\"urn:oxla25\"" + xsi +
                                  "><returnval xsi:type=\"NewerServiceContent\"><rootFolder type=\"Folder\">group-d1"
                                  "</rootFolder><propertyCollector type=\"PropertyCollector\">propertyCollector"
                                  "</propertyCollector><about><apiType>Tarnhold</apiType>"
                                  "</about></returnval></RetrieveServiceContentResponse>")},
       "", false, true},
      {"fault whose detail is no fault", {.body = Standin::FaultEnvelope("ServerFaultCode", "", "<x" + xsi +
                                                                         " xsi:type=\"AboutInfo\"/>")},
       "ServerFaultCode: AboutInfo"},
      {"tags that do not match", {.body = Standin::Envelope("<RetrieveServiceContentResponse><returnval><about>"
                                                            "</name></returnval></RetrieveServiceContentResponse>")},
       "XML syntax error"},
  };
  auto s = StartStandin();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Sets the scripted answer anew for this row, so it has to come before New, which sends the
    // call.
    s->OnMethod("RetrieveServiceContent", tc.reply);
    auto c = Client::New(Bg(), SoapClientOf(*s));
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(c);
      // Comparing the start is enough for rows such as the mismatched tags, where only the words
      // "XML syntax error" are fixed and the parser's details may follow.
      EXPECT_TRUE(c.error().Message().starts_with(tc.want_error)) << c.error().Message();
      // Checked for every failing row, so it also shows that errors of other origins are not taken
      // for a missing login. In the fault row it works because New passes the call's error on
      // without rewording it.
      EXPECT_EQ(::stratolink::fault::Is(c.error(), types::NotAuthenticated{}), tc.not_authenticated);
      // A failed result holds no client, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->Valid(), tc.valid);
    EXPECT_EQ((*c)->IsBrixa(), tc.brixa);
  }
}

// New fills in a namespace only where there is none; one chosen by the caller survives and is used
// for the call.
TEST(NewClient, KeepsANamespaceTheSoapClientHas) {
  auto s = StartStandin();
  s->OnMethod("RetrieveServiceContent", Reply{.body = ContentReply("Tarnhold")});
  auto sc = SoapClientOf(*s);
  sc->Namespace = "urn:other";
  ASSERT_TRUE(Client::New(Bg(), sc));
  EXPECT_EQ(sc->Namespace, "urn:other");
  // With no version set, the action ends in the slash: "urn:other" plus "/" plus nothing.
  EXPECT_EQ(s->Requests().back().Header("soapaction"), "urn:other/");
  // A null SOAP client is refused before anything is dereferenced or sent.
  EXPECT_FALSE(Client::New(Bg(), nullptr));
}

// The comparison is of whole strings, so a difference in case or a blank at either end makes the
// answer false. No server is needed, as IsBrixa reads only the service content.
TEST(Client, IsBrixaOnlyForTheExactAPIType) {
  struct Case {
    std::string api_type;
    bool want;
  } cases[] = {{"Tarnhold", true}, {"", false}, {"tarnhold", false}, {"TARNHOLD", false},
               {"Tarnhold ", false}, {" Tarnhold", false}, {"HostAgent", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.api_type);
    Client c;
    c.ServiceContent.About.ApiType = tc.api_type;
    EXPECT_EQ(c.IsBrixa(), tc.want);
  }
  // A client that was never filled has an empty API type and so does not count as a management
  // server.
  EXPECT_FALSE(Client().IsBrixa());
}

// Walks through the combinations of the two conditions: neither, only the session manager, both,
// only the SOAP client. RoundTripper stays empty throughout, which shows that Valid() does not
// look at it.
TEST(Client, ValidNeedsASoapClientAndASessionManager) {
  auto soap = soap::Client::New(::platform::gourl::URL{.scheme = "https", .host = "h", .path = "/sdk"}, false);
  Client c;
  EXPECT_FALSE(c.Valid());
  c.ServiceContent.SessionManager = types::ManagedObjectReference{.Type = "SessionManager", .Value = "SessionManager"};
  EXPECT_FALSE(c.Valid());  // no SOAP client
  c.Soap = soap;
  EXPECT_TRUE(c.Valid());
  c.ServiceContent.SessionManager.reset();
  EXPECT_FALSE(c.Valid());
}

// Records what it is handed and answers with a given result.
class RecordingRoundTripper : public soap::RoundTripper {
 public:
  // Success until a test assigns a failure; it is returned for every call that arrives.
  errors::Status result;
  // Null means that no call has arrived since the recorder was made or the field was last cleared.
  // The pointers refer to the caller's bodies, so they are good for comparing addresses while
  // those bodies live.
  const soap::Body* req = nullptr;
  soap::Body* res = nullptr;
  std::string id;
  errors::Status RoundTrip(const Context& ctx, const soap::Body& r, soap::Body& s) override {
    req = &r;
    res = &s;
    // The context must hold a std::string under types::ID, as any_cast throws for another type.
    // Without such a value the earlier id stays.
    if (const std::any* v = ctx.Value<types::ID>()) id = std::any_cast<std::string>(*v);
    return result;
  }
};

// Shows that bodies, context and result pass through Client::RoundTrip as the same objects, and
// that a client without a round tripper fails by itself.
TEST(Client, RoundTripForwardsToItsRoundTripperUnchanged) {
  auto rt = std::make_shared<RecordingRoundTripper>();
  Client c;
  c.Soap = soap::Client::New(::platform::gourl::URL{.scheme = "http", .host = "127.0.0.1:1", .path = "/sdk"}, false);
  c.RoundTripper = rt;  // not the SOAP client: calls go here
  // The request body holds no call, so the check for empty references has nothing to judge and
  // leaves it to the round tripper.
  types::RetrieveServiceContentBody req, res;
  soap::Body in = soap::Body::Of(req), out = soap::Body::Of(res);
  Context ctx = Bg().WithValue<types::ID>(std::string("op-7"));

  ASSERT_TRUE(c.RoundTrip(ctx, in, out));
  // Addresses are compared, not contents: the client must hand on the very bodies it was given.
  EXPECT_EQ(rt->req, &in);
  EXPECT_EQ(rt->res, &out);
  EXPECT_EQ(rt->id, "op-7");

  // The error handed back must equal this one, so wrapping it or adding a prefix on the way would
  // break the comparison below.
  const errors::Error failure = soap::WrapSoapFault(std::make_shared<soap::Fault>());
  rt->result = errors::Fail(failure);
  auto st = c.RoundTrip(ctx, in, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), failure);

  // Only the client's hold is dropped; the local rt keeps the recorder alive so that it can still
  // be read.
  c.RoundTripper.reset();
  // Clears what the earlier calls recorded, otherwise the last check would see the old pointer and
  // not whether a new call arrived.
  rt->req = nullptr;
  st = c.RoundTrip(ctx, in, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "oxla25: the client has no round tripper");
  EXPECT_EQ(rt->req, nullptr);
}

// A call that names an empty reference anywhere in what it passes goes nowhere: the error names
// the fields that lead to it; absent optional references and full ones go through.
TEST(Client, ACallNamingAnEmptyReferenceInsideItsRecordsIsNotSent) {
  const auto ref = [](std::string type, std::string value) {
    return types::ManagedObjectReference{.Type = std::move(type), .Value = std::move(value)};
  };
  const auto vm = ref("VirtualMachine", "vm-1");
  // Makes one entry of the relocation's disk list, so that rows can put a reference inside a
  // record inside a list.
  const auto disk = [&](types::ManagedObjectReference ds) {
    types::VirtualMachineRelocateSpecDiskLocator d;
    d.DiskId = 2000;
    d.Datastore = std::move(ds);
    return d;
  };
  // The base value for the rows: all references set here have a type and a value, and the optional
  // host stays absent.
  types::VirtualMachineRelocateSpec full;
  full.Datastore = ref("Datastore", "datastore-1");
  full.Pool = ref("ResourcePool", "resgroup-8");
  full.Disk = {disk(ref("Datastore", "datastore-1")), disk(ref("Datastore", "datastore-2"))};
  // Changes a copy, so that full stays intact for the other rows and each row differs from it in
  // just one place.
  const auto with = [&](auto change) {
    types::VirtualMachineRelocateSpec spec = full;
    change(spec);
    return spec;
  };
  using Spec = types::VirtualMachineRelocateSpec;
  const struct {
    const char* name;
    // Fills one of the two records and returns a body that refers to it. The records belong to the
    // loop and not to the function because they must outlive the round trip.
    std::function<soap::Body(types::RelocateVM_TaskBody&, types::CloneVM_TaskBody&)> body;
    std::string error;  // empty: the call goes to the round tripper
  } rows[] = {
      {"a relocation whose references are all there",
       [&](auto& relocate, auto&) {
         relocate.Req = types::RelocateVM_Task{.This = vm, .Spec = full};
         return soap::Body::Of(relocate);
       },
       ""},
      {"a relocation without the optional ones",
       [&](auto& relocate, auto&) {
         // Absent optional references are null pointers to the walk, which passes over them, so an
         // empty spec is accepted.
         relocate.Req = types::RelocateVM_Task{.This = vm, .Spec = {}};
         return soap::Body::Of(relocate);
       },
       ""},
      {"a relocation to an empty datastore",
       [&](auto& relocate, auto&) {
         // A present optional reference counts as empty when it has a type but no value. The error
         // can still name the type, and the path is the parameter, a dot and the field:
         // "spec.datastore".
         relocate.Req = types::RelocateVM_Task{
             .This = vm, .Spec = with([&](Spec& s) { s.Datastore = ref("Datastore", ""); })};
         return soap::Body::Of(relocate);
       },
       "RelocateVM_Task: no call with an empty reference of type Datastore in spec.datastore"},
      {"a relocation whose second disk goes to no datastore",
       [&](auto& relocate, auto&) {
         // The first disk is fine, so the walk must go on to the second. List positions do not
         // enter the path, which reads "spec.disk.datastore" for either disk. The reference has no
         // type either, so the message leaves out "of type".
         relocate.Req = types::RelocateVM_Task{
             .This = vm, .Spec = with([&](Spec& s) { s.Disk[1].Datastore = {}; })};
         return soap::Body::Of(relocate);
       },
       "RelocateVM_Task: no call with an empty reference in spec.disk.datastore"},
      {"a clone to an empty host",
       [&](auto&, auto& clone) {
         // The relocation spec sits one record deeper here, so the path gains a step: spec,
         // location, host.
         types::VirtualMachineCloneSpec spec;
         spec.Location = with([&](Spec& s) { s.Host = ref("HostSystem", ""); });
         clone.Req = types::CloneVM_Task{
             .This = vm, .Folder = ref("Folder", "group-v3"), .Name = "web", .Spec = spec};
         return soap::Body::Of(clone);
       },
       "CloneVM_Task: no call with an empty reference of type HostSystem in spec.location.host"},
      {"a clone of an empty snapshot",
       [&](auto&, auto& clone) {
         // The filled location leaves no trace in the expected path, because the walk cuts the
         // path back after each field in which it finds nothing empty.
         types::VirtualMachineCloneSpec spec;
         spec.Location = full;
         spec.Snapshot = ref("VirtualMachineSnapshot", "");
         clone.Req = types::CloneVM_Task{
             .This = vm, .Folder = ref("Folder", "group-v3"), .Name = "web", .Spec = spec};
         return soap::Body::Of(clone);
       },
       "CloneVM_Task: no call with an empty reference of type VirtualMachineSnapshot in "
       "spec.snapshot"},
      {"a clone into an empty folder",
       [&](auto&, auto& clone) {
         // The reference is itself a parameter, so the path is the bare name "folder" with no
         // dots.
         clone.Req = types::CloneVM_Task{.This = vm, .Folder = ref("Folder", ""), .Name = "web"};
         return soap::Body::Of(clone);
       },
       "CloneVM_Task: no call with an empty reference of type Folder in folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new recorder for each row, so a null req means that this row's call was held back.
    auto rt = std::make_shared<RecordingRoundTripper>();
    Client c;
    c.RoundTripper = rt;
    types::RelocateVM_TaskBody relocate;
    types::CloneVM_TaskBody clone;
    soap::Body in = row.body(relocate, clone);
    // Serves the clone rows as well: the recorder only notes the address of the response body and
    // never fills it.
    types::RelocateVM_TaskBody res;
    soap::Body out = soap::Body::Of(res);
    const errors::Status st = c.RoundTrip(Bg(), in, out);
    if (row.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_EQ(rt->req, &in);
    } else {
      // An unexpected success reads as empty text, so the comparison fails instead of asking a
      // successful status for its error.
      EXPECT_EQ(st ? "" : st.error().Message(), row.error);
      EXPECT_EQ(rt->req, nullptr) << "the call was sent";
    }
  }
}

// Takes a client made from a server through its saved form into a second client, then calls the
// server with that one to show that the session came along.
TEST(Client, SaveAndRestore) {
  auto s = StartStandin();
  s->OnMethod("RetrieveServiceContent", Reply{.body = ContentReply("HostAgent")});
  auto sc = SoapClientOf(*s);
  sc->Version = "8.0.3.0";
  sc->UseJSON(false);
  auto made = Client::New(Bg(), sc);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(sc->SessionCookie());  // the first reply set the session
  auto saved = (*made)->MarshalJSON();
  ASSERT_TRUE(saved) << saved.error().Message();
  // The form opens with the SOAP client and its cookies, so a prefix is enough to find the session
  // cookie that the first reply set.
  EXPECT_TRUE(saved->starts_with("{\"SoapClient\":{\"cookies\":[{\"Name\":\"corvan_soap_session\",\"Value\":\"" +
                                 Standin::SessionValue(1) + "\"}],"))
      << *saved;
  EXPECT_NE(saved->find(",\"ServiceContent\":{\"rootFolder\":{\"type\":\"Folder\",\"value\":\"group-d1\"},"),
            std::string::npos)
      << *saved;

  Client restored;
  // A value that differs from the saved one, so that the check of IsBrixa() below proves the old
  // content was replaced and not kept.
  restored.ServiceContent.About.ApiType = "Tarnhold";
  ASSERT_TRUE(restored.UnmarshalJSON(*saved));
  ASSERT_TRUE(restored.Soap);
  // Restoring builds a SOAP client of its own, so the two clients share no state even though their
  // settings agree.
  EXPECT_NE(restored.Soap, sc);
  EXPECT_EQ(restored.RoundTripper, restored.Soap);
  EXPECT_EQ(restored->URL(), sc->URL());
  EXPECT_EQ(restored->Insecure(), false);
  EXPECT_EQ(restored->Version, "8.0.3.0");
  // The namespace does not come back with the saved form: New gave sc one, yet the restored SOAP
  // client has none.
  EXPECT_EQ(restored->Namespace, "");
  EXPECT_EQ(restored->SessionCookie(), sc->SessionCookie());
  EXPECT_EQ(restored.ServiceContent, (*made)->ServiceContent);
  EXPECT_FALSE(restored.IsBrixa());
  EXPECT_TRUE(restored.Valid());
  // Saving the restored client gives the same form.
  auto again = restored.MarshalJSON();
  // Saving what was restored must give the same text, so nothing in the form is lost or reordered
  // by a round trip.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *saved);

  // The restored client calls with the saved session.
  types::RetrieveServiceContentBody req, res;
  // The call names a full reference as its object; an empty one would be stopped in
  // Client::RoundTrip before the server saw it.
  req.Req.emplace(types::RetrieveServiceContent{.This = ServiceInstance()});
  soap::Body out = soap::Body::Of(res);
  ASSERT_TRUE(restored.RoundTrip(Bg(), soap::Body::Of(req), out));
  // The cookie comes from the saved form alone, since this SOAP client has had no reply from the
  // server before this call.
  EXPECT_EQ(s->Requests().back().Header("cookie"), "corvan_soap_session=" + Standin::SessionValue(1));
  ASSERT_TRUE(res.Res);
  EXPECT_EQ(res.Res->Returnval.About.ApiType, "HostAgent");
}

// A missing "SoapClient" and a null one mean the same: the member lookup in UnmarshalJSON gives
// empty text for both, and no SOAP client is built.
TEST(Client, RestoreWithoutSoapClientCannotCall) {
  for (std::string form : {R"({"ServiceContent":{"about":{"apiType":"Tarnhold"}}})",
                           R"({"SoapClient":null,"ServiceContent":{"about":{"apiType":"Tarnhold"}}})"}) {
    SCOPED_TRACE(form);
    Client c;
    // The client starts out able to call, so the empty pointers after the restore show that the
    // old ones were cleared.
    c.Soap = soap::Client::New(::platform::gourl::URL{.scheme = "https", .host = "h", .path = "/sdk"}, false);
    c.RoundTripper = c.Soap;
    ASSERT_TRUE(c.UnmarshalJSON(form));
    EXPECT_FALSE(c.Soap);
    EXPECT_FALSE(c.RoundTripper);
    EXPECT_FALSE(c.Valid());
    // The content is taken although it names no collector or root folder, because it is checked
    // only when a SOAP client was restored.
    EXPECT_TRUE(c.IsBrixa());
    types::RetrieveServiceContentBody req, res;
    soap::Body out = soap::Body::Of(res);
    EXPECT_FALSE(c.RoundTrip(Bg(), soap::Body::Of(req), out));
    auto saved = c.MarshalJSON();
    ASSERT_TRUE(saved);
    // A client without a SOAP client can still be saved, and the missing part is written as null.
    EXPECT_TRUE(saved->starts_with("{\"SoapClient\":null,\"ServiceContent\":{")) << *saved;
  }
}

// A saved form is outside input too: a restored client that can call takes only a service
// content that a new one would, with the same error.
TEST(Client, ARestoredClientIsCheckedAsANewOne) {
  // Fragments without a comma at either end; each row joins them with commas into the members of
  // one object.
  const std::string collector =
      R"("propertyCollector":{"type":"PropertyCollector","value":"propertyCollector"})";
  const std::string root = R"("rootFolder":{"type":"Folder","value":"group-d1"})";
  // Each failing row breaks one reference and leaves the other listed ones in order, so the
  // message can only come from that one. The account manager has the right type but no value,
  // which shows that a matching type alone is not enough.
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // empty: restored
  } cases[] = {
      {"collector and root folder", collector + "," + root, ""},
      {"managers of their kinds",
       collector + "," + root +
           R"(,"sessionManager":{"type":"SessionManager","value":"SessionManager"},)"
           R"("fileManager":{"type":"FileManager","value":"FileManager"})",
       ""},
      {"no collector", root,
       "oxla25: the service content's propertyCollector names an empty reference, not a "
       "PropertyCollector"},
      {"a collector of another kind",
       R"("propertyCollector":{"type":"Datastore","value":"datastore-3"},)" + root,
       "oxla25: the service content's propertyCollector names Datastore:datastore-3, not a "
       "PropertyCollector"},
      {"a root folder of another kind",
       collector + R"(,"rootFolder":{"type":"HostSystem","value":"host-1"})",
       "oxla25: the service content's rootFolder names HostSystem:host-1, not a Folder"},
      {"a session manager of another kind",
       collector + "," + root + R"(,"sessionManager":{"type":"FileManager","value":"FileManager"})",
       "oxla25: the service content's sessionManager names FileManager:FileManager, not a "
       "SessionManager"},
      {"an account manager without a value",
       collector + "," + root +
           R"(,"accountManager":{"type":"HostLocalAccountManager","value":""})",
       "oxla25: the service content's accountManager names an empty reference of type "
       "HostLocalAccountManager, "
       "not a HostLocalAccountManager"},
  };
  // Shared by the rows as the client's earlier state; its address tells whether a restore replaced
  // it.
  auto soap = soap::Client::New(
      ::platform::gourl::URL{.scheme = "https", .host = "h", .path = "/sdk"}, false);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c;
    c.Soap = soap;
    c.RoundTripper = soap;
    // An empty object is enough to build a SOAP client, and having one is what makes UnmarshalJSON
    // check the service content.
    auto st = c.UnmarshalJSON(R"({"SoapClient":{},"ServiceContent":{)" + tc.content + "}}");
    if (tc.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_NE(c.Soap, soap);
      EXPECT_EQ(c.ServiceContent.RootFolder.Value, "group-d1");
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.want);
    // The check comes before the first assignment in UnmarshalJSON, so a refused form leaves the
    // old pointers in place.
    EXPECT_EQ(c.Soap, soap);
    EXPECT_EQ(c.RoundTripper, soap);
  }
}

// The rows fail at different stages: reading the text, the shape of the root, the SOAP client's
// part and the content's part. One row has a good SOAP client and a bad content, so a restored
// part must not be stored before the rest has been read.
TEST(Client, AFailedRestoreLeavesTheClientAsItWas) {
  // Opening and closing brackets balance, so the nesting depth is the only reason for this value
  // to be rejected.
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  struct Case {
    std::string name;
    std::string form;
    std::string want;
  } cases[] = {
      {"not JSON", "{", "unexpected end of JSON input"},
      {"not an object", "[]", "json: saved API client is not a JSON object"},
      {"saved client of the wrong type", R"({"SoapClient":5})", "json: saved client is not a JSON object"},
      {"saved client member of the wrong type", R"({"SoapClient":{"version":1}})",
       "json: saved client member version is not a string"},
      {"service content of the wrong type", R"({"SoapClient":{},"ServiceContent":{"about":5}})",
       "json: cannot unmarshal number into Go struct field ServiceContent.about of type types.AboutInfo"},
      {"service content too deep", R"({"ServiceContent":{"about":)" + deep + "}}", "exceeded max depth"},
  };
  auto soap = soap::Client::New(::platform::gourl::URL{.scheme = "https", .host = "h", .path = "/sdk"}, false);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c;
    c.Soap = soap;
    c.RoundTripper = soap;
    // Marks the old content, so that the last check can tell an untouched client from one that was
    // emptied.
    c.ServiceContent.About.ApiType = "Tarnhold";
    auto st = c.UnmarshalJSON(tc.form);
    ASSERT_FALSE(st);
    // Looks for the text anywhere in the message, as the decoders may put more words around it.
    EXPECT_NE(st.error().Message().find(tc.want), std::string::npos) << st.error().Message();
    EXPECT_EQ(c.Soap, soap);
    EXPECT_EQ(c.RoundTripper, soap);
    EXPECT_EQ(c.ServiceContent.About.ApiType, "Tarnhold");
  }
}

}  // namespace
}  // namespace stratolink::oxla25
