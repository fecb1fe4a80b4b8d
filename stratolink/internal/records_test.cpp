// The internal records: their registration, wire forms and the virtual-disk query against the
// SOAP stand-in.

#include "stratolink/internal/records.h"

#include <gtest/gtest.h>

#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/json/encode.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"

namespace stratolink::internal {
namespace {

namespace rt = ::platform::rtype;
namespace types = oxla25::types;
namespace xml = oxla25::xml;
using oxla25::soap::testing::Bg;
using oxla25::soap::testing::Reply;
using oxla25::soap::testing::Standin;

// Looks up each name and compares the runtime type behind it. Name and C++ type can differ: a
// request type is found by its method's name, without the Request suffix, so
// QueryVirtualDiskInfo_Task leads to QueryVirtualDiskInfoTaskRequest.
TEST(Registration, EveryNameResolvesThroughTheTypesLookup) {
  // Nothing here names the registration: linking the library is enough.
  const std::pair<std::string_view, rt::Type> want[] = {
      {"OxlaHalvexCLICLIFault", rt::TypeOf<OxlaHalvexCLICLIFault>()},
      {"DynamicTypeMgrQueryMoInstances", rt::TypeOf<DynamicTypeMgrQueryMoInstancesRequest>()},
      {"DynamicTypeEnumTypeInfo", rt::TypeOf<DynamicTypeEnumTypeInfo>()},
      {"DynamicTypeMgrAllTypeInfo", rt::TypeOf<DynamicTypeMgrAllTypeInfo>()},
      {"DynamicTypeMgrAnnotation", rt::TypeOf<DynamicTypeMgrAnnotation>()},
      {"DynamicTypeMgrDataTypeInfo", rt::TypeOf<DynamicTypeMgrDataTypeInfo>()},
      {"DynamicTypeMgrFilterSpec", rt::TypeOf<DynamicTypeMgrFilterSpec>()},
      {"DynamicTypeMgrManagedTypeInfo", rt::TypeOf<DynamicTypeMgrManagedTypeInfo>()},
      {"DynamicTypeMgrMethodTypeInfo", rt::TypeOf<DynamicTypeMgrMethodTypeInfo>()},
      {"DynamicTypeMgrMoFilterSpec", rt::TypeOf<DynamicTypeMgrMoFilterSpec>()},
      {"DynamicTypeMgrMoInstance", rt::TypeOf<DynamicTypeMgrMoInstance>()},
      {"DynamicTypeMgrParamTypeInfo", rt::TypeOf<DynamicTypeMgrParamTypeInfo>()},
      {"DynamicTypeMgrQueryTypeInfo", rt::TypeOf<DynamicTypeMgrQueryTypeInfoRequest>()},
      {"DynamicTypeMgrPropertyTypeInfo", rt::TypeOf<DynamicTypeMgrPropertyTypeInfo>()},
      {"DynamicTypeMgrTypeFilterSpec", rt::TypeOf<DynamicTypeMgrTypeFilterSpec>()},
      {"ReflectManagedMethodExecuterSoapArgument", rt::TypeOf<ReflectManagedMethodExecuterSoapArgument>()},
      {"ReflectManagedMethodExecuterSoapFault", rt::TypeOf<ReflectManagedMethodExecuterSoapFault>()},
      {"RetrieveDynamicTypeManager", rt::TypeOf<RetrieveDynamicTypeManagerRequest>()},
      {"RetrieveManagedMethodExecuter", rt::TypeOf<RetrieveManagedMethodExecuterRequest>()},
      {"ExecuteSoap", rt::TypeOf<ExecuteSoapRequest>()},
      {"ArrayOfVirtualDiskInfo", rt::TypeOf<ArrayOfVirtualDiskInfo>()},
      {"VirtualDiskInfo", rt::TypeOf<VirtualDiskInfo>()},
      {"QueryVirtualDiskInfo_Task", rt::TypeOf<QueryVirtualDiskInfoTaskRequest>()},
  };
  auto lookup = types::TypeFunc();
  for (const auto& [name, type] : want) {
    auto [found, ok] = lookup(name);
    // A missing name ends the test here, before a type that was not found is compared.
    ASSERT_TRUE(ok) << name;
    EXPECT_EQ(found, type) << name;
  }
  // Counts the rows of the table, not the registry, so a row added or dropped above must change
  // this number.
  EXPECT_EQ(std::size(want), 23u);
  // What is not registered is not found, and the data types are still there.
  for (std::string_view absent : {"QueryVirtualDiskInfo_TaskResponse", "QueryVirtualDiskInfoTaskBody",
                                  "BaseDynamicTypeMgrFilterSpec", "DynamicTypeMgrQueryMoInstancesRequest"})
    EXPECT_FALSE(lookup(absent).second) << absent;
  EXPECT_TRUE(lookup("VirtualMachineConfigSpec").second);
  // The printed form carries only the innermost name space, internal, before the type's name.
  EXPECT_EQ(rt::TypeOf<OxlaHalvexCLICLIFault>().String(), "internal.OxlaHalvexCLICLIFault");
}

// The struct is flat, but on the wire its Name sits one level deeper, in a name element inside
// unit. The first case has no Parent and writes no parent element; the second writes one after
// diskType.
TEST(WireForms, VirtualDiskInfoWritesItsNameInsideUnit) {
  struct Case {
    VirtualDiskInfo info;
    std::string want;
  } cases[] = {
      {{.Name = "[ds1] vm/disk.vmdk", .DiskType = "thin"},
       "<VirtualDiskInfo><unit><name>[ds1] vm/disk.vmdk</name></unit><diskType>thin</diskType></VirtualDiskInfo>"},
      {{.Name = "[ds1] vm/disk-000001.vmdk", .DiskType = "delta", .Parent = "[ds1] vm/disk.vmdk"},
       "<VirtualDiskInfo><unit><name>[ds1] vm/disk-000001.vmdk</name></unit><diskType>delta</diskType>"
       "<parent>[ds1] vm/disk.vmdk</parent></VirtualDiskInfo>"},
  };
  for (const auto& tc : cases) {
    auto text = xml::Marshal(tc.info);
    ASSERT_TRUE(text) << text.error().Message();
    // Compares the whole text, so the order of the elements and the absence of an empty one count
    // as much as the values.
    EXPECT_EQ(*text, tc.want);
    VirtualDiskInfo back;
    xml::Decoder dec(*text);
    // Reading back shows that the decoder finds Name inside unit again, and that a missing parent
    // element leaves Parent empty.
    ASSERT_TRUE(dec.Decode(&back));
    EXPECT_EQ(back.Name, tc.info.Name);
    EXPECT_EQ(back.Parent, tc.info.Parent);
  }
  // A list of them, as a task's result carries it.
  ArrayOfVirtualDiskInfo list{.VirtualDiskInfo = {cases[0].info, cases[1].info}};
  auto text = xml::Marshal(list);
  ASSERT_TRUE(text);
  ArrayOfVirtualDiskInfo back;
  xml::Decoder dec(*text);
  ASSERT_TRUE(dec.Decode(&back));
  // Asserted, not just expected, because the next line indexes element 1.
  ASSERT_EQ(back.VirtualDiskInfo.size(), 2u);
  EXPECT_EQ(back.VirtualDiskInfo[1].DiskType, "delta");
}

// FilterSpec can hold a derived spec, so the concrete type has to travel in a type attribute for
// the reader to rebuild it. The test writes a DynamicTypeMgrMoFilterSpec, checks that attribute,
// then reads the text back and asks for the same concrete type.
TEST(WireForms, AFilterSpecOfTheFamilyTravelsWithItsType) {
  DynamicTypeMgrQueryMoInstancesRequest req{.This = {.Type = "InternalDynamicTypeManager", .Value = "ha-dynamic-type-manager"},
                                            .FilterSpec = DynamicTypeMgrMoFilterSpec{.Id = "vm-1", .TypeSubstr = "Virtual"}};
  auto text = xml::Marshal(req);
  ASSERT_TRUE(text) << text.error().Message();
  // The search begins at the colon, so the prefix of the type attribute does not matter. It runs
  // on to the closing tag, which shows that the two fields are all the element holds.
  EXPECT_NE(text->find(":type=\"DynamicTypeMgrMoFilterSpec\"><id>vm-1</id><typeSubstr>Virtual</typeSubstr></filterSpec>"),
            std::string::npos)
      << *text;
  DynamicTypeMgrQueryMoInstancesRequest back;
  xml::Decoder dec(*text);
  // Adapts the lookup's pair to the optional that the decoder's hook returns: an unknown name
  // becomes nullopt. Without the hook set here, the decoder would not be given this lookup for the
  // name in the type attribute.
  dec.TypeFunc = [lookup = types::TypeFunc()](std::string_view name) -> std::optional<rt::Type> {
    auto [t, ok] = lookup(name);
    if (!ok) return std::nullopt;
    return t;
  };
  ASSERT_TRUE(dec.Decode(&back));
  EXPECT_EQ(back.This, req.This);
  ASSERT_FALSE(back.FilterSpec.IsNil());
  const auto* spec = back.FilterSpec.As<DynamicTypeMgrMoFilterSpec>();
  // A held value of another type is expected to give null, so the pointer is checked before it is
  // used, and the message names the type that was held instead.
  ASSERT_NE(spec, nullptr) << back.FilterSpec.type().Name();
  EXPECT_EQ(spec->Id, "vm-1");
  EXPECT_EQ(spec->TypeSubstr, "Virtual");
  // Every member of the family answers with its filter-spec part.
  EXPECT_EQ(&spec->GetDynamicTypeMgrFilterSpec(), &spec->DynamicTypeMgrFilterSpec);
  DynamicTypeMgrFilterSpec plain;
  EXPECT_EQ(&plain.GetDynamicTypeMgrFilterSpec(), &plain);
  // An empty filter is left out.
  auto bare = xml::Marshal(DynamicTypeMgrQueryTypeInfoRequest{.This = req.This});
  ASSERT_TRUE(bare);
  // Searches for the bare word, so an empty filterSpec element would fail this too.
  EXPECT_EQ(bare->find("filterSpec"), std::string::npos) << *bare;
}

// JSON keys are spelled as the C++ members are, with a capital first letter, whereas the XML form
// of the same request writes name and includeParents.
TEST(WireForms, JsonTakesTheMemberNames) {
  auto text = oxla25::json::Marshal(QueryVirtualDiskInfoTaskRequest{
      .This = {.Type = "VirtualDiskManager", .Value = "ha-vdiskmanager"}, .Name = "[ds1] a.vmdk", .IncludeParents = true});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("\"This\":"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"Name\":\"[ds1] a.vmdk\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"IncludeParents\":true"), std::string::npos) << *text;
}

// Value keeps character data only and drops the tags, so white space between elements is a text of
// its own: in the first case the blank between the b and c elements gives the middle " ".
TEST(SoapArgument, ValueGivesTheTextsOfTheMarkup) {
  struct Case {
    std::string val;
    std::vector<std::string> want;
  } cases[] = {
      {"<a><b>x</b> <c>y</c></a>", {"x", " ", "y"}},
      {"plain text", {"plain text"}},
      {"", {}},
      {"<a>x</a><b>y", {"x", "y"}},              // the text before the fault
      {"<a>x</b>never", {"x"}},                  // a mismatched end tag
      {"<a>&amp;&#x41;</a>", {"&A"}},
      {"<a>\n  <b/>\n</a>", {"\n  ", "\n"}},
  };
  // Two cases show where one text ends. The references &amp; and &#x41; stand in one run and give
  // the single text "&A", while the empty element b splits the white space around it into "\n  "
  // and "\n".
  for (const auto& tc : cases) {
    ReflectManagedMethodExecuterSoapArgument arg{.Name = "spec", .Val = tc.val};
    EXPECT_EQ(arg.Value(), tc.want) << tc.val;
  }
}

class DiskInfoQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = oxla25::soap::testing::StartStandin();
    c_ = oxla25::soap::testing::ClientOf(*s_);
    // This is the published name space, yet the request is expected in urn:internaloxla25, so the
    // method element's name space does not come from this setting.
    c_->Namespace = "urn:oxla25";
    c_->Version = "8.0.3.0";
  }
  // Builds one response element without an envelope, so that a test can join two of them into a
  // single body. The name space is a parameter because it is what tells the two kinds of response
  // apart.
  static std::string Response(std::string_view ns, std::string_view task) {
    return fmt::format("<QueryVirtualDiskInfo_TaskResponse xmlns=\"{}\"><returnval type=\"Task\">{}</returnval>"
                       "</QueryVirtualDiskInfo_TaskResponse>",
                       ns, task);
  }
  // Leaves Datacenter unset and IncludeParents false; the request text expected further down
  // relies on both.
  QueryVirtualDiskInfoTaskRequest Request() const {
    return {.This = {.Type = "VirtualDiskManager", .Value = "virtualDiskManager"}, .Name = "[ds1] vm/disk.vmdk"};
  }
  // Declared before c_, so the fixture lets go of its client first and the server after it.
  std::unique_ptr<Standin> s_;
  std::shared_ptr<oxla25::soap::Client> c_;
};

