#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtype/unknown.h"
#include "platform/stack/stack.h"
#include "platform/testing/testing.h"
#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/types.h"
#include "stratolink/oxla25/types/typestest.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"

namespace stratolink::oxla25::methods {
namespace {

namespace rt = ::platform::rtype;
namespace t = ::stratolink::oxla25::types;
using ::platform::context::Context;
using soap::testing::Bg;
using soap::testing::Reply;
using soap::testing::Standin;
using soap::testing::StartStandin;

std::shared_ptr<soap::Client> ApiClientOf(const Standin& s) {
  auto c = soap::testing::ClientOf(s);
  c->Namespace = "urn:oxla25";
  c->Version = "8.0.3.0";
  return c;
}

// The elements of an envelope's Body, each with the local names of its child elements.
struct Element {
  xml::Name name;
  std::vector<std::string> children;
};

// Counts open elements to tell levels apart: the envelope is 1, Header or Body 2, a method element
// 3, its parameters 4, and anything deeper is passed over. For an envelope whose Body holds
// CancelTask with one _this, CancelTask is recorded at depth 3 and _this is added to its children
// at depth 4.
std::vector<Element> BodyElements(const std::string& envelope) {
  xml::Decoder d{std::string_view(envelope)};
  std::vector<Element> out;
  int depth = 0;
  bool in_body = false;
  for (;;) {
    auto tok = d.Token();
    // The end of the input and a syntax error both end the loop here, so a broken envelope gives
    // the elements read so far. Well-formedness is checked separately with xmllint.
    if (!tok) break;
    if (const auto* start = std::get_if<xml::StartElement>(&*tok)) {
      ++depth;
      if (depth == 2 && start->Name.Local == "Body") in_body = true;
      if (in_body && depth == 3) out.push_back(Element{start->Name, {}});
      if (in_body && depth == 4) out.back().children.push_back(start->Name.Local);
    } else if (std::holds_alternative<xml::EndElement>(*tok)) {
      // Tested before the decrement, when depth still belongs to the element being closed. After
      // it, the end of a method element would already read as 2, in_body would be cleared, and a
      // second element in the Body would go unnoticed.
      if (depth == 2) in_body = false;
      --depth;
    }
  }
  return out;
}

// A record read back from the Body element of a request, through the registry's types.
template <class M>
M DecodeRequest(const std::string& envelope) {
  auto m = soap::testing::DecodeRequest<M>(envelope);
  // A request that does not decode is recorded as a failure without ending the test; the caller
  // then goes on with a default M.
  EXPECT_TRUE(m) << (m ? "" : m.error().Message()) << "\n" << envelope;
  return m ? std::move(*m) : M{};
}

// Requests and replies two records deep, lists of one, each slot holding its own record.
constexpr t::typestest::FillOptions kStubFill{.max_depth = 2, .list_length = 1, .slots_hold_their_own_type = true};

// One call of a stub, with every member of the request and of the reply's response filled.
struct Outcome {
  // Empty unless the call led to exactly one new request.
  std::string request;
  // Empty on success. A failure while encoding the response or in the call leaves the flags below
  // false, since CallFilled returns early.
  std::string error;
  bool has_response = false;
  bool response_as_sent = false;
  bool request_as_filled = false;
};

// M and R are the method element and response record of one stub, and Stub is its address as a
// template argument, so every instantiation has the same signature and fits in StubCase::call. The
// wanted response is encoded with the same types that later decode it, which makes the comparison
// a round trip.
template <class M, class R, auto Stub>
Outcome CallFilled(Standin& s, soap::RoundTripper& r, std::string_view element) {
  M req;
  t::typestest::Filler(kStubFill).Fill(rt::TypeOf<M>(), &req);
  req.This = t::ManagedObjectReference{.Type = "Folder", .Value = "group-d1"};
  R want;
  t::typestest::Filler(kStubFill).Fill(rt::TypeOf<R>(), &want);
  rt::Field fixed;
  // R varies, so XMLName is looked up by reflection and reached through its offset; records
  // without it are left alone. The filled text is cleared before encoding and comparing. The cast
  // holds only while XMLName is a std::string.
  if (rt::TypeOf<R>().FieldByName("XMLName", &fixed))
    *reinterpret_cast<std::string*>(reinterpret_cast<char*>(&want) + fixed.offset) = "";
  auto reply = xml::Marshal(want);
  Outcome out;
  if (!reply) {
    out.error = "the response does not encode: " + reply.error().Message();
    return out;
  }
  s.OnMethod(std::string(element), Reply{.body = Standin::Envelope(*reply)});
  const std::size_t before = s.Requests().size();
  auto res = Stub(Bg(), r, req);
  auto requests = s.Requests();
  if (requests.size() == before + 1) out.request = requests.back().body;
  if (!res) {
    out.error = res.error().Message();
    return out;
  }
  out.has_response = res->has_value();
  out.response_as_sent = out.has_response && **res == want;
  out.request_as_filled = DecodeRequest<M>(out.request) == req;
  return out;
}

// One row of the stub table. element is the name on the wire, which can differ from the C++ name,
// as setCustomValue does from SetCustomValue, and call hides the record types behind one plain
// function pointer.
struct StubCase {
  std::string_view name, element, response;
  bool unreleased;
  Outcome (*call)(Standin&, soap::RoundTripper&, std::string_view element);
};

// From one name the row derives the request type, the response type and the function: a row for
// CreateFolder uses t::CreateFolder, t::CreateFolderResponse and methods::CreateFolder, so all
// three must exist under matching names. The trailing comma lets the rows stand one after another
// in the array.
#define STUB(name, element, response, unreleased) \
  StubCase{#name, element, response, unreleased,  \
           &CallFilled<t::name, t::name##Response, &methods::name>},
const StubCase kStubs[] = {
#include "stratolink/oxla25/methods/stubs.gen.inc"
};
#undef STUB

TEST(Stubs, TheMarkedMethods) {
  // Pins the size of the table, so a stub that is dropped or added by the generator fails here
  // until the number is changed with it.
  EXPECT_EQ(std::size(kStubs), 180u);
  std::vector<std::string_view> unreleased;
  for (const auto& c : kStubs)
    if (c.unreleased) unreleased.push_back(c.name);
  EXPECT_EQ(unreleased, (std::vector<std::string_view>{"PlaceVmsXCluster", "UpdatePodVMProperty"}));
}

// Every stub once: one Body element, the method element in the API's namespace with `_this`
// first, valid XML, the parameters as filled; the reply's response record as the server sent it.
TEST(Stubs, EachSendsItsElementAndReturnsTheResponse) {
  auto s = StartStandin();
  auto c = ApiClientOf(*s);
  ::platform::testing::TempDir dir;
  std::string files;
  int n = 0;
  for (const auto& stub : kStubs) {
    SCOPED_TRACE(std::string(stub.name));
    // All stubs share one server and client. The EXPECT checks let the loop go on to the next
    // stub, while the ASSERT checks end the whole test, as the code after them indexes into body
    // and children.
    Outcome o = stub.call(*s, *c, stub.element);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.has_response);
    EXPECT_TRUE(o.response_as_sent);
    EXPECT_TRUE(o.request_as_filled);
    auto body = BodyElements(o.request);
    ASSERT_EQ(body.size(), 1u) << o.request;
    EXPECT_EQ(body[0].name, (xml::Name{"urn:oxla25", std::string(stub.element)}));
    ASSERT_FALSE(body[0].children.empty());
    EXPECT_EQ(body[0].children[0], "_this");
    const std::string file = dir.path() + "/" + std::to_string(n++) + ".xml";
    std::ofstream(file) << o.request;
    files += " " + file;
  }
  // One xmllint over all of them: every request is well-formed XML.
  const std::string out = dir.path() + "/xmllint.out";
  // Both output streams go to one file, so that the checks below also catch a warning that leaves
  // the exit code at 0.
  const int rc = std::system(("xmllint --noout" + files + " >" + out + " 2>&1").c_str());
  std::ifstream in(out);
  std::string said((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "");
}

// What a stub does with what it is given and with what comes back, beyond the plain call.
TEST(Stubs, EdgeCases) {
  auto s = StartStandin();
  auto c = ApiClientOf(*s);
  const t::ManagedObjectReference task{.Type = "Task", .Value = "task-12"};
  const t::ManagedObjectReference vm{.Type = "VirtualMachine", .Value = "vm-42"};
  // The detail element has Fault added to its name, while xsi:type gives the type proper,
  // ManagedObjectNotFound, which is the one matched below.
  const std::string fault =
      "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>The object has already "
      "been deleted or "
      "has not been completely created</faultstring><detail><ManagedObjectNotFoundFault "
      "xmlns=\"urn:oxla25\" "
      "xsi:type=\"ManagedObjectNotFound\"><obj "
      "type=\"Task\">task-12</obj></ManagedObjectNotFoundFault></detail>"
      "</soapenv:Fault>";
  auto last = [&] { return s->Requests().back().body; };

  {
    SCOPED_TRACE("a method without parameters sends only _this; its empty response is present");
    s->OnMethod("CancelTask",
                Reply{.body = Standin::Envelope("<CancelTaskResponse xmlns=\"urn:oxla25\"/>")});
    auto res = CancelTask(Bg(), *c, t::CancelTask{.This = task});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->has_value());
    auto body = BodyElements(last());
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0].children, (std::vector<std::string>{"_this"}));
    EXPECT_NE(last().find("<_this type=\"Task\">task-12</_this>"), std::string::npos) << last();
  }
  {
    SCOPED_TRACE("a fault beside the response element is the fault error, without a record");
    // The reply holds a response element with a usable task and a fault as well. The fault must
    // win, or a caller would go on with a task for an operation that the server reported as
    // failed.
    s->OnMethod(
        "Destroy_Task",
        Reply{.status = 500,
              .body = Standin::Envelope("<Destroy_TaskResponse xmlns=\"urn:oxla25\"><returnval "
                                        "type=\"Task\">task-1</returnval></Destroy_TaskResponse>" +
                                        fault)});
    auto res = Destroy_Task(Bg(), *c, t::Destroy_Task{.This = vm});
    ASSERT_FALSE(res);
    EXPECT_EQ(
        res.error().Message(),
        "ServerFaultCode: The object has already been deleted or has not been completely created");
    // The probe is a default record without the obj value, although the fault carries task-12, so
    // the match goes by type and not by content.
    EXPECT_TRUE(::stratolink::fault::Is(res.error(), t::ManagedObjectNotFound{}));
  }
  {
    SCOPED_TRACE("setCustomValue in both directions");
    s->OnMethod(
        "setCustomValue",
        Reply{.body = Standin::Envelope(
                  "<setCustomValueResponse xmlns=\"urn:oxla25\"></setCustomValueResponse>")});
    auto res =
        SetCustomValue(Bg(), *c, t::SetCustomValue{.This = vm, .Key = "owner", .Value = "ops"});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->has_value());
    auto body = BodyElements(last());
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0].name, (xml::Name{"urn:oxla25", "setCustomValue"}));
    EXPECT_EQ(body[0].children, (std::vector<std::string>{"_this", "key", "value"}));
  }
  {
    SCOPED_TRACE(
        "absent optional values and empty opt parameters are left out, a plain false is written");
    s->OnMethod("CreateSnapshot_Task",
                Reply{.body = Standin::Envelope(
                          "<CreateSnapshot_TaskResponse xmlns=\"urn:oxla25\"><returnval "
                          "type=\"Task\">task-3</returnval></CreateSnapshot_TaskResponse>")});
    // No value for quiesce is given here, yet the request is expected to hold it as it does
    // memory: a plain bool has no way to be absent.
    auto res = CreateSnapshot_Task(
        Bg(), *c, t::CreateSnapshot_Task{.This = vm, .Name = "before", .Memory = false});
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_TRUE(res->has_value());
    EXPECT_EQ((*res)->Returnval, (t::ManagedObjectReference{.Type = "Task", .Value = "task-3"}));
    EXPECT_EQ(BodyElements(last())[0].children,
              (std::vector<std::string>{"_this", "name", "memory", "quiesce"}));
    EXPECT_NE(last().find("<memory>false</memory>"), std::string::npos) << last();

    s->OnMethod("CopyDatastoreFile_Task",
                Reply{.body = Standin::Envelope(
                          "<CopyDatastoreFile_TaskResponse xmlns=\"urn:oxla25\"><returnval "
                          "type=\"Task\">task-4</returnval></CopyDatastoreFile_TaskResponse>")});
    t::CopyDatastoreFile_Task copy{
        .This = vm, .SourceName = "[ds] a.vmdk", .DestinationName = "[ds] b.vmdk"};
    ASSERT_TRUE(CopyDatastoreFile_Task(Bg(), *c, copy));
    EXPECT_EQ(BodyElements(last())[0].children,
              (std::vector<std::string>{"_this", "sourceName", "destinationName"}));
    // An optional false differs from an absent one: the first call sends no force element, this
    // one sends it although the value is false. The server can thus tell an explicit no from a
    // value not given.
    copy.Force = t::NewBool(false);
    ASSERT_TRUE(CopyDatastoreFile_Task(Bg(), *c, copy));
    EXPECT_EQ(BodyElements(last())[0].children,
              (std::vector<std::string>{"_this", "sourceName", "destinationName", "force"}));
  }
  {
    SCOPED_TRACE("an opt result the reply leaves out gives an empty Returnval");
    // Two shapes of result are covered, one tested with empty() and one that converts to false
    // when absent. In both, the response record itself is present, so callers must look at
    // Returnval as well as has_value.
    s->OnMethod(
        "QueryNetworkHint",
        Reply{.body = Standin::Envelope("<QueryNetworkHintResponse xmlns=\"urn:oxla25\"/>")});
    auto hint = QueryNetworkHint(Bg(), *c, t::QueryNetworkHint{.This = vm});
    ASSERT_TRUE(hint) << hint.error().Message();
    ASSERT_TRUE(hint->has_value());
    EXPECT_TRUE((*hint)->Returnval.empty());
    s->OnMethod(
        "RetrievePropertiesEx",
        Reply{.body = Standin::Envelope("<RetrievePropertiesExResponse xmlns=\"urn:oxla25\"/>")});
    auto props = RetrievePropertiesEx(Bg(), *c, t::RetrievePropertiesEx{.This = vm});
    ASSERT_TRUE(props) << props.error().Message();
    ASSERT_TRUE(props->has_value());
    EXPECT_FALSE((*props)->Returnval);
  }
  {
    SCOPED_TRACE("neither response nor fault: no record and no error");
    // Success of the call does not imply a response: the Result is good and the optional inside it
    // is empty, so a caller has to test both before reading Returnval.
    s->OnMethod("PowerOnVM_Task", Reply{.body = Standin::Envelope("")});
    auto res = PowerOnVM_Task(Bg(), *c, t::PowerOnVM_Task{.This = vm});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_FALSE(res->has_value());
  }
  {
    SCOPED_TRACE("the caller's element is sent as it is and left as it was");
    s->OnMethod(
        "Rename_Task",
        Reply{.body = Standin::Envelope("<Rename_TaskResponse xmlns=\"urn:oxla25\"><returnval "
                                        "type=\"Task\">task-5</returnval></Rename_TaskResponse>")});
    // Call lends the caller's object to the request body without copying it, so a change made
    // while sending would show up in rename itself. The copy taken before the call is what it is
    // held against.
    const t::Rename_Task rename{.This = vm, .NewName = "web-01"};
    const t::Rename_Task before = rename;
    ASSERT_TRUE(Rename_Task(Bg(), *c, rename));
    EXPECT_EQ(rename, before);
    EXPECT_EQ(DecodeRequest<t::Rename_Task>(last()), rename);
  }
}

