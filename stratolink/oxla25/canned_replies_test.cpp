// Replies as a server writes them, through the API client, the real SOAP client and the
// endpoint's stand-in: the service content with every manager, replies that leave optional parts
// out, a task reference, and a fault whose causes nest three deep.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtype/value.h"
#include "stratolink/fault/fault.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/DynamicData.gen.h"
#include "stratolink/oxla25/types/records/FileNotFound.gen.h"
#include "stratolink/oxla25/types/records/InvalidPowerState.gen.h"
#include "stratolink/oxla25/types/records/InvalidPowerStateFault.gen.h"
#include "stratolink/oxla25/types/records/InvalidState.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/MethodFault.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"
#include "stratolink/oxla25/types/records/OxlaFault.gen.h"
#include "stratolink/oxla25/types/records/PowerOnVM_Task.gen.h"
#include "stratolink/oxla25/types/records/PowerOnVM_TaskBody.gen.h"
#include "stratolink/oxla25/types/records/ReconfigVM_Task.gen.h"
#include "stratolink/oxla25/types/records/ReconfigVM_TaskBody.gen.h"
#include "stratolink/oxla25/types/records/ReconfigVM_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExBody.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContent.gen.h"
#include "stratolink/oxla25/types/records/RetrieveServiceContentResponse.gen.h"
#include "stratolink/oxla25/types/records/ServiceContent.gen.h"
#include "stratolink/oxla25/types/records/Tag.gen.h"
#include "stratolink/oxla25/types/records/TaskInProgress.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesEx.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesExBody.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesExResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::oxla25 {
namespace {

namespace rt = ::platform::rtype;
using soap::testing::Bg;
using soap::testing::Reply;
using soap::testing::Standin;
using soap::testing::StartStandin;

// Starts with a space so that it can follow another attribute directly. A reply needs it when its
// elements name their type with xsi:type.
constexpr const char* kXSI = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// The managers of the service content in their order, by element name and managed-object type.
struct Manager {
  const char* element;
  // Not always derivable from the element: cryptoManager is a CryptoManagerKmip. The replies also
  // use it as the reference's value.
  const char* type;
};
// The order counts twice: FullContent writes the rows as they stand, and the first test pairs them
// one by one with the reference members of the record. A row out of place fails there.
const Manager kManagers[] = {
    {"rootFolder", "Folder"},
    {"propertyCollector", "PropertyCollector"},
    {"viewManager", "ViewManager"},
    {"setting", "OptionManager"},
    {"userDirectory", "UserDirectory"},
    {"sessionManager", "SessionManager"},
    {"authorizationManager", "AuthorizationManager"},
    {"serviceManager", "ServiceManager"},
    {"perfManager", "PerformanceManager"},
    {"scheduledTaskManager", "ScheduledTaskManager"},
    {"alarmManager", "AlarmManager"},
    {"eventManager", "EventManager"},
    {"taskManager", "TaskManager"},
    {"extensionManager", "ExtensionManager"},
    {"customizationSpecManager", "CustomizationSpecManager"},
    {"guestCustomizationManager", "GuestCustomizationManager"},
    {"customFieldsManager", "CustomFieldsManager"},
    {"accountManager", "HostLocalAccountManager"},
    {"diagnosticManager", "DiagnosticManager"},
    {"licenseManager", "LicenseManager"},
    {"searchIndex", "SearchIndex"},
    {"fileManager", "FileManager"},
    {"datastoreNamespaceManager", "DatastoreNamespaceManager"},
    {"virtualDiskManager", "VirtualDiskManager"},
    {"virtualizationManager", "VirtualizationManager"},
    {"snmpSystem", "HostSnmpSystem"},
    {"vmProvisioningChecker", "VirtualMachineProvisioningChecker"},
    {"vmCompatibilityChecker", "VirtualMachineCompatibilityChecker"},
    {"ovfManager", "OvfManager"},
    {"ipPoolManager", "IpPoolManager"},
    {"dvSwitchManager", "DistributedVirtualSwitchManager"},
    {"hostProfileManager", "HostProfileManager"},
    {"clusterProfileManager", "ClusterProfileManager"},
    {"complianceManager", "ProfileComplianceManager"},
    {"localizationManager", "LocalizationManager"},
    {"storageResourceManager", "StorageResourceManager"},
    {"guestOperationsManager", "GuestOperationsManager"},
    {"overheadMemoryManager", "OverheadMemoryManager"},
    {"certificateManager", "CertificateManager"},
    {"ioFilterManager", "IoFilterManager"},
    {"kavrexaObjectManager", "KavrexaObjectManager"},
    {"hostSpecManager", "HostSpecificationManager"},
    {"cryptoManager", "CryptoManagerKmip"},
    {"healthUpdateManager", "HealthUpdateManager"},
    {"failoverClusterConfigurator", "FailoverClusterConfigurator"},
    {"failoverClusterManager", "FailoverClusterManager"},
    {"tenantManager", "TenantTenantManager"},
    {"siteInfoManager", "SiteInfoManager"},
    {"storageQueryManager", "StorageQueryManager"},
    {"directPathProfileManager", "DirectPathProfileManager"},
};

// Every manager, and the about record in its place (after the property collector and the view
// manager), as a management server sends them.
std::string FullContent() {
  std::string body = "<RetrieveServiceContentResponse xmlns=\"urn:oxla25\"><returnval>";
  for (const Manager& m : kManagers) {
    // Wrapped in a std::string because m.element is a pointer, and comparing it with a literal
    // would compare addresses. The about record goes out just before this row's own element.
    if (std::string(m.element) == "setting")
      body +=
          "<about><name>Corvan Server</name><fullName>Corvan Server 9.0.0 build-24755230</fullName>"
          "<vendor>Corvan</vendor><version>9.0.0</version><patchLevel>1</patchLevel><build>24755230</build>"
          "<localeVersion>INTL</localeVersion><localeBuild>000</localeBuild><osType>linux-x64</osType>"
          "<productLineId>vpx</productLineId><apiType>Tarnhold</apiType><apiVersion>9.0.0.0</apiVersion>"
          "<instanceUuid>7f1d0c43-3b8e-4e55-8a8f-0d4c5f1f2a10</instanceUuid>"
          "<licenseProductName>Corvan Server</licenseProductName><licenseProductVersion>9.0</licenseProductVersion>"
          "</about>";
    // The first row becomes <rootFolder type="Folder">Folder</rootFolder>, with the type again as
    // the value, so a reference that lands in the wrong member is recognised by its content.
    body += std::string("<") + m.element + " type=\"" + m.type + "\">" + m.type + "</" + m.element + ">";
  }
  return Standin::Envelope(body + "</returnval></RetrieveServiceContentResponse>");
}

std::shared_ptr<Client> Connected(Standin& s) {
  // Registered before the client is made, because the service content is asked for while the
  // client is being set up.
  s.OnMethod("RetrieveServiceContent", Reply{.body = FullContent()});
  auto u = ::platform::gourl::Parse(s.URL());
  EXPECT_TRUE(u);
  auto c = Client::New(Bg(), soap::Client::New(*u, false));
  // An EXPECT, since ASSERT works only in functions returning void. A failure gives null instead,
  // and each test asserts on the pointer before using it.
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// The third member stays empty, as the references in these replies carry only a type and a value.
types::ManagedObjectReference Ref(std::string type, std::string value) { return {std::move(type), std::move(value), ""}; }

TEST(CannedReplies, TheServiceContentWithEveryField) {
  auto s = StartStandin();
  auto c = Connected(*s);
  ASSERT_TRUE(c);
  const types::ServiceContent& content = c->ServiceContent;
  // Field by field through the record's type: every one of its 51 members arrived, each
  // reference naming its own manager.
  const rt::Type t = rt::TypeOf<types::ServiceContent>();
  ASSERT_EQ(t.NumField(), 52u);  // the embedded DynamicData, then the 51 members
  std::size_t managers = 0;
  // Starts at 1 to pass over the embedded base record, which has no element of its own in the
  // table.
  for (std::size_t i = 1; i < t.NumField(); ++i) {
    rt::Field f = t.FieldAt(i);
    SCOPED_TRACE(std::string(f.name));
    // The member is reached by its offset from the start of the record, so the loop needs no list
    // of names and a member added to the record is checked too.
    const void* at = reinterpret_cast<const char*>(&content) + f.offset;
    if (f.name == "About") continue;
    // A reference member is either plain or optional. An optional one that did not arrive gives
    // null, and so does a member of some other type; both stop at the assertion below.
    const types::ManagedObjectReference* ref = nullptr;
    if (f.type() == rt::TypeOf<types::ManagedObjectReference>())
      ref = static_cast<const types::ManagedObjectReference*>(at);
    else if (f.type() == rt::TypeOf<rt::Opt<types::ManagedObjectReference>>())
      ref = static_cast<const rt::Opt<types::ManagedObjectReference>*>(at)->get();
    ASSERT_NE(ref, nullptr) << "absent";
    // Guards the index into the table should the record have more references than there are rows.
    ASSERT_LT(managers, std::size(kManagers));
    // Optional members report the pointer kind and carry the suffix: an optional fileManager is
    // tagged "fileManager,omitempty", a plain member with its bare element name.
    EXPECT_EQ(f.Tag("xml"), std::string(kManagers[managers].element) + (f.type().kind() == rt::Kind::kPointer ? ",omitempty" : ""));
    EXPECT_EQ(*ref, Ref(kManagers[managers].type, kManagers[managers].type));
    ++managers;
  }
  // The 51 members less About. Without this count the loop would also pass if it had compared
  // fewer.
  EXPECT_EQ(managers, 50u);
  EXPECT_EQ(content.About.PatchLevel, "1");
  EXPECT_EQ(content.About.LicenseProductVersion, "9.0");
  EXPECT_EQ(content.About.InstanceUuid, "7f1d0c43-3b8e-4e55-8a8f-0d4c5f1f2a10");
  EXPECT_TRUE(c->IsBrixa());
}

TEST(CannedReplies, PropertiesWithoutAContinuationToken) {
  auto s = StartStandin();
  auto c = Connected(*s);
  ASSERT_TRUE(c);
  // Added after the connection is made; the reply for the service content stays registered beside
  // it. The xsi:type on val decides which C++ type the property's value gets.
  s->OnMethod("RetrievePropertiesEx",
              Reply{.body = Standin::Envelope(
                        std::string("<RetrievePropertiesExResponse xmlns=\"urn:oxla25\"") + kXSI +
                        "><returnval><objects><obj type=\"VirtualMachine\">vm-42</obj><propSet><name>name</name>"
                        "<val xsi:type=\"xsd:string\">web-01</val></propSet></objects></returnval>"
                        "</RetrievePropertiesExResponse>")});
  types::RetrievePropertiesExBody req, res;
  req.Req.emplace(types::RetrievePropertiesEx{.This = c->ServiceContent.PropertyCollector});
  // The body refers to res, so the decoded reply is read from res after the round trip and res has
  // to outlive it.
  soap::Body out = soap::Body::Of(res);
  ASSERT_TRUE(c->RoundTrip(Bg(), soap::Body::Of(req), out));
  // Both the response and its returnval are optional, and each is checked before it is read
  // through.
  ASSERT_TRUE(res.Res && res.Res->Returnval);
  const types::RetrieveResult& result = *res.Res->Returnval;
  // The token is a plain string, so one the server left out reads as empty.
  EXPECT_EQ(result.Token, "");
  // Sizes are asserted, not just expected, because the lines after them index into the lists.
  ASSERT_EQ(result.Objects.size(), 1u);
  EXPECT_EQ(result.Objects[0].Obj, Ref("VirtualMachine", "vm-42"));
  ASSERT_EQ(result.Objects[0].PropSet.size(), 1u);
  // As gives null when the value holds another type, so it is tested before the next line reads
  // it.
  ASSERT_NE(result.Objects[0].PropSet[0].Val.As<std::string>(), nullptr);
  EXPECT_EQ(*result.Objects[0].PropSet[0].Val.As<std::string>(), "web-01");
}

TEST(CannedReplies, AWaitThatEndedWithoutUpdates) {
  auto s = StartStandin();
  auto c = Connected(*s);
  ASSERT_TRUE(c);
  // The response element is there but has no returnval, which is how a wait without news is
  // answered.
  s->OnMethod("WaitForUpdatesEx",
              Reply{.body = Standin::Envelope("<WaitForUpdatesExResponse xmlns=\"urn:oxla25\"></WaitForUpdatesExResponse>")});
  types::WaitForUpdatesExBody req, res;
  req.Req.emplace(types::WaitForUpdatesEx{.This = c->ServiceContent.PropertyCollector, .Version = "3"});
  soap::Body out = soap::Body::Of(res);
  ASSERT_TRUE(c->RoundTrip(Bg(), soap::Body::Of(req), out));
  ASSERT_TRUE(res.Res);
  // This has to stay apart from a failure: the call succeeded, the response is present, and only
  // the update set is missing.
  EXPECT_FALSE(res.Res->Returnval);
  EXPECT_FALSE(res.Fault_);
}

TEST(CannedReplies, AReconfigurationAnsweredByItsTask) {
  auto s = StartStandin();
  auto c = Connected(*s);
  ASSERT_TRUE(c);
  s->OnMethod("ReconfigVM_Task", Reply{.body = Standin::Envelope("<ReconfigVM_TaskResponse xmlns=\"urn:oxla25\">"
                                                                 "<returnval type=\"Task\">task-1207</returnval>"
                                                                 "</ReconfigVM_TaskResponse>")});
  types::ReconfigVM_TaskBody req, res;
  types::ReconfigVM_Task call;
  call.This = Ref("VirtualMachine", "vm-42");
  // The one setting given to the spec, so that the request can be searched for it below.
  call.Spec.MemoryMB = 4096;
  req.Req.emplace(call);
  soap::Body out = soap::Body::Of(res);
  ASSERT_TRUE(c->RoundTrip(Bg(), soap::Body::Of(req), out));
  ASSERT_TRUE(res.Res);
  EXPECT_EQ(res.Res->Returnval, Ref("Task", "task-1207"));
  // The last request is the reconfiguration; the one for the service content went out before it
  // while connecting.
  const std::string sent = s->Requests().back().body;
  // One unbroken piece of text, so it pins the namespace, the machine as first child with its type
  // attribute, and the spec directly after it.
  EXPECT_NE(sent.find("<ReconfigVM_Task xmlns=\"urn:oxla25\"><_this type=\"VirtualMachine\">vm-42</_this><spec>"),
            std::string::npos)
      << sent;
  // Searched for on its own, so the test does not depend on where in the spec the element stands.
  EXPECT_NE(sent.find("<memoryMB>4096</memoryMB>"), std::string::npos) << sent;
}

TEST(CannedReplies, AFaultWithThreeLevelsOfCauses) {
  auto s = StartStandin();
  auto c = Connected(*s);
  ASSERT_TRUE(c);
  // From the outside in: InvalidPowerState, caused by TaskInProgress, caused by InvalidState,
  // caused by FileNotFound. Each faultCause stands before the fault's own elements, as the members
  // of the base record come first; the task therefore follows the whole inner chain.
  const std::string detail =
      std::string("<InvalidPowerStateFault xmlns=\"urn:oxla25\"") + kXSI +
      " xsi:type=\"InvalidPowerState\"><faultCause><fault xsi:type=\"TaskInProgress\">"
      "<faultCause><fault xsi:type=\"InvalidState\"><faultCause><fault xsi:type=\"FileNotFound\">"
      "<file>[ds1] vm-42/vm-42.vmx</file></fault><localizedMessage>no file</localizedMessage></faultCause>"
      "</fault><localizedMessage>invalid state</localizedMessage></faultCause>"
      "<task type=\"Task\">task-1206</task></fault><localizedMessage>busy</localizedMessage></faultCause>"
      "<requestedState>poweredOn</requestedState><existingState>poweredOff</existingState>"
      "</InvalidPowerStateFault>";
  // The fault comes with status 500, and the client still has to read the body and report the
  // fault in it rather than the bare status.
  s->OnMethod("PowerOnVM_Task",
              Reply{.status = 500,
                    .body = Standin::FaultEnvelope("ServerFaultCode", "The attempted operation cannot be performed in the "
                                                                      "current state (Powered off).",
                                                   detail)});
  types::PowerOnVM_TaskBody req, res;
  req.Req.emplace(types::PowerOnVM_Task{.This = Ref("VirtualMachine", "vm-42")});
  soap::Body out = soap::Body::Of(res);
  auto st = c->RoundTrip(Bg(), soap::Body::Of(req), out);
  // The round trip fails and yet fills res: the error and the decoded fault are both checked
  // below.
  ASSERT_FALSE(st);
  // The fault code and the fault string joined by a colon; nothing from the detail enters the
  // message.
  EXPECT_EQ(st.error().Message(),
            "ServerFaultCode: The attempted operation cannot be performed in the current state (Powered off).");
  // The fault, its family and each of its causes, at any depth; nothing else.
  using ::stratolink::fault::Is;
  EXPECT_TRUE(Is(st.error(), types::InvalidPowerState{}));
  // True for two reasons: InvalidPowerState embeds InvalidState, and the second cause is itself
  // one. It therefore does not prove the search through the causes, which the next two lines do.
  EXPECT_TRUE(Is(st.error(), types::InvalidState{}));
  EXPECT_TRUE(Is(st.error(), types::TaskInProgress{}));
  EXPECT_TRUE(Is(st.error(), types::FileNotFound{}));
  EXPECT_FALSE(Is(st.error(), types::NotFound{}));
  // Answers no although Is has just found a FileNotFound three causes down: the outermost fault
  // here is an InvalidPowerState.
  EXPECT_FALSE(::stratolink::fault::IsFileNotFound(st.error()));
  ASSERT_TRUE(res.Fault_);
  // The detail holds the fault itself (an any value receives the value, not a reference).
  const auto* ips = res.Fault_->Detail.Fault.As<types::InvalidPowerState>();
  ASSERT_NE(ips, nullptr);
  EXPECT_EQ(ips->RequestedState.value, "poweredOn");
  EXPECT_EQ(ips->ExistingState.value, "poweredOff");
  // Base records are nested members, so the cause that belongs to MethodFault is reached through
  // each level in between.
  const auto& cause = ips->InvalidState.OxlaFault.MethodFault.FaultCause;
  ASSERT_TRUE(cause);
  const auto* busy = cause->Fault.As<types::TaskInProgress>();
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->Task, Ref("Task", "task-1206"));
  // Each cause has its own message. "busy" belongs to the outermost one; "invalid state" and "no
  // file" sit further down.
  EXPECT_EQ(cause->LocalizedMessage, "busy");
}

}  // namespace
}  // namespace stratolink::oxla25