// The task numbers differ so that the result shows which element was read. With both present,
// task-10 wins although task-9 stands before it, and task-11 wins when it comes first, so position
// in the body does not decide.
TEST_F(DiskInfoQuery, TheResponseOfEitherNameSpace) {
  struct Case {
    std::string name, body, want_task;
    // Rows that leave this out expect a response; the last two set it to false.
    bool present = true;
  } cases[] = {
      {"internal name space", Response("urn:internaloxla25", "task-7"), "task-7"},
      {"published name space", Response("urn:oxla25", "task-8"), "task-8"},
      {"both: the published one", Response("urn:internaloxla25", "task-9") + Response("urn:oxla25", "task-10"), "task-10"},
      {"both, the published one first", Response("urn:oxla25", "task-11") + Response("urn:internaloxla25", "task-12"),
       "task-11"},
      {"another name space", Response("urn:other", "task-13"), "", false},
      {"neither", "", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row relies on its reply taking the place of the one before.
    s_->OnMethod("QueryVirtualDiskInfo_Task", Reply{.body = Standin::Envelope(tc.body)});
    auto res = QueryVirtualDiskInfoTask(Bg(), *c_, Request());
    ASSERT_TRUE(res) << res.error().Message();
    // Success and presence are separate questions: res says that the round trip went well, *res
    // whether a known response element was in the reply. An element in urn:other is passed over
    // without an error.
    ASSERT_EQ(bool(*res), tc.present);
    if (tc.present) {
      EXPECT_EQ((*res)->Returnval, (types::ManagedObjectReference{.Type = "Task", .Value = tc.want_task}));
    }
  }
  // The request: the method element in the internal name space, the datacenter only when given.
  const std::string sent = s_->Requests().back().body;
  // includeParents is written even when false, while an unset datacenter leaves nothing between
  // name and includeParents.
  EXPECT_NE(sent.find("<Body><QueryVirtualDiskInfo_Task xmlns=\"urn:internaloxla25\"><_this type=\"VirtualDiskManager\">"
                      "virtualDiskManager</_this><name>[ds1] vm/disk.vmdk</name><includeParents>false</includeParents>"
                      "</QueryVirtualDiskInfo_Task></Body>"),
            std::string::npos)
      << sent;
  auto req = Request();
  req.Datacenter.emplace(types::ManagedObjectReference{.Type = "Datacenter", .Value = "datacenter-3"});
  req.IncludeParents = true;
  // The reply is still the last row's empty body, so this call succeeds without a response; only
  // the request it sends matters here.
  ASSERT_TRUE(QueryVirtualDiskInfoTask(Bg(), *c_, req));
  EXPECT_NE(s_->Requests().back().body.find("<datacenter type=\"Datacenter\">datacenter-3</datacenter><includeParents>true"),
            std::string::npos);
}

// Covers two kinds of failure, a SOAP fault sent with status 500 and a 502 whose body is no
// envelope, and checks that each can still be classified by the caller.
TEST_F(DiskInfoQuery, ErrorsComeBackUnchanged) {
  s_->OnMethod("QueryVirtualDiskInfo_Task",
               Reply{.status = 500, .body = Standin::FaultEnvelope("ServerFaultCode", "File [ds1] vm/disk.vmdk was not found",
                                                                   "<FileNotFoundFault xmlns=\"urn:oxla25\" xsi:type=\"FileNotFound\">"
                                                                   "<file>[ds1] vm/disk.vmdk</file></FileNotFoundFault>")});
  auto res = QueryVirtualDiskInfoTask(Bg(), *c_, Request());
  ASSERT_FALSE(res);
  // The message is the fault's code and its string, joined by a colon; the typed detail is checked
  // apart from it.
  EXPECT_EQ(res.error().Message(), "ServerFaultCode: File [ds1] vm/disk.vmdk was not found");
  EXPECT_TRUE(fault::IsFileNotFound(res.error()));
  s_->OnMethod("QueryVirtualDiskInfo_Task", Reply{.status = 502, .body = "down"});
  auto down = QueryVirtualDiskInfoTask(Bg(), *c_, Request());
  ASSERT_FALSE(down);
  // A 502 is expected to count as temporary, even with a body that is not XML.
  EXPECT_TRUE(oxla25::soap::Temporary(down.error()));
}

}  // namespace
}  // namespace stratolink::internal
