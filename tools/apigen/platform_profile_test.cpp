// The platform profile on its test schema: what the registry holds, the generated records and
// their tables, and the run-time type layer over them.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/rtype/names.h"
#include "platform/rtype/rtypetest.h"
#include "tools/apigen/testdata/platform/types.gen.h"

namespace tools::apigen::testdata::platform {
namespace {

namespace rt = ::platform::rtype;

// Looks a name up as given or without one leading "oxla25:". The prefix match is case-sensitive
// and a single prefix is dropped, so "oxla25:oxla25:AboutInfo" is not found. Hit or miss comes
// back through found; the returned type means something just when that is true.
rt::Type Lookup(std::string_view name, bool* found) {
  rt::Type t;
  *found = rt::FindNameOrUnprefixed(kNameTables, name, "oxla25:", &t);
  return t;
}

TEST(PlatformRegistryTest, Lookups) {
  // An empty type string marks a name that must not be found. A "Base" name such as BaseFileFault
  // leads to the record itself, while a "Fault" name over a base type, such as FileFaultFault,
  // leads to an interface. The left column holds registered spellings, which may differ in case
  // from the C++ type on the right: setCustomValue gives types.SetCustomValue, and the upper-case
  // spelling misses.
  const rt::rtypetest::LookupCase cases[] = {
      {"AboutInfo", "types.AboutInfo"},
      {"oxla25:AboutInfo", "types.AboutInfo"},
      {"oxla25:oxla25:AboutInfo", ""},
      {"OXLA25:AboutInfo", ""},
      {"Oxla25:AboutInfo", ""},
      {"aboutInfo", ""},
      {"AttachDisk_Task", "types.AttachDisk_Task"},
      {"AttachDiskRequestType", "types.AttachDiskRequestType"},
      {"AttachDisk_TaskResponse", ""},
      {"AbandonHciWorkflowResponse", ""},
      {"setCustomValue", "types.SetCustomValue"},
      {"SetCustomValue", ""},
      {"FileNotFoundFault", "types.FileNotFoundFault"},
      {"FileFaultFault", "types.FileFaultFault", rt::Kind::kInterface},
      {"MethodFaultFault", "types.MethodFaultFault", rt::Kind::kInterface},
      {"ArrayOfzlmqInfrastructureObjectPolicy", "types.ArrayOfZlmqInfrastructureObjectPolicy"},
      {"ArrayOfZlmqInfrastructureObjectPolicy", ""},
      {"BaseMethodFault", "types.MethodFault"},
      {"BaseDynamicData", "types.DynamicData"},
      {"BaseFileFault", "types.FileFault"},
      {"BaseHostEvent", "types.BaseHostEvent"},  // the data type wins over the base-type name
      {"HostEventAlias", "types.HostEvent"},
      {"PlaceVmsXClusterSpec", "types.PlaceVmsXClusterSpec"},
      {"BasePlaceVmsXClusterSpec", "types.PlaceVmsXClusterSpec"},
      {"PlaceVmsXClusterSpecEx", ""},  // only a version
      {"Envelope", ""},
      {"TaskInfoState", "types.TaskInfoState", rt::Kind::kString},
      {"ArrayOfTaskInfoState", "types.ArrayOfTaskInfoState"},
      {"AnyType", ""},
      {"string", ""},
      {"", ""},
      {"oxla25:", ""},
      // Lower-case registered names: only the registered spelling is found.
      {"setCustomValueRequestType", "types.SetCustomValueRequestType"},
      {"SetCustomValueRequestType", ""},
      {"SetCustomValueResponse", ""},
      {"zlmqDiskInfoFlag", "types.ZlmqDiskInfoFlag", rt::Kind::kString},
      {"ZlmqDiskInfoFlag", ""},
      {"versionURI", "types.VersionURI", rt::Kind::kString},
      {"VersionURI", ""},
      {"SessionTicket", ""},  // a named text type the registry does not hold
      // A method without a reply record (from an included file).
      {"QueryFileLockInfo", "types.QueryFileLockInfo"},
      {"QueryFileLockInfoRequestType", "types.QueryFileLockInfoRequestType"},
      {"UpdateSet", "types.UpdateSet"},
  };
  // Adapts Lookup's out parameter to the pair of type and hit flag that the shared checker calls
  // for.
  rt::rtypetest::ExpectLookups(
      [](std::string_view name) {
        bool found = false;
        rt::Type t = Lookup(name, &found);
        return std::pair{t, found};
      },
      cases);
}

// Flattens a record into one string, one "name type `tag`;" per field in index order, so a single
// comparison covers names, types, tags and order. A record without fields gives "". Embedding does
// not show in the result; tests that care check the embedded flag separately.
std::string Fields(rt::Type t) {
  std::string out;
  for (std::size_t i = 0; i < t.NumField(); ++i) {
    auto f = t.FieldAt(i);
    out += std::string(f.name) + " " + f.type().String() + " `" + std::string(f.tag) + "`;";
  }
  return out;
}

TEST(PlatformRegistryTest, TwinsHaveOneLayoutAndDistinctTypes) {
  bool found;
  rt::Type method = Lookup("AttachDisk_Task", &found), request = Lookup("AttachDiskRequestType", &found);
  // Equal layout does not make equal types: the two stay distinct to the type layer although the
  // next check finds the same fields, tags and order in both.
  EXPECT_FALSE(method == request);
  EXPECT_EQ(Fields(method), Fields(request));
  EXPECT_EQ(method.FieldAt(0).name, "This");
  // The object a method is called on travels in XML as "_this" and is left out of JSON by the "-"
  // name.
  EXPECT_EQ(method.FieldAt(0).tag, R"(xml:"_this" json:"-")");

  rt::Type fault = Lookup("FileNotFound", &found), twin = Lookup("FileNotFoundFault", &found);
  EXPECT_FALSE(fault == twin);
  EXPECT_EQ(Fields(fault), Fields(twin));
  // This name is registered as an interface, so there are no fields to compare; its link back to
  // the record it stands for is checked instead.
  EXPECT_EQ(Lookup("FileFaultFault", &found).InterfaceRecord(), rt::TypeOf<FileFault>());
  EXPECT_EQ(Lookup("AbandonHciWorkflow", &found).NumField(), 1u);
}

TEST(PlatformRegistryTest, BodyRecordsCarryRequestResponseOrFault) {
  // All three parts are optional and show as pointer types. The request element carries the
  // service namespace and the fault the SOAP envelope namespace, while the response tag names no
  // namespace.
  EXPECT_EQ(Fields(rt::TypeOf<AttachDisk_TaskBody>()),
            "Req *types.AttachDisk_Task `xml:\"urn:oxla25 AttachDisk_Task,omitempty\"`;"
            "Res *types.AttachDisk_TaskResponse `xml:\"AttachDisk_TaskResponse,omitempty\"`;"
            "Fault_ *types.SoapFault `xml:\"http://schemas.xmlsoap.org/soap/envelope/ Fault,omitempty\"`;");
  // The tag keeps the lower-case wire name although the C++ type is SetCustomValue; using the
  // type's name here would change the element on the wire.
  EXPECT_EQ(rt::TypeOf<SetCustomValueBody>().FieldAt(0).tag, R"(xml:"urn:oxla25 setCustomValue,omitempty")");
  // Starts as true so that the check below proves the failed lookup cleared it, rather than left
  // it untouched.
  bool found = true;
  Lookup("AttachDisk_TaskBody", &found);
  EXPECT_FALSE(found);
  AttachDisk_TaskBody body;
  // Req must be given a value before the next line reaches through it; filling it must leave the
  // response and the fault absent.
  body.Req = AttachDisk_Task{};
  body.Req->This = {"VirtualMachine", "vm-1", ""};
  EXPECT_FALSE(body.Res.has_value());
  EXPECT_FALSE(body.Fault_.has_value());
}

TEST(PlatformRegistryTest, ReplyRecords) {
  // A reply of a lower-case method names its element itself.
  EXPECT_EQ(Fields(rt::TypeOf<SetCustomValueResponse>()), "XMLName string `xml:\"setCustomValueResponse\"`;");
  // A reply with no content and no lower-case method name has no fields at all, so even XMLName is
  // absent.
  EXPECT_EQ(Fields(rt::TypeOf<AbandonHciWorkflowResponse>()), "");
  EXPECT_EQ(Fields(rt::TypeOf<UpdateSet>()),
            "DynamicData types.DynamicData ``;Version types.VersionURI `xml:\"version\" json:\"version\"`;"
            "Flag types.ZlmqDiskInfoFlag `xml:\"flag\" json:\"flag\"`;");
}

// Versions are looked up by name independently of types: PlaceVmsXClusterSpecEx has a version here
// but is not found as a type in the Lookups test. Twins are versioned separately too, as
// QueryFileLockInfoRequestType has one and QueryFileLockInfo has none.
TEST(PlatformRegistryTest, Versions) {
  struct Case {
    std::string name;
    std::string version;  // "" for none
  };
  const Case cases[] = {
      {"ArrayOfClusterComputeResourceHostEvacuationInfo", "8.0.3.0"},
      {"ClusterComputeResourceHostEvacuationInfo", "8.0.3.0"},
      {"AboutInfo", ""},
      {"ObjectUpdateKind", "7.0.1.0"},
      {"PlaceVmsXClusterSpecEx", "9.1.0.0"},
      {"Missing", ""},
      {"QueryFileLockInfoRequestType", "8.0.2.0"},
      {"QueryFileLockInfo", ""},
  };
  for (const auto& c : cases) {
    bool found = false;
    // The call sets found as well as returning the text, so the flag has to be checked in a later
    // statement.
    EXPECT_EQ(rt::FindVersion(kNameTables, c.name, &found), c.version) << c.name;
    EXPECT_EQ(found, !c.version.empty()) << c.name;
  }
  bool found = false;
  EXPECT_EQ(rt::FindValueVersion(kNameTables, "ObjectUpdateKind", "leave", &found), "8.0.0.1");
  EXPECT_TRUE(found);
  // found is still true from the lookup above, so this also shows a miss resets it. A value
  // without its own version does not inherit the enumeration's 7.0.1.0.
  rt::FindValueVersion(kNameTables, "ObjectUpdateKind", "enter", &found);
  EXPECT_FALSE(found);

  // The field's version is in its tag only, read from the type information.
  rt::Field f;
  // An assertion rather than an expectation, because f is read right after and would be
  // meaningless if the field were missing.
  ASSERT_TRUE(rt::TypeOf<AboutInfo>().FieldByName("PatchLevel", &f));
  EXPECT_EQ(f.Tag("oxla"), "7.0.2.0");
  EXPECT_EQ(f.Tag("xml"), "patchLevel,omitempty");
}

TEST(PlatformRecordTest, TagsOfEveryMark) {
  struct Case {
    std::string member, type, tag;
  };
  // Optional marks differ between the two encodings: Flag drops out of JSON when absent but has no
  // omitempty in XML, and XmlOnlyOpt is the reverse. Slots that can hold more than one type
  // (Anything, Poly, Polys) add typeattr in XML. Plain has no JSON name, and Renamed2 keeps the
  // wire name "renamed" under a different member name.
  const Case cases[] = {
      {"DynamicData", "types.DynamicData", ""},
      {"S", "string", R"(xml:"s" json:"s")"},
      {"U8", "uint8", R"(xml:"u8" json:"u8")"},
      {"I16", "int16", R"(xml:"i16" json:"i16")"},
      {"F32", "float32", R"(xml:"f32" json:"f32")"},
      {"When", "time.Time", R"(xml:"when" json:"when")"},
      {"Bin", "[]uint8", R"(xml:"bin,omitempty" json:"bin,omitempty")"},
      {"Anything", "types.AnyType", R"(xml:"anything,typeattr" json:"anything")"},
      {"Ref", "types.ManagedObjectReference", R"(xml:"ref" json:"ref")"},
      {"Poly", "types.BaseMethodFault", R"(xml:"poly,typeattr" json:"poly")"},
      {"State", "types.TaskInfoState", R"(xml:"state" json:"state")"},
      {"Flag", "*bool", R"(xml:"flag" json:"flag,omitempty")"},
      {"OptRec", "*types.AboutInfo", R"(xml:"optRec,omitempty" json:"optRec,omitempty")"},
      {"Polys", "[]types.BaseMethodFault", R"(xml:"polys,omitempty,typeattr" json:"polys,omitempty")"},
      {"Refs", "[]types.ManagedObjectReference", R"(xml:"refs,omitempty" json:"refs,omitempty")"},
      {"Ticket", "types.SessionTicket", R"(xml:"ticket" json:"ticket")"},
      {"AttrField", "string", R"(xml:"attrField,attr" json:"attrField")"},
      {"XmlOnlyOpt", "string", R"(xml:"xmlOnlyOpt,omitempty" json:"xmlOnlyOpt")"},
      {"Hidden", "string", R"(xml:"hidden" json:"-")"},
      {"List", "[]int32", R"(xml:"list" json:"_value")"},
      {"Keyed", "string", R"(xml:"keyed" json:"otherKey")"},
      {"Plain", "string", R"(xml:"plain")"},
      {"Renamed2", "string", R"(xml:"renamed" json:"renamed" oxla:"8.0.0.0")"},
  };
  rt::Type t = rt::TypeOf<AllForms>();
  for (const auto& c : cases) {
    rt::Field f;
    ASSERT_TRUE(t.FieldByName(c.member, &f)) << c.member;
    EXPECT_EQ(f.type().String(), c.type) << c.member;
    EXPECT_EQ(f.tag, c.tag) << c.member;
  }
  EXPECT_TRUE(t.FieldAt(0).embedded);
  // The table above covers 23 of the 29 fields; the total catches a field gained or lost among
  // those it does not list.
  EXPECT_EQ(t.NumField(), 29u);

  rt::Type mor = rt::TypeOf<ManagedObjectReference>();
  // A reference maps to one XML element: type and serverGuid are attributes and the value is the
  // element's text. Unlike most data records here, it embeds no DynamicData.
  EXPECT_EQ(Fields(mor), "Type string `xml:\"type,attr\" json:\"type\"`;Value string `xml:\",chardata\" json:\"value\"`;"
                         "ServerGUID string `xml:\"serverGuid,omitempty,attr\" json:\"serverGuid,omitempty\"`;");
  rt::Type env = rt::TypeOf<Envelope>();
  EXPECT_EQ(Fields(env), "XMLName string `xml:\"soapenv:Envelope\"`;header string `xml:\"soapenv:Header,omitempty\"`;"
                         "ID types.ID ``;");
  // ID and header are told apart by index, since Fields does not show embedding: the first is
  // embedded and the second is an ordinary member.
  EXPECT_TRUE(env.FieldAt(2).embedded);
  EXPECT_FALSE(env.FieldAt(1).embedded);
}

TEST(PlatformRecordTest, NamedByteList) {
  rt::Type t = rt::TypeOf<ByteSlice>();
  EXPECT_EQ(t.String(), "types.ByteSlice");
  EXPECT_EQ(t.kind(), rt::Kind::kSlice);
  EXPECT_EQ(t.Elem(), rt::Uint8());
  EXPECT_FALSE(t == rt::Bytes());  // a named type of its own
  // Writing works on a value, but reading has to change the list, so the read operation is found
  // on the pointer type alone.
  EXPECT_TRUE(t.HasMethod(rt::kMarshalXML));
  EXPECT_FALSE(t.HasMethod(rt::kUnmarshalXML));
  EXPECT_TRUE(rt::PointerTo(t).HasMethod(rt::kUnmarshalXML));

  ArrayOfByte a;
  EXPECT_TRUE(a.Byte.value.IsNil());
  a.Byte.value = rt::List<std::uint8_t>{1, 255};
  // The clone belongs to the caller and is released below by rt::Delete with the same type it was
  // made with.
  void* copy = rt::Clone(rt::TypeOf<ArrayOfByte>(), &a);
  EXPECT_TRUE(*static_cast<ArrayOfByte*>(copy) == a);
  // Changes the second byte of the clone from 255 to 0; the original must still hold 255, which
  // proves the bytes were copied and not shared.
  static_cast<ArrayOfByte*>(copy)->Byte.value[1] = 0;
  EXPECT_EQ(a.Byte.value[1], 255);
  rt::Delete(rt::TypeOf<ArrayOfByte>(), copy);
  rt::Field f;
  ASSERT_TRUE(rt::TypeOf<ArrayOfByte>().FieldByName("Byte", &f));
  EXPECT_EQ(f.tag, R"(xml:"byte,omitempty" json:"_value")");
}

TEST(PlatformRecordTest, CodingOperationsThroughTheAddress) {
  rt::Type env = rt::TypeOf<Envelope>();
  EXPECT_TRUE(env.HasMethod(rt::kMarshalXML));
  EXPECT_FALSE(env.HasMethod(rt::kUnmarshalXML));
  EXPECT_TRUE(rt::PointerTo(env).HasMethod(rt::kUnmarshalXML));
  EXPECT_TRUE(rt::PointerTo(env).HasMethod(rt::kMarshalXML));
  // Operations are reachable through one level of address, not two: a pointer to a pointer has
  // none of them.
  EXPECT_FALSE(rt::PointerTo(rt::PointerTo(env)).HasMethod(rt::kMarshalXML));
  EXPECT_FALSE(rt::TypeOf<AboutInfo>().HasMethod(rt::kMarshalJSON));
}

// Builds a record with content behind each kind of indirect storage: lists, an Any, base-type
// slots and optionals. CopiesShareNothing calls it twice and compares the results, so it must give
// equal values on each call.
AllForms Filled() {
  AllForms a;
  a.S = "text";
  a.I64 = -5;
  a.When = rt::Time{63'000'000'000, 5, 3600};
  a.Bin = rt::List<std::uint8_t>{1, 2, 255};
  a.Anything = rt::Any::Of(ManagedObjectReference{"VirtualMachine", "vm-1", ""});
  a.Ref = {"Folder", "group-d1", "guid"};
  a.Rec.Name = "about";
  FileNotFound fnf;
  fnf.FileFault.File = "/missing";
  // The message list sits three embedded records down: FileNotFound holds FileFault, which holds
  // OxlaFault, which holds MethodFault. It is filled before fnf goes into the slot.
  fnf.FileFault.OxlaFault.MethodFault.FaultMessage = rt::List<LocalizableMessage>{{{}, "k", {}, "m"}};
  a.Poly = fnf;
  a.State = {std::string(TaskInfoStateRunning)};
  a.Texts = rt::List<std::string>{"a", "b"};
  // Sets a flag that is present and false, which differs from an absent one.
  a.Flag = false;
  a.OptRec = AboutInfo{{}, "opt", "", {}};
  a.Polys.push_back(rt::Iface<MethodFault>(AdminDisabled{}));
  // Makes the list present but empty, which is distinct from the nil state of a list never set;
  // the copy test depends on that difference.
  a.Refs.SetEmpty();
  return a;
}

TEST(PlatformRecordTest, CopiesShareNothing) {
  const AllForms orig = Filled();
  AllForms typed = orig;
  void* generic = rt::Clone(rt::TypeOf<AllForms>(), &orig);
  // Runs the same checks on the C++ copy and on the one made through the type information, so both
  // ways of copying are held to the same rule.
  for (AllForms* c : {&typed, static_cast<AllForms*>(generic)}) {
    EXPECT_TRUE(*c == orig);
    EXPECT_TRUE(rt::Equal(rt::TypeOf<AllForms>(), c, &orig));
    // Each write below goes through a different kind of indirect storage. If a copy shared any of
    // it, the write would show up in orig.
    c->Bin[0] = 9;
    c->Anything.As<ManagedObjectReference>()->Value = "vm-2";
    c->Poly.As<FileNotFound>()->FileFault.File = "/other";
    // Get reaches the MethodFault part inside the held FileNotFound, so this changes a list nested
    // within the slot's record.
    c->Poly.Get()->FaultMessage[0].Key = "changed";
    (*c->Flag) = true;
    c->OptRec->Name = "x";
    c->Texts[1] = "z";
    EXPECT_FALSE(*c == orig);
  }
  // Compares with a freshly built record, so a write that leaked from either copy would be caught
  // here.
  EXPECT_TRUE(orig == Filled());
  EXPECT_FALSE(orig.Refs.IsNil());  // empty stays empty through copies
  // An empty list is told from a nil one by its data pointer, so a copy must keep it non-null even
  // with no elements.
  EXPECT_TRUE(typed.Refs.data().data != nullptr);
  EXPECT_TRUE(orig.Polys.size() == 1 && orig.Polys[0].As<AdminDisabled>() != nullptr);
  rt::Delete(rt::TypeOf<AllForms>(), generic);
}

TEST(PlatformRecordTest, GenericZeroValueEqualsTypedZeroValue) {
  // Two separately allocated zero values must compare equal by content; the three records between
  // them cover base-type slots, optionals and embedded parts.
  for (rt::Type t : {rt::TypeOf<AllForms>(), rt::TypeOf<LocalizedMethodFault>(), rt::TypeOf<Envelope>()}) {
    void* p = rt::New(t);
    void* q = rt::New(t);
    EXPECT_TRUE(rt::Equal(t, p, q)) << t.String();
    rt::Delete(t, p);
    rt::Delete(t, q);
  }
  AllForms zero;
  void* p = rt::New(rt::TypeOf<AllForms>());
  // Ties the two ways of making a zero value together: one allocated through the type information
  // must equal one built by the C++ constructor.
  EXPECT_TRUE(*static_cast<AllForms*>(p) == zero);
  EXPECT_TRUE(zero.Texts.IsNil());
  rt::Delete(rt::TypeOf<AllForms>(), p);
}

TEST(PlatformRecordTest, ReferencesDifferingOnlyInServerGuidAreUnequal) {
  ManagedObjectReference a{"VirtualMachine", "vm-1", "g1"}, b{"VirtualMachine", "vm-1", "g2"};
  rt::Type t = rt::TypeOf<ManagedObjectReference>();
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(rt::Equal(t, &a, &b));
  // Different hashes are not guaranteed for unequal values in general, but for this pair they show
  // that ServerGUID takes part in the hash. The opposite direction, checked once the GUIDs match,
  // is the rule that hashed containers rely on.
  EXPECT_NE(rt::Hash(t, &a), rt::Hash(t, &b));
  b.ServerGUID = "g1";
  EXPECT_EQ(rt::Hash(t, &a), rt::Hash(t, &b));
  EXPECT_TRUE(t.Comparable());
  // Not being comparable does not rule out rt::Equal, which the copy test uses on this same
  // record.
  EXPECT_FALSE(rt::TypeOf<AllForms>().Comparable());
}

TEST(PlatformRecordTest, BaseInterfacesFollowTheChainOfEmbeddedRecords) {
  struct Case {
    rt::Type value;
    rt::Type iface;
    bool ok;
  };
  auto ptr = [](rt::Type t) { return rt::PointerTo(t); };
  // The argument serves just to name a type: x sits inside decltype and is never dereferenced,
  // which is why the null pointers below are fine. remove_cvref_t strips the const and the
  // reference, so a const MethodFault* gives the interface of MethodFault.
  auto base = [](auto* x) { return rt::Iface<std::remove_cvref_t<decltype(*x)>>::InterfaceType(); };
  const MethodFault* mf = nullptr;
  const OxlaFault* of = nullptr;
  const FileFault* ff = nullptr;
  const DynamicData* dd = nullptr;
  const Event* ev = nullptr;
  const HostEvent* he = nullptr;
  // The address of a record fits the interface of each record along its embedding chain:
  // HostConnectedEvent fits HostEvent, Event and DynamicData. The chains do not mix, so a fault
  // does not fit DynamicData, and the empty interface accepts a record from outside both.
  const Case cases[] = {
      {ptr(rt::TypeOf<FileNotFound>()), base(mf), true},
      {ptr(rt::TypeOf<FileNotFound>()), base(of), true},
      {ptr(rt::TypeOf<FileNotFound>()), base(ff), true},
      {ptr(rt::TypeOf<FileNotFound>()), base(dd), false},  // faults root at MethodFault
      {ptr(rt::TypeOf<MethodFault>()), base(mf), true},
      {ptr(rt::TypeOf<FileNotFoundFault>()), base(ff), true},
      {rt::TypeOf<FileNotFound>(), base(mf), false},  // a record value, not its address
      {ptr(rt::TypeOf<HostConnectedEvent>()), base(he), true},
      {ptr(rt::TypeOf<HostConnectedEvent>()), base(ev), true},
      {ptr(rt::TypeOf<HostConnectedEvent>()), base(dd), true},
      {ptr(rt::TypeOf<AboutInfo>()), base(ev), false},
      {ptr(rt::TypeOf<ManagedObjectReference>()), base(dd), false},
      {ptr(rt::TypeOf<AboutInfo>()), rt::EmptyInterface(), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.value.AssignableTo(c.iface), c.ok) << c.value.String() << " to " << c.iface.String();
  EXPECT_EQ(base(mf).String(), "types.BaseMethodFault");
}

TEST(PlatformRecordTest, GetGivesTheHeldRecordsOwnPart) {
  rt::Iface<MethodFault> slot(FileNotFound{});
  // Get returns a pointer into the held record, not a copy, so the message added through it is
  // visible when the same record is read as FileNotFound.
  slot.Get()->FaultMessage = rt::List<LocalizableMessage>{};
  slot.Get()->FaultMessage.push_back(LocalizableMessage{{}, "key", {}, ""});
  ASSERT_NE(slot.As<FileNotFound>(), nullptr);
  EXPECT_EQ(slot.As<FileNotFound>()->FileFault.OxlaFault.MethodFault.FaultMessage.size(), 1u);
  // Asking for a type other than the one held gives null rather than a converted value.
  EXPECT_EQ(slot.As<AdminDisabled>(), nullptr);
  EXPECT_EQ(slot.type().String(), "*types.FileNotFound");
  rt::Iface<MethodFault> none;
  EXPECT_EQ(none.Get(), nullptr);
}

TEST(PlatformRecordDeathTest, ARecordOutsideTheFamilyIsRefused) {
  rt::Iface<MethodFault> slot;
  AboutInfo about;
  // The optional stands for a pointer to the record, which is the form a slot takes. The refusal
  // therefore comes from AboutInfo not being a fault, not from passing a bare record.
  rt::Opt<AboutInfo> p(about);
  // The expected text is a regular expression, so the star of the pointer type has to be escaped.
  EXPECT_DEATH(slot.SetValue(rt::TypeOf<rt::Opt<AboutInfo>>(), &p),
               "panic: reflect.Set: value of type \\*types.AboutInfo is not assignable to type types.BaseMethodFault");
}

TEST(PlatformRecordTest, EnumerationValuesInOrder) {
  auto values = PropertyChangeOp::Values();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[3].value, "indirectRemove");
  auto texts = PropertyChangeOp::Strings();
  EXPECT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "add");
  // An enumeration without values gives present, empty lists.
  EXPECT_TRUE(NoValuesYet::Values().empty());
  EXPECT_FALSE(NoValuesYet::Values().IsNil());
  EXPECT_FALSE(NoValuesYet::Strings().IsNil());
  auto quoting = Quoting::Strings();
  ASSERT_EQ(quoting.size(), 2u);
  // Quotes and backslashes in enumeration values must come through the generated string literals
  // unchanged.
  EXPECT_EQ(quoting[0], "say \"hi\"");
  EXPECT_EQ(quoting[1], "back\\slash");
  // The input list is nil, yet the result is present and empty, matching what Strings gives for an
  // enumeration without values.
  EXPECT_TRUE(rt::EnumStrings(rt::List<TaskInfoState>{}).size() == 0);
  EXPECT_FALSE(rt::EnumStrings(rt::List<TaskInfoState>{}).IsNil());
}

// Every registered name with its type's description, against the reviewed dump.
TEST(PlatformRegistryTest, GoldenDump) {
  std::string dump;
  // Walks the table by index, so the dump also pins the order of the names, not just their
  // descriptions.
  for (std::size_t i = 0; i < kNameTables.nnames; ++i) {
    rt::Type t;
    auto name = rt::NameAt(kNameTables, i, &t);
    dump += std::string(name) + " = " + rt::Describe(t);
  }
  std::string path = std::string(OZV_TEST_SRCDIR) + "/testdata/platform/registry.golden";
  // Setting the variable to any value, even an empty one, rewrites the golden file. The temporary
  // stream is closed at the end of this statement, so the read below sees the new text and the
  // comparison passes in the same run.
  if (std::getenv("OZV_UPDATE_GOLDEN")) std::ofstream(path) << dump;
  // If the file cannot be opened, the expected text stays empty and the comparison fails against
  // the non-empty dump.
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(dump, want.str()) << "rerun with OZV_UPDATE_GOLDEN=1 after reviewing the change";
}

}  // namespace
}  // namespace tools::apigen::testdata::platform
