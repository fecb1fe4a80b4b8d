// Stubs in the JSON protocol: the request bodies as sent (pinned by reviewed goldens in jq's
// sorted form, read back by jq), the paths they go to, the results they return.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/testing/testing.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/methods/unreleased.gen.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/CreateFolder.gen.h"
#include "stratolink/oxla25/types/records/CreateFolderResponse.gen.h"
#include "stratolink/oxla25/types/records/PlaceVmsXCluster.gen.h"
#include "stratolink/oxla25/types/records/PlaceVmsXClusterResponse.gen.h"
#include "stratolink/oxla25/types/records/SetCustomValue.gen.h"
#include "stratolink/oxla25/types/records/SetCustomValueResponse.gen.h"

namespace stratolink::oxla25::methods {
namespace {

namespace t = ::stratolink::oxla25::types;
using soap::testing::Bg;
using soap::testing::JSONReply;
using soap::testing::Standin;
using soap::testing::StartStandin;

t::ManagedObjectReference Ref(std::string type, std::string value) {
  return t::ManagedObjectReference{.Type = std::move(type), .Value = std::move(value)};
}

std::shared_ptr<soap::Client> JSONClientOf(const Standin& s) {
  auto c = soap::testing::ClientOf(s);
  c->Namespace = "urn:oxla25";
  c->Version = "8.0.3.0";
  c->UseJSON(true);
  return c;
}

// Gives an empty string for a path that cannot be opened, so a missing golden shows up as a text
// difference in ExpectGolden rather than as an error of its own.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// jq's sorted, indented form of a request body: what the goldens hold.
std::string Jq(const std::string& body, const std::string& dir) {
  const std::string path = dir + "/body.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before jq opens it. Calls with the same directory share the path, hence the truncation.
  std::ofstream(path, std::ios::trunc) << body;
  // Sorting with -S makes the order of object members irrelevant to the goldens, while the order
  // of array elements still counts.
  auto run = ::platform::testing::RunShell("jq -S . " + path);
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

// The body in jq's form against the reviewed golden of that name.
void ExpectGolden(const std::string& body, const std::string& name, const std::string& dir) {
  const std::string got = Jq(body, dir);
  const std::string path = std::string(OZV_TEST_SRCDIR) + "/testdata/json/" + name + ".json";
  // Any value of the variable counts, even an empty one, since only its presence is tested. The
  // write comes before the comparison, so an updating run compares the text with what it has just
  // written.
  if (std::getenv("OZV_UPDATE_GOLDEN")) std::ofstream(path) << got;
  EXPECT_EQ(got, Read(path)) << name << ": rerun with OZV_UPDATE_GOLDEN=1 after reviewing the change";
}

// Whether any object in j, at any depth, has the key.
bool HasKeyAnywhere(const nlohmann::json& j, const std::string& key) {
  // Looks at the object's own keys before going down into its values. For {"a":[{"_this":1}]} and
  // the key _this, the outer object lacks the key, the array under a is searched next, and its one
  // object has it. Strings, numbers and null end at the false below.
  if (j.is_object()) {
    if (j.contains(key)) return true;
    for (const auto& [k, v] : j.items())
      if (HasKeyAnywhere(v, key)) return true;
  }
  if (j.is_array())
    for (const auto& v : j)
      if (HasKeyAnywhere(v, key)) return true;
  return false;
}

// Each of the three steps sets the reply before it calls the stub, then takes the newest recorded
// call, so the steps must not be interleaved.
TEST(JSONStubs, RequestBodiesPathsAndResults) {
  auto s = StartStandin();
  auto c = JSONClientOf(*s);
  ::platform::testing::TempDir dir;

  // The reply body is the bare result, without a response wrapper; the stub still hands it back as
  // Returnval of the response record.
  s->OnJSON("CreateFolder",
            JSONReply{.body = R"({"_typeName":"ManagedObjectReference","type":"Folder","value":"group-v12"})"});
  auto folder = CreateFolder(Bg(), *c, t::CreateFolder{.This = Ref("Folder", "group-v4"), .Name = "web"});
  ASSERT_TRUE(folder) << folder.error().Message();
  ASSERT_TRUE(folder->has_value());
  EXPECT_EQ((*folder)->Returnval, Ref("Folder", "group-v12"));
  auto sent = s->JSONCalls().back();
  EXPECT_EQ(sent.raw_path, "/sdk/oxla25/8.0.3.0/Folder/group-v4/CreateFolder");
  ExpectGolden(sent.body, "CreateFolder", dir.path());
  // The target is already in the path as Folder/group-v4, so the body must not repeat it as _this
  // at any depth.
  EXPECT_FALSE(HasKeyAnywhere(nlohmann::json::parse(sent.body), "_this"));

  // A 204 reply has no body and no content type, and still counts as a response: the optional
  // holds a record.
  s->OnJSON("SetCustomValue", JSONReply{.status = 204, .content_type = ""});
  auto custom = SetCustomValue(Bg(), *c, t::SetCustomValue{.This = Ref("VirtualMachine", "vm-42"), .Key = "owner", .Value = "ops"});
  ASSERT_TRUE(custom) << custom.error().Message();
  EXPECT_TRUE(custom->has_value());
  sent = s->JSONCalls().back();
  EXPECT_EQ(sent.raw_path, "/sdk/oxla25/8.0.3.0/VirtualMachine/vm-42/SetCustomValue")
      << "the element's type name, not its registered name setCustomValue";
  ExpectGolden(sent.body, "SetCustomValue", dir.path());

  t::PlaceVmsXCluster place{.This = Ref("Folder", "group-d1")};
  place.PlacementSpec.ResourcePools = {Ref("ResourcePool", "resgroup-8")};
  place.PlacementSpec.PlacementType = "createAndPowerOn";
  t::PlaceVmsXClusterSpecVmPlacementSpec vm;
  vm.ConfigSpec.Name = "db-01";
  vm.ConfigSpec.NumCPUs = 2;
  place.PlacementSpec.VmPlacementSpecs = {vm};
  place.PlacementSpec.HostRecommRequired = true;
  s->OnJSON("PlaceVmsXCluster",
            JSONReply{.body = R"({"_typeName":"PlaceVmsXClusterResult","PlacementInfos":[{"_typeName":)"
                              R"("PlaceVmsXClusterResultPlacementInfo","VmName":"db-01","Recommendation":)"
                              R"({"_typeName":"ClusterRecommendation","key":"r1","type":"V1","time":)"
                              R"("2026-01-02T03:04:05Z","rating":3,"reason":"xvmotionPlacement","reasonText":"x"}}]})"});
  auto placed = PlaceVmsXCluster(Bg(), *c, place);
  ASSERT_TRUE(placed) << placed.error().Message();
  ASSERT_TRUE(placed->has_value());
  ASSERT_EQ((*placed)->Returnval.PlacementInfos.size(), 1u);
  EXPECT_EQ((*placed)->Returnval.PlacementInfos[0].Recommendation.Key, "r1");
  sent = s->JSONCalls().back();
  EXPECT_EQ(sent.raw_path, "/sdk/oxla25/8.0.3.0/Folder/group-d1/PlaceVmsXCluster");
  ExpectGolden(sent.body, "PlaceVmsXCluster", dir.path());
  const auto body = nlohmann::json::parse(sent.body);
  EXPECT_EQ(body["This"], nlohmann::json::parse(R"({"_typeName":"ManagedObjectReference","type":"Folder","value":"group-d1"})"))
      << "its records have no JSON names: the target is written under its field's name";
  EXPECT_EQ(body["PlacementSpec"]["_typeName"], "PlaceVmsXClusterSpec");
  EXPECT_EQ(body["PlacementSpec"]["VmPlacementSpecs"][0]["ConfigSpec"]["_typeName"], "VirtualMachineConfigSpec");
}

}  // namespace
}  // namespace stratolink::oxla25::methods