std::shared_ptr<soap::Client> JSONClientOf(const Standin& s) {
  auto c = ApiClientOf(s);
  c->UseJSON(true);
  return c;
}

// A value as read: a value of a type nobody here knows by "?" and its name, a list of any value
// member by member, texts and numbers as written, anything else by its type.
std::string Shown(const rt::Any& v) {
  // The unknown value and the list are tried before the plain types, and the list calls back into
  // Shown, so nested lists come out in nested brackets. A list of the int 1 and a value of type
  // NoSuchOther gives [1 ?NoSuchOther]; an empty list gives [].
  if (const auto* u = v.As<rt::UnknownValue>()) return "?" + u->TypeName;
  if (const auto* list = v.As<t::ArrayOfAnyType>()) {
    std::string out;
    for (const auto& m : list->AnyType) out += (out.empty() ? "" : " ") + Shown(m);
    return "[" + out + "]";
  }
  if (const auto* n = v.As<std::int32_t>()) return std::to_string(*n);
  if (const auto* text = v.As<std::string>()) return *text;
  return v.type().String();
}

// Replies of the wrong shape in either protocol: a result of another type, at the top or below,
// is an error that names the field; an empty result that should name something is no result; a
// type this side does not know is read as the slot's type, a device of one as a device, and a
// value of any type of one is kept by its name; a value given twice for one is an error.
TEST(Stubs, MistypedReplies) {
  auto s = StartStandin();
  auto xml = ApiClientOf(*s);
  auto json = JSONClientOf(*s);
  const t::ManagedObjectReference pc{.Type = "PropertyCollector", .Value = "propertyCollector", .ServerGUID = ""};
  const std::string vm = R"(<obj type="VirtualMachine">vm-1</obj>)";
  // A known disk and a device of an invented type, which has the extra member wheels. Both carry
  // key, controllerKey and unitNumber, the members read through the base type, so the second can
  // be checked to keep 2001, 1000 and 1. json_devices holds the same two.
  const std::string devices =
      "<VirtualDevice xsi:type=\"VirtualDisk\"><key>2000</key><controllerKey>1000</controllerKey><unitNumber>0"
      "</unitNumber><capacityInKB>1</capacityInKB></VirtualDevice><VirtualDevice xsi:type=\"NoSuchDevice\"><key>2001"
      "</key><controllerKey>1000</controllerKey><unitNumber>1</unitNumber><wheels>4</wheels></VirtualDevice>";
  const std::string json_devices =
      R"([{"_typeName":"VirtualDisk","key":2000,"controllerKey":1000,"unitNumber":0,"capacityInKB":1},)"
      R"({"_typeName":"NoSuchDevice","key":2001,"controllerKey":1000,"unitNumber":1,"wheels":4}])";
  // What a call gave: "!" and the error, "no result", or a summary of the result.
  using Outcome = std::string (*)(soap::RoundTripper&, const t::ManagedObjectReference&);
  // None of these lambdas captures anything, as each must convert to the plain function pointer
  // Outcome; the reference therefore comes in as a parameter and hides the outer pc. An error is
  // put behind an exclamation mark, so that it is not taken for a result with the same text.
  const Outcome ticket = [](soap::RoundTripper& r, const t::ManagedObjectReference& pc) -> std::string {
    auto res = AcquireGenericServiceTicket(Bg(), r, t::AcquireGenericServiceTicket{.This = pc});
    if (!res) return "!" + res.error().Message();
    return *res ? "ticket " + (*res)->Returnval.Id : "no result";
  };
  const Outcome collector = [](soap::RoundTripper& r, const t::ManagedObjectReference& pc) -> std::string {
    auto res = CreatePropertyCollector(Bg(), r, t::CreatePropertyCollector{.This = pc});
    if (!res) return "!" + res.error().Message();
    return *res ? "collector " + (*res)->Returnval.Type + ":" + (*res)->Returnval.Value : "no result";
  };
  const Outcome retrieve = [](soap::RoundTripper& r, const t::ManagedObjectReference& pc) -> std::string {
    auto res = RetrievePropertiesEx(Bg(), r, t::RetrievePropertiesEx{.This = pc});
    if (!res) return "!" + res.error().Message();
    if (!*res || !(*res)->Returnval || (*res)->Returnval->Objects.empty()) return "no result";
    const t::ObjectContent& oc = (*res)->Returnval->Objects[0];
    std::string out = "objects of " + oc.Obj.Value;
    for (const auto& p : oc.PropSet) {
      const auto* list = p.Val.As<t::ArrayOfVirtualDevice>();
      if (!list) continue;
      // The name comes from the type of the object held, the numbers through the base record. An
      // absent unit number prints as -1, which sets it apart from the valid 0 of the disk.
      for (const auto& d : list->VirtualDevice)
        out += fmt::format(" {}:{}/{}/{}", d.type().Elem().Name(), d.Get()->Key, d.Get()->ControllerKey,
                           d.Get()->UnitNumber ? *d.Get()->UnitNumber : -1);
    }
    return out;
  };
  const Outcome props = [](soap::RoundTripper& r, const t::ManagedObjectReference& pc) -> std::string {
    auto res = RetrievePropertiesEx(Bg(), r, t::RetrievePropertiesEx{.This = pc});
    if (!res) return "!" + res.error().Message();
    if (!*res || !(*res)->Returnval) return "no result";
    std::string out;
    for (const auto& oc : (*res)->Returnval->Objects)
      for (const auto& p : oc.PropSet) out += (out.empty() ? "" : " ") + p.Name + "=" + Shown(p.Val);
    return out;
  };
  // An empty list of options gives an empty string here, and not the words "no result", which
  // stand for a missing response.
  const Outcome options = [](soap::RoundTripper& r, const t::ManagedObjectReference& pc) -> std::string {
    auto res = QueryOptions(Bg(), r, t::QueryOptions{.This = pc});
    if (!res) return "!" + res.error().Message();
    if (!*res) return "no result";
    std::string out;
    for (const auto& o : (*res)->Returnval) out += (out.empty() ? "" : " ") + o.Get()->Key + "=" + Shown(o.Get()->Value);
    return out;
  };
  const std::string unknown_props =
      "<returnval><objects>" + vm + "<propSet><name>a</name><val xsi:type=\"NoSuchType\"><x>1</x></val></propSet>"
      "<propSet><name>b</name><val xsi:type=\"ArrayOfAnyType\"><anyType xsi:type=\"xsd:int\">1</anyType>"
      "<anyType xsi:type=\"NoSuchOther\">2</anyType></val></propSet></objects></returnval>";
  // The JSON form of the same two properties. A list or a plain value that needs a type name is
  // wrapped in an object with _typeName and _value, where XML puts xsi:type on the element.
  const std::string json_unknown_props =
      R"({"_typeName":"RetrieveResult","objects":[{"_typeName":"ObjectContent","obj":{"_typeName":)"
      R"("ManagedObjectReference","type":"VirtualMachine","value":"vm-1"},"propSet":[{"_typeName":"DynamicProperty",)"
      R"("name":"a","val":{"_typeName":"NoSuchType","x":1}},{"_typeName":"DynamicProperty","name":"b","val":)"
      R"({"_typeName":"ArrayOfAnyType","_value":[{"_typeName":"int","_value":1},{"_typeName":"NoSuchOther","_value":2}]}}]}]})";
  // One reply in both protocols with the text expected from each. The XML goes inside the response
  // element that the loop adds, while the JSON is the complete reply body. The expected texts are
  // separate because the decoders word their errors differently; the results themselves agree
  // wherever both accept the reply.
  struct Case {
    std::string name;
    Outcome call;
    std::string method, xml_result, json_result;  // the result element's content / JSON value
    std::string want_xml, want_json;
  } cases[] = {
      {"a ticket", ticket, "AcquireGenericServiceTicket", "<returnval><id>cst-1</id></returnval>",
       R"({"_typeName":"SessionManagerGenericServiceTicket","id":"cst-1"})", "ticket cst-1", "ticket cst-1"},
      {"an empty ticket", ticket, "AcquireGenericServiceTicket", "<returnval/>",
       R"({"_typeName":"SessionManagerGenericServiceTicket"})", "no result", "no result"},
      {"a ticket of another record's type", ticket, "AcquireGenericServiceTicket",
       "<returnval xsi:type=\"VirtualMachineTicket\"><ticket>t</ticket></returnval>",
       R"({"_typeName":"VirtualMachineTicket","ticket":"t"})",
       "!xml: type types.VirtualMachineTicket of AcquireGenericServiceTicketResponse.returnval does not fit "
       "types.SessionManagerGenericServiceTicket",
       "!json: discriminator type VirtualMachineTicket does not match types.SessionManagerGenericServiceTicket"},
      {"a ticket of a newer type", ticket, "AcquireGenericServiceTicket",
       "<returnval xsi:type=\"NewerTicket\"><id>cst-2</id><more>1</more></returnval>",
       R"({"_typeName":"NewerTicket","id":"cst-2","more":1})", "ticket cst-2", "ticket cst-2"},
      {"a collector", collector, "CreatePropertyCollector",
       "<returnval type=\"PropertyCollector\">session[1]</returnval>",
       R"({"_typeName":"ManagedObjectReference","type":"PropertyCollector","value":"session[1]"})",
       "collector PropertyCollector:session[1]", "collector PropertyCollector:session[1]"},
      {"a collector without a value", collector, "CreatePropertyCollector",
       "<returnval type=\"PropertyCollector\"></returnval>",
       R"({"_typeName":"ManagedObjectReference","type":"PropertyCollector"})", "no result", "no result"},
      {"a number for a collector", collector, "CreatePropertyCollector", "<returnval xsi:type=\"xsd:int\">5</returnval>",
       R"({"_typeName":"int","_value":5})",
       "!xml: type int32 of CreatePropertyCollectorResponse.returnval does not fit types.ManagedObjectReference",
       "!json: discriminator type int does not match types.ManagedObjectReference"},
      {"a reference of another record's type, two levels down", retrieve, "RetrievePropertiesEx",
       "<returnval><objects><obj xsi:type=\"KeyValue\" type=\"VirtualMachine\">vm-1</obj></objects></returnval>",
       R"({"_typeName":"RetrieveResult","objects":[{"_typeName":"ObjectContent","obj":{"_typeName":"int","_value":5}}]})",
       "!xml: type types.KeyValue of RetrievePropertiesExResponse.returnval.objects.obj does not fit "
       "types.ManagedObjectReference",
       "!json: discriminator type int does not match types.ManagedObjectReference in field objects.obj"},
      {"a device of a type nobody knows keeps its place", retrieve, "RetrievePropertiesEx",
       "<returnval><objects>" + vm + "<propSet><name>config.hardware.device</name><val xsi:type="
       "\"ArrayOfVirtualDevice\">" + devices + "</val></propSet></objects></returnval>",
       R"({"_typeName":"RetrieveResult","objects":[{"_typeName":"ObjectContent","obj":{"_typeName":)"
       R"("ManagedObjectReference","type":"VirtualMachine","value":"vm-1"},"propSet":[{"_typeName":"DynamicProperty",)"
       R"("name":"config.hardware.device","val":{"_typeName":"ArrayOfVirtualDevice","_value":)" + json_devices + "}}]}]}",
       "objects of vm-1 VirtualDisk:2000/1000/0 VirtualDevice:2001/1000/1",
       "objects of vm-1 VirtualDisk:2000/1000/0 VirtualDevice:2001/1000/1"},
      {"a second type member", retrieve, "RetrievePropertiesEx", "",
       R"({"_typeName":"RetrieveResult","objects":[{"_typeName":"ObjectContent","_typeName":"ObjectContent"}]})", "",
       "!json: a second type member in one object in field objects"},
      // Values of any type whose type nobody here knows read alike, kept by their type names.
      {"property values of types nobody knows, alone and in a list", props, "RetrievePropertiesEx", unknown_props,
       json_unknown_props, "a=?NoSuchType b=[1 ?NoSuchOther]", "a=?NoSuchType b=[1 ?NoSuchOther]"},
      {"a result holding a value of a type nobody knows", options, "QueryOptions",
       "<returnval xsi:type=\"OptionValue\"><key>a</key><value xsi:type=\"NoSuchType\"><x/></value></returnval>"
       "<returnval xsi:type=\"OptionValue\"><key>b</key><value xsi:type=\"xsd:int\">1</value></returnval>",
       R"([{"_typeName":"OptionValue","key":"a","value":{"_typeName":"NoSuchType","x":{}}},)"
       R"({"_typeName":"OptionValue","key":"b","value":{"_typeName":"int","_value":1}}])",
       "a=?NoSuchType b=1", "a=?NoSuchType b=1"},
      // A value given twice for one that holds one: neither is taken for the other.
      {"a second returnval; a repeated member", collector, "CreatePropertyCollector",
       "<returnval type=\"PropertyCollector\">a</returnval><returnval type=\"PropertyCollector\">b</returnval>",
       R"({"_typeName":"ManagedObjectReference","type":"PropertyCollector","value":"a","value":"b"})",
       "!xml: element <returnval> given twice for CreatePropertyCollectorResponse.returnval, which holds one value",
       R"(!json: member "value" given twice for value, which holds one value)"},
      {"a repeated attribute; a repeated member", collector, "CreatePropertyCollector",
       "<returnval type=\"PropertyCollector\" type=\"Folder\">a</returnval>",
       R"({"_typeName":"ManagedObjectReference","type":"PropertyCollector","type":"Folder","value":"a"})",
       "!XML syntax error on line 4: attribute type given twice in element <returnval>",
       R"(!json: member "type" given twice for type, which holds one value)"},
      {"a second element for a field below", retrieve, "RetrievePropertiesEx",
       "<returnval><objects>" + vm + R"(<obj type="VirtualMachine">vm-2</obj></objects></returnval>)",
       R"({"_typeName":"RetrieveResult","objects":[{"_typeName":"ObjectContent","obj":{"_typeName":)"
       R"("ManagedObjectReference","type":"VirtualMachine","value":"vm-1"},"obj":{"_typeName":)"
       R"("ManagedObjectReference","type":"VirtualMachine","value":"vm-2"}}]})",
       "!xml: element <obj> given twice for RetrievePropertiesExResponse.returnval.objects.obj, which holds one value",
       R"(!json: member "obj" given twice for objects.obj, which holds one value)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An empty xml_result skips the XML half, as for the second type member, which has no XML
    // reply in the table. The JSON half runs for every case.
    if (!tc.xml_result.empty()) {
      s->OnMethod(tc.method, Reply{.body = Standin::Envelope("<" + tc.method + "Response xmlns=\"urn:oxla25\">" +
                                                             tc.xml_result + "</" + tc.method + "Response>")});
      EXPECT_EQ(tc.call(*xml, pc), tc.want_xml) << "XML";
    }
    s->OnJSON(tc.method, soap::testing::JSONReply{.body = tc.json_result});
    EXPECT_EQ(tc.call(*json, pc), tc.want_json) << "JSON";
  }
}

// A fault whose causes nest 500 elements deep (about 35 KB), and one nested about as deep as the
// decoders take, from the stand-in to a caller on a small thread, in either protocol: the call
// ends with the fault error, and nothing runs out of stack on the way (reading, copying, wording
// and freeing the fault).
TEST(Stubs, DeepFaultsReachCallersOnSmallThreads) {
  auto s = StartStandin();
  auto xml = ApiClientOf(*s);
  auto json = JSONClientOf(*s);
  const t::ManagedObjectReference vm{.Type = "VirtualMachine", .Value = "vm-1", .ServerGUID = ""};
  // Each cause adds two elements, faultCause and fault, below the outermost one: 249 causes give 2
  // * 249 + 1 = 499 nested elements and 2490 give 4981, before the small faultMessage inside the
  // innermost.
  for (int causes : {249, 2490}) {
    std::string detail = "<InvalidStateFault xmlns=\"urn:oxla25\" xsi:type=\"InvalidState\">";
    std::string json_detail = R"({"_typeName":"InvalidState")";
    for (int level = 0; level < causes; ++level) {
      // Opens one level and leaves it open in both forms. The JSON piece starts with a comma,
      // since a member stands before it at each level: the type name at first, faultMessage from
      // then on.
      detail += "<faultCause><localizedMessage>the cause</localizedMessage><fault xsi:type=\"InvalidState\">"
                "<faultMessage><key>k</key></faultMessage>";
      json_detail += R"(,"faultCause":{"_typeName":"LocalizedMethodFault","localizedMessage":"the cause","fault":)"
                     R"({"_typeName":"InvalidState","faultMessage":[{"_typeName":"LocalizableMessage","key":"k"}])";
    }
    for (int level = 0; level < causes; ++level) {
      detail += "</fault></faultCause>";
      // Two braces for each cause, one for the fault object and one for the faultCause around it;
      // the outermost object stays open for faultstring.
      json_detail += "}}";
    }
    detail += "</InvalidStateFault>";
    json_detail += R"(,"faultstring":"deep"})";
    const std::string envelope = Standin::FaultEnvelope("ServerFaultCode", "deep", detail);
    if (causes == 249) {
      ASSERT_GT(envelope.size(), 30000u);
    }
    s->OnMethod("Destroy_Task", Reply{.status = 500, .body = envelope});
    s->OnJSON("Destroy_Task", soap::testing::JSONReply{.status = 500, .body = json_detail});
    for (std::size_t stack_bytes : {std::size_t{64} << 10, std::size_t{256} << 10}) {
      for (auto* c : {xml.get(), json.get()}) {
        SCOPED_TRACE(fmt::format("{} causes, {} KiB, {}", causes, stack_bytes >> 10, c == xml.get() ? "XML" : "JSON"));
        // Differs from the texts the lambda is expected to leave, so a lambda that was not run
        // fails the comparison below.
        std::string got = "not run";
        bool invalid_state = false;
        ASSERT_TRUE(::platform::stack::RunOnThread(
            [&] {
              // The Result is created and destroyed inside the lambda, so freeing the nested fault
              // also happens on the small stack. Only a string and a bool are handed out by
              // reference, which needs RunOnThread to return after the lambda has ended.
              auto res = Destroy_Task(Bg(), *c, t::Destroy_Task{.This = vm});
              got = res ? "no error" : res.error().Message();
              invalid_state = !res && ::stratolink::fault::Is(res.error(), t::InvalidState{});
            },
            stack_bytes));
        // One text for both protocols, although the JSON reply has a faultstring and no fault code
        // of its own.
        EXPECT_EQ(got, "ServerFaultCode: deep");
        EXPECT_TRUE(invalid_state);
      }
    }
  }
}

// The round tripper's error comes back unchanged: the very error, not a wrapped one.
TEST(Stubs, ErrorsComeBackUnchanged) {
  class Failing final : public soap::RoundTripper {
   public:
    ::platform::errors::Status RoundTrip(const Context&, const soap::Body& req,
                                         soap::Body&) override {
      // Body carries an untyped pointer, so the cast is right only for the AcquireTicket stub used
      // here. The address is noted during the call because the slot is empty again once the call
      // is over.
      seen = static_cast<const t::AcquireTicketBody*>(req.value)->Req.get();
      return ::platform::errors::Fail(err);
    }
    ::platform::errors::Error err = ::platform::errors::New("transport down");
    const t::AcquireTicket* seen = nullptr;
  } failing;
  const t::AcquireTicket req{.This = {.Type = "VirtualMachine", .Value = "vm-1"},
                             .TicketType = "mks"};
  auto res = AcquireTicket(Bg(), failing, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), failing.err);
  EXPECT_EQ(failing.seen, &req);  // the caller's own element, not a copy
}

}  // namespace
}  // namespace stratolink::oxla25::methods
