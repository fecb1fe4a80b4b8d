/*
 * Pins the registry of managed-object kinds and the helpers built on it. The first test walks the
 * registry by index, checks the shape of each record and compares a dump of them all with a golden
 * file; the others cover lookup by name, access to the reference and the entity part of a record,
 * JSON output and the check of a reference against the kind its slot takes. The tests share no
 * state, and the golden file is written only when an environment variable asks for it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

#include "platform/rtype/names.h"
#include "stratolink/oxla25/json/encode.h"
#include "stratolink/oxla25/mo/mo.h"

namespace stratolink::oxla25::mo {
namespace {

namespace rt = ::platform::rtype;

// Every kind with its fields in order (name, type, annotation, embedding), pinned by a golden file
// reviewed once; the counts say how the family is made.
TEST(Kinds, TheFamily) {
  ASSERT_EQ(kKindCount, 141u);
  std::string dump;
  // Of the kinds, self_only counts those whose single field is Self, based those that begin with
  // an embedded base, and adding_nothing those of the latter with no field after the base.
  int self_only = 0, adding_nothing = 0, based = 0;
  std::string previous;
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const rt::Type t = KindAt(i);
    ASSERT_TRUE(t.valid()) << i;
    // The comparison is strict and previous starts empty, so it also rules out an empty name and
    // the same name twice.
    EXPECT_LT(previous, t.Name()) << "names in byte order";
    previous = std::string(t.Name());
    EXPECT_EQ(KindByName(t.Name()), t) << t.Name();
    dump += rt::Describe(t);
    ASSERT_GE(t.NumField(), 1u) << t.Name();
    // The first field decides the shape: an embedded record is the base the kind is built on, and
    // without one the kind must hold its own reference, Self, there.
    const rt::Field first = t.FieldAt(0);
    if (first.embedded) {
      ++based;
      if (t.NumField() == 1) ++adding_nothing;
      EXPECT_TRUE(KindByName(first.type().Name()).valid()) << t.Name() << ": a base is a kind";
    } else {
      EXPECT_EQ(first.name, "Self") << t.Name();
      EXPECT_EQ(first.tag, "json:\"self\"") << t.Name();
      EXPECT_EQ(first.type(), rt::TypeOf<types::ManagedObjectReference>()) << t.Name();
      if (t.NumField() == 1) ++self_only;
    }
    // Field 0 was checked above, so the walk starts at 1. Comparing the whole tag with a rebuilt
    // one rules out options or a second annotation: the name overallStatus must come with exactly
    // json:"overallStatus".
    for (std::size_t f = 1; f < t.NumField(); ++f) {
      // One annotation, the server's name, whose first letter upper-cased is the member's name.
      const rt::Field field = t.FieldAt(f);
      bool found = false;
      const std::string json(field.Tag("json", &found));
      ASSERT_TRUE(found) << t.Name() << "." << field.name;
      EXPECT_EQ(field.tag, "json:\"" + json + "\"") << t.Name() << "." << field.name;
      std::string member = json;
      // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
      // first. As an example, overallStatus becomes OverallStatus.
      member[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(member[0])));
      EXPECT_EQ(field.name, member) << t.Name();
    }
  }
  EXPECT_EQ(self_only, 41);
  EXPECT_EQ(adding_nothing, 13);
  // That leaves 49 kinds with an embedded base, 13 of which add no field to it.
  EXPECT_EQ(based, 141 - 84 - 8) << "84 kinds and the 8 bases begin with Self";

  const std::string path = std::string(OZV_TEST_SRCDIR) + "/testdata/kinds.golden";
  // The temporary stream closes at the end of this statement, so the read below sees the whole new
  // dump. With the variable set the comparison therefore checks the dump against itself, and the
  // change has to be judged from the golden file's diff.
  if (std::getenv("OZV_UPDATE_GOLDEN")) std::ofstream(path) << dump;
  // A golden file that cannot be opened reads as empty text, so the comparison fails instead of
  // passing unnoticed.
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(dump, want.str()) << "rerun with OZV_UPDATE_GOLDEN=1 after reviewing the change";
}

TEST(Kinds, LookupIsExactAndApartFromTheDataTypes) {
  struct Case {
    const char* name;
    bool found;
  };
  // The misses cover other letter case, a namespace prefix, a trailing space, the empty name and
  // two data types that are no managed-object kinds.
  const Case cases[] = {
      {"VirtualMachine", true},          {"HttpNfcLease", true},
      {"ManagedEntity", true},           {"virtualmachine", false},
      {"VIRTUALMACHINE", false},         {"oxla25:VirtualMachine", false},
      {"VirtualMachine ", false},        {"VirtualMachineConfigInfo", false},
      {"ManagedObjectReference", false}, {"", false},
  };
  for (const auto& c : cases) {
    const rt::Type t = KindByName(c.name);
    EXPECT_EQ(t.valid(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(t.String(), std::string("mo.") + c.name);
    }
  }
  EXPECT_EQ(KindByName("VirtualMachine"), rt::TypeOf<VirtualMachine>());
  // An index one past the last kind gives an invalid type, so a caller can test the result with
  // valid().
  EXPECT_FALSE(KindAt(kKindCount).valid());
}

static_assert(IsManagedEntity<VirtualMachine> && IsManagedEntity<ClusterComputeResource> &&
              IsManagedEntity<DistributedVirtualPortgroup> && IsManagedEntity<OpaqueNetwork> &&
              IsManagedEntity<TransitGateway> && IsManagedEntity<StoragePod> &&
              IsManagedEntity<VirtualApp>);
// ManagedEntity does not count as built on itself, and HttpNfcLease and Task are kinds without an
// entity part.
static_assert(!IsManagedEntity<ManagedEntity> && !IsManagedEntity<HttpNfcLease> &&
              !IsManagedEntity<Task>);

// Holds when Entity() can be called on a record that is not const, as is needed to change the
// entity part in place.
template <class T>
concept HasEntity = requires(T& t) {
  t.Entity();
};
static_assert(HasEntity<VirtualMachine> && HasEntity<ClusterComputeResource> &&
              HasEntity<DistributedVirtualPortgroup>);
// TransitGateway is an entity kind yet has no Entity(), so generic code must not take
// IsManagedEntity as a promise of that method.
static_assert(!HasEntity<TransitGateway> && !HasEntity<ManagedEntity>);

TEST(Kinds, ReferenceAndEntity) {
  EXPECT_EQ(VirtualMachine{}.Reference(), types::ManagedObjectReference{}) << "never loaded";
  ClusterComputeResource cluster;
  // A cluster keeps its reference three bases down, and Reference() finds it there.
  cluster.ComputeResource.ManagedEntity.ExtensibleManagedObject.Self = {
      .Type = "ClusterComputeResource", .Value = "domain-c7"};
  EXPECT_EQ(cluster.Reference().Value, "domain-c7");
  cluster.Entity().Name = "cluster-1";  // changes the record
  EXPECT_EQ(cluster.ComputeResource.ManagedEntity.Name, "cluster-1");
  // GetManagedEntity() hands out a value, unlike Entity() above, so edits to it do not reach the
  // cluster.
  ManagedEntity copy = cluster.GetManagedEntity();
  copy.Name = "other";
  EXPECT_EQ(cluster.ComputeResource.ManagedEntity.Name, "cluster-1");  // a copy
  TransitGateway gw;
  gw.ManagedEntity.ExtensibleManagedObject.Self.Value = "tgw-1";
  EXPECT_EQ(gw.Reference().Value, "tgw-1");
  EXPECT_EQ(gw.GetManagedEntity().Reference().Value, "tgw-1");

  // The same part is found from a runtime type and an untyped pointer, which must belong together:
  // the type says how the storage is read.
  const auto* part = ManagedEntityPart(rt::TypeOf<ClusterComputeResource>(), &cluster);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->Name, "cluster-1");
  // A bare ManagedEntity gives null just as a kind without the part does, so callers have to test
  // the pointer.
  ManagedEntity me;
  EXPECT_EQ(ManagedEntityPart(rt::TypeOf<ManagedEntity>(), &me), nullptr);
  HttpNfcLease lease;
  EXPECT_EQ(ManagedEntityPart(rt::TypeOf<HttpNfcLease>(), &lease), nullptr);
}

// The server's names are the JSON keys of a record, its base's fields written at its own level.
TEST(Kinds, WrittenAsJSON) {
  Folder f;
  f.ManagedEntity.ExtensibleManagedObject.Self = {.Type = "Folder", .Value = "group-d1"};
  f.ManagedEntity.Name = "Datacenters";
  f.ChildType = {"Datacenter"};
  // Lists and optional values never set are written as null and unset statuses as empty text,
  // while the reference leaves out its empty third member.
  auto text = json::Marshal(f);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(
      *text,
      "{\"self\":{\"type\":\"Folder\",\"value\":\"group-d1\"},\"value\":null,\"availableField\":"
      "null,"
      "\"parent\":null,\"customValue\":null,\"overallStatus\":\"\",\"configStatus\":\"\","
      "\"configIssue\":null,"
      "\"effectiveRole\":null,\"permission\":null,\"name\":\"Datacenters\",\"disabledMethod\":null,"
      "\"recentTask\":null,\"declaredAlarmState\":null,\"triggeredAlarmState\":null,"
      "\"alarmActionsEnabled\":null,"
      "\"tag\":null,\"childType\":[\"Datacenter\"],\"childEntity\":null,\"namespace\":null}");
}

// The one check of a reference a server hands back: the slot's kind or one built on it, by exact
// name, with a value; what it held is shown, quoted where a terminal would act on it.
TEST(Kinds, AReferenceOfItsSlotsKind) {
  // A ClusterComputeResource passes where a ComputeResource is wanted, but not the other way
  // round. In the last case 256 of the 1000 bytes are shown, and the remaining 744 are only
  // counted.
  const struct {
    types::ManagedObjectReference ref;
    std::string kind;
    std::string error;  // empty: of the kind
  } cases[] = {
      {{"HostSystem", "host-1", ""}, "HostSystem", ""},
      {{"ClusterComputeResource", "domain-c7", ""}, "ComputeResource", ""},
      {{"VirtualApp", "resgroup-v2", ""}, "ResourcePool", ""},
      {{"StoragePod", "group-p1", ""}, "ManagedEntity", ""},
      {{"ComputeResource", "domain-s7", ""},
       "ClusterComputeResource",
       "x names ComputeResource:domain-s7, not a ClusterComputeResource"},
      {{"Datastore", "datastore-3", ""},
       "HostSystem",
       "x names Datastore:datastore-3, not a HostSystem"},
      {{"hostSystem", "host-1", ""}, "HostSystem", "x names hostSystem:host-1, not a HostSystem"},
      {{"NoSuchKind", "x-1", ""}, "ManagedEntity", "x names NoSuchKind:x-1, not a ManagedEntity"},
      // A kind the registry does not hold is compared by name.
      {{"NoSuchKind", "x-1", ""}, "NoSuchKind", ""},
      {{"HostSystem", "", ""},
       "HostSystem",
       "x names an empty reference of type HostSystem, not a HostSystem"},
      {{"", "", ""}, "HostSystem", "x names an empty reference, not a HostSystem"},
      {{"", "host-1", ""}, "HostSystem", "x names :host-1, not a HostSystem"},
      {{"Host\x1b[2JSystem", "host-1", ""},
       "HostSystem",
       "x names \"Host\\x1b[2JSystem:host-1\", not a HostSystem"},
      {{std::string(1000, 'A'), "", ""},
       "HostSystem",
       "x names an empty reference of type " + std::string(256, 'A') +
           "... (744 more bytes), not a HostSystem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.Type + ":" + c.ref.Value + " as " + c.kind);
    auto st = OfKind(c.ref, c.kind, "x");
    // A passing status has no error to read, so it is turned into the empty text that the table
    // uses for success.
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
  // Each of a list, the first wrong one named.
  auto st = OfKind(
      rt::List<types::ManagedObjectReference>{
          {"HostSystem", "host-1", ""}, {"Folder", "f", ""}, {"", "", ""}},
      "HostSystem", "hosts");
  ASSERT_FALSE(st);
  // The empty reference in third place would fail as well, but the Folder before it is the one
  // reported.
  EXPECT_EQ(st.error().Message(), "hosts names Folder:f, not a HostSystem");
}

}  // namespace
}  // namespace stratolink::oxla25::mo
