/*
 * Turns fault and property records into XML and back, and checks that values, bytes and error
 * messages come out as expected. The usual path is Encoder or Marshal to text, RegistryDecoder
 * back to a record, then a comparison of records or of texts; damaged input only has to end in a
 * value or an error. Small helpers build cause chains of a chosen depth, so the expected number of
 * links and the depth limit follow from plain arithmetic. The stack tests run the codec on threads
 * with little stack and swap the fresh-stack runner, a setting that outlives the test body and is
 * therefore put back after use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "platform/rtype/names.h"
#include "platform/rtype/value.h"
#include "platform/testing/testing.h"
#include "stratolink/oxla25/types/records/ArrayOfAnyType.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfByte.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfString.gen.h"
#include "stratolink/oxla25/types/records/ByteSlice.gen.h"
#include "stratolink/oxla25/types/records/DynamicProperty.gen.h"
#include "stratolink/oxla25/types/records/FileFault.gen.h"
#include "stratolink/oxla25/types/records/FileNotFound.gen.h"
#include "stratolink/oxla25/types/records/InvalidState.gen.h"
#include "stratolink/oxla25/types/records/KeyValue.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/MethodFault.gen.h"
#include "stratolink/oxla25/types/records/MissingProperty.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/OxlaFault.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/records/Tag.gen.h"
#include "stratolink/oxla25/types/records/TaskInfoState.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"
#include "stratolink/oxla25/xml/stack.h"
#include "stratolink/oxla25/xml/testregistry.h"

namespace stratolink::oxla25::xml {
namespace {

namespace rt = platform::rtype;
namespace ty = stratolink::oxla25::types;

// Reads the whole fixture through the stream buffer, line ends included. A file that cannot be
// opened gives an empty string, so the trouble shows only in what the caller does with the text.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(OZV_TEST_SRCDIR) + "/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ty::DynamicProperty PropOf(std::string name, rt::Any val) {
  ty::DynamicProperty p;
  p.Name = std::move(name);
  p.Val = std::move(val);
  return p;
}

// Makes one link of a cause chain. The inner link is assigned by value, so a chain is built from
// the innermost link outwards and a link must be complete before it is passed in; null ends the
// chain.
ty::LocalizedMethodFault Cause(std::string message, ty::LocalizedMethodFault* inner) {
  ty::InvalidState fault;
  if (inner) fault.OxlaFault.MethodFault.FaultCause = *inner;
  ty::LocalizedMethodFault lmf;
  lmf.Fault.Set(fault);
  lmf.LocalizedMessage = std::move(message);
  return lmf;
}

// Core records with API values in their polymorphic slots.
ty::ObjectContent Content() {
  ty::ObjectContent oc;
  oc.Obj = {"VirtualMachine", "vm-42", "0a1b"};
  ty::ArrayOfString strings;
  strings.String = {"a", "b c"};
  // Three differently typed members in one list, so the type has to be written per member and not
  // once for the list.
  ty::ArrayOfAnyType mixed;
  mixed.AnyType = {rt::Any::Of(std::int32_t{1}), rt::Any::Of(std::string("x")),
                   rt::Any::Of(ty::ManagedObjectReference{"Datastore", "ds-1", ""})};
  ty::ArrayOfManagedObjectReference refs;
  refs.ManagedObjectReference = {{"Network", "net-1", ""}, {"Network", "net-2", ""}};
  ty::ArrayOfByte bytes;
  // These values stand on both sides of the signed limit: 127 is written as 127, but 128 as -128
  // and 255 as -1.
  bytes.Byte.value = {0, 127, 128, 255};
  ty::KeyValue kv;
  kv.Key = "k";
  kv.Value = "v";
  // One property for each kind of value in a polymorphic slot. The boot time is 1735689661 seconds
  // after 1970, which is 2025-01-01T00:01:01.25 UTC, held with an offset of -18000 seconds. The
  // floating-point values are exact in binary, so the later equality check needs no tolerance.
  oc.PropSet = {
      PropOf("name", rt::Any::Of(std::string("web <01> & co"))),
      PropOf("config.tags", rt::Any::Of(strings)),
      PropOf("summary.mixed", rt::Any::Of(mixed)),
      PropOf("network", rt::Any::Of(refs)),
      PropOf("runtime.powerState", rt::Any::Of(ty::TaskInfoState{"running"})),
      PropOf("runtime.bootTime", rt::Any::Of(rt::Time{63871286400 + 61, 250000000, -18000})),
      PropOf("summary.million", rt::Any::Of(1e6)),
      PropOf("summary.hundredThousand", rt::Any::Of(100000.0)),
      PropOf("summary.ratio", rt::Any::Of(0.25f)),
      PropOf("config.uuid", rt::Any::Of(rt::List<std::uint8_t>{'u', 'u', 'i', 'd'})),
      PropOf("config.bytes", rt::Any::Of(bytes)),
      PropOf("config.flag", rt::Any::Of(true)),
      PropOf("config.extra", rt::Any::Of(kv)),
  };
  ty::MissingProperty mp;
  mp.Path = "guest";
  // The finished chain reads FileNotFound, then "middle", then "root cause"; the last two are
  // InvalidState faults. That tests a typed fault nested inside another typed fault.
  ty::LocalizedMethodFault innermost = Cause("root cause", nullptr);
  ty::LocalizedMethodFault middle = Cause("middle", &innermost);
  ty::FileNotFound nf;
  nf.FileFault.File = "[ds] vm/vm.vmx";
  nf.FileFault.OxlaFault.MethodFault.FaultCause = middle;
  mp.Fault.Fault.Set(nf);
  mp.Fault.LocalizedMessage = "not found";
  oc.MissingSet = {mp};
  return oc;
}

TEST(RoundTrip, GoldenContentDecodesAndReencodesByteForByte) {
  const ty::ObjectContent want = Content();
  std::string out;
  Encoder enc(out);
  enc.Indent("", "  ");
  ASSERT_TRUE(enc.Encode(want));
  ASSERT_TRUE(enc.Close());
  const std::string golden = Golden("object_content.xml");
  // The encoder puts no line end after the root element while the fixture ends in one, hence the
  // added newline.
  EXPECT_EQ(out + "\n", golden);

  Decoder d = RegistryDecoder(golden);
  ty::ObjectContent got;
  auto st = d.Decode(&got);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(got == want);
  // The comparison above only says that something differs; this loop names the property and the
  // type it was decoded to. The smaller size bounds it, so a list that came back too short is not
  // read past its end.
  for (std::size_t i = 0; i < std::min(got.PropSet.size(), want.PropSet.size()); ++i)
    EXPECT_TRUE(got.PropSet[i] == want.PropSet[i]) << want.PropSet[i].Name << " holds " << got.PropSet[i].Val.type().String();

  // Encoding the decoded record with the same indentation also catches changes that the records'
  // equality might not notice.
  std::string again;
  Encoder e2(again);
  e2.Indent("", "  ");
  ASSERT_TRUE(e2.Encode(got));
  EXPECT_EQ(again, out);
}

TEST(RoundTrip, GoldensAreWellFormed) {
  for (const char* name : {"object_content.xml", "reply.xml"}) {
    // An independent parser judges the fixtures, so an error shared by the encoder and decoder
    // here cannot hide. The test needs xmllint on the path: without it the shell reports a nonzero
    // status and the test fails.
    auto r = platform::testing::RunShell("xmllint --noout " + std::string(OZV_TEST_SRCDIR) + "/testdata/" + name);
    EXPECT_EQ(r.status, 0) << name << ": " << r.output;
  }
}

// A property-retrieval reply as a server writes it: its own prefixes, references, typed values
// and a cause chain.
TEST(RoundTrip, HandWrittenReply) {
  const std::string doc = Golden("reply.xml");
  Decoder d = RegistryDecoder(doc);
  ty::RetrieveResult got;
  // The records sit inside the envelope: find the result element and decode it.
  for (;;) {
    // A failed token leaves the test through the assertion, which is also how the loop ends if the
    // document holds no returnval element.
    auto tok = d.Token();
    ASSERT_TRUE(tok) << tok.error().Message();
    auto* se = std::get_if<StartElement>(&*tok);
    if (se && se->Name.Local == "returnval") {
      // The start tag has already been consumed, so it is handed over and decoding goes on from
      // there. The pointer aims into tok and is good for this pass of the loop only.
      auto st = d.DecodeElement(&got, *se);
      ASSERT_TRUE(st) << st.error().Message();
      break;
    }
  }
  EXPECT_EQ(got.Token, "1");
  ASSERT_EQ(got.Objects.size(), 2u);
  const ty::ObjectContent& vm = got.Objects[0];
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(vm.Obj, (ty::ManagedObjectReference{"VirtualMachine", "vm-7", "guid"}));
  ASSERT_EQ(vm.PropSet.size(), 4u);
  EXPECT_TRUE(vm.PropSet[0].Val == rt::Any::Of(std::string("db & cache")));
  EXPECT_TRUE(vm.PropSet[1].Val == rt::Any::Of(ty::ManagedObjectReference{"Folder", "group-v3", ""}));
  ty::ArrayOfManagedObjectReference refs;
  refs.ManagedObjectReference = {{"Datastore", "ds-1", ""}, {"Datastore", "ds-2", ""}};
  EXPECT_TRUE(rt::DeepEqual(vm.PropSet[2].Val, rt::Any::Of(refs)));
  EXPECT_TRUE(vm.PropSet[3].Val == rt::Any::Of(std::int32_t{4}));
  ASSERT_EQ(vm.MissingSet.size(), 1u);
  // Get gives the fault as its base type, enough to follow FaultCause; the concrete type is
  // checked by its name, and As reaches the members that only the concrete type has.
  const ty::MethodFault* mf = vm.MissingSet[0].Fault.Fault.Get();
  ASSERT_NE(mf, nullptr);
  EXPECT_EQ(vm.MissingSet[0].Fault.Fault.type().String(), "*types.InvalidState");
  ASSERT_TRUE(mf->FaultCause.has_value());
  EXPECT_EQ(mf->FaultCause->LocalizedMessage, "level 1");
  const ty::MethodFault* level1 = mf->FaultCause->Fault.Get();
  ASSERT_NE(level1, nullptr);
  EXPECT_EQ(mf->FaultCause->Fault.type().String(), "*types.FileNotFound");
  EXPECT_EQ(mf->FaultCause->Fault.As<ty::FileNotFound>()->FileFault.File, "/vmfs/a");
  ASSERT_TRUE(level1->FaultCause.has_value());
  EXPECT_EQ(level1->FaultCause->LocalizedMessage, "level 2");
  EXPECT_EQ(level1->FaultCause->Fault.type().String(), "*types.MethodFault");
  EXPECT_EQ(got.Objects[1].Obj.Value, "host-9");
  EXPECT_TRUE(got.Objects[1].PropSet.empty());
}

TEST(ByteSlice, ElementPerByte) {
  ty::ArrayOfByte a;
  a.Byte.value = {0, 127, 128, 255};
  auto out = Marshal(a);
  ASSERT_TRUE(out);
  // Bytes are written as signed numbers: 128 - 256 = -128 and 255 - 256 = -1. Reading takes the
  // low eight bits again, which restores the original values.
  EXPECT_EQ(*out, "<ArrayOfByte><byte>0</byte><byte>127</byte><byte>-128</byte><byte>-1</byte></ArrayOfByte>");
  ty::ArrayOfByte back;
  Decoder d(*out);
  ASSERT_TRUE(d.Decode(&back));
  EXPECT_EQ(back.Byte.value, a.Byte.value);
  a.Byte.value.Reset();
  EXPECT_EQ(*Marshal(a), "<ArrayOfByte></ArrayOfByte>");

  // Expected results for single documents. Numbers up to 255 and negative ones are taken by their
  // low eight bits, so -129 gives 127; 256 is refused as overflow, and 40000 already fails to
  // parse because it exceeds 32767. A comment splits the text into two runs, and each run adds a
  // byte, while an element without text adds none.
  struct Case {
    std::string name, content;
    std::string want;  // bytes as numbers, or "!" and the error
  } cases[] = {
      {"overflow", "<byte>256</byte>", "!parsing \"byte\": uint8 overflow"},
      {"leading blank", "<byte> 5</byte>", "!strconv.ParseInt: parsing \" 5\": invalid syntax"},
      {"outside 16 bits", "<byte>40000</byte>", "!strconv.ParseInt: parsing \"40000\": value out of range"},
      {"empty element", "<byte></byte><byte/>", ""},
      {"two texts", "<byte>1<!--c-->2</byte>", "1 2"},
      {"low bits", "<byte>-129</byte><byte>-1</byte><byte>255</byte>", "127 255 255"},
      {"nested text counts", "<byte><x>3</x></byte>", "3"},
      {"appended in order", "<byte>9</byte><other/><byte>8</byte>", "9 8"},
  };
  for (const auto& c : cases) {
    Decoder dc("<ArrayOfByte>" + c.content + "</ArrayOfByte>");
    ty::ArrayOfByte got;
    auto st = dc.Decode(&got);
    std::string have;
    for (auto b : got.Byte.value) have += (have.empty() ? "" : " ") + std::to_string(b);
    // Bytes collected before an error are left out of the comparison; the exclamation mark keeps
    // an error message from being mistaken for a list of bytes.
    EXPECT_EQ(st ? have : "!" + st.error().Message(), c.want) << c.name;
  }
}

// A cause chain nested as deep as the decoder allows: elements alternate between a fault and its
// cause, each one level deeper.
std::string FaultChain(int levels) {
  std::string doc = "<LocalizedMethodFault xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
  // Odd levels open a fault and even ones a faultCause. With levels = 3 the nesting is fault,
  // faultCause, fault, below the root.
  for (int d = 1; d <= levels; ++d) doc += d % 2 ? "<fault xsi:type=\"InvalidState\">" : "<faultCause>";
  // Counting down with the same odd and even rule closes the elements in reverse order, so the
  // tags match for both odd and even depths.
  for (int d = levels; d >= 1; --d) doc += d % 2 ? "</fault>" : "</faultCause>";
  return doc + "</LocalizedMethodFault>";
}

TEST(RoundTrip, DeepCauseChainsDecodeUpToTheLimitAndAreDestroyed) {
  {
    // The root element takes one level itself, so this is the deepest chain that still fits.
    Decoder d = RegistryDecoder(FaultChain(kMaxUnmarshalDepth - 1));
    ty::LocalizedMethodFault f;
    auto st = d.Decode(&f);
    ASSERT_TRUE(st) << st.error().Message();
    int links = 0;
    for (const ty::LocalizedMethodFault* at = &f; at->Fault.Get() && at->Fault.Get()->FaultCause;
         at = at->Fault.Get()->FaultCause.get())
      ++links;
    // Only even levels add a link, so the count is half the levels rounded down: 5 levels hold
    // causes at levels 2 and 4, which makes 2 links.
    EXPECT_EQ(links, (kMaxUnmarshalDepth - 1) / 2);
    // Written again, read back and written once more: the same bytes and an equal value; a copy
    // is equal too until its deepest cause changes.
    auto out = Marshal(f);
    ASSERT_TRUE(out);
    Decoder again = RegistryDecoder(*out);
    ty::LocalizedMethodFault back;
    ASSERT_TRUE(again.Decode(&back));
    EXPECT_EQ(*Marshal(back), *out);
    EXPECT_TRUE(back == f);
    ty::LocalizedMethodFault copy = f;
    EXPECT_TRUE(copy == f);
    ty::LocalizedMethodFault* last = &copy;
    while (last->Fault.Get() && last->Fault.Get()->FaultCause) last = last->Fault.Get()->FaultCause.get();
    // The only difference now lies in the last link, so the comparison has to walk to the end. It
    // also shows that the copy owns its links: if they were shared, the change would appear in f
    // too and both would stay equal.
    last->LocalizedMessage = "changed";
    EXPECT_FALSE(copy == f);
  }
  // One level more than above, and the root pushes the nesting past the limit.
  Decoder d = RegistryDecoder(FaultChain(kMaxUnmarshalDepth));
  ty::LocalizedMethodFault f;
  auto st = d.Decode(&f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exceeded max depth");

  // Built by hand far deeper than any document may nest: destroying it must not recurse per link.
  ty::LocalizedMethodFault top;
  ty::LocalizedMethodFault* at = &top;
  for (int i = 0; i < 100000; ++i) {
    at->Fault.Set(ty::InvalidState{});
    // The reference is taken after Set, because it must point into the fault just stored. Each new
    // link is owned by the one before it, so the whole chain hangs on top and goes away when top
    // leaves scope; the check is that the test gets past that point.
    auto& cause = at->Fault.Get()->FaultCause;
    cause.emplace(ty::LocalizedMethodFault{});
    at = cause.get();
  }
}

// A fault whose causes nest `levels` elements deep, each cause with its message (500 levels take
// about 35 KB).
std::string MessagedFaultChain(int levels) {
  std::string doc = "<LocalizedMethodFault xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
  // Each level puts a small child element before the nested one, so the walk must finish a sibling
  // and then go deeper within the same record.
  for (int d = 1; d <= levels; ++d)
    doc += d % 2 ? "<fault xsi:type=\"InvalidState\"><faultMessage><key>k</key></faultMessage>"
                 : "<faultCause><localizedMessage>the cause</localizedMessage>";
  for (int d = levels; d >= 1; --d) doc += d % 2 ? "</fault>" : "</faultCause>";
  return doc + "<localizedMessage>m</localizedMessage></LocalizedMethodFault>";
}

// A caller on a small thread reads and writes a deeply nested fault: the walk moves to a fresh
// stack wherever the one it is on runs short, not after a fixed count of levels that the first
// stack must hold.
TEST(RoundTrip, DeepDocumentsOnSmallThreads) {
  const std::string chain = MessagedFaultChain(500);
  // A pair of levels takes 151 characters, so 250 pairs make 37750 and clear this bound; a chain
  // that became much shorter would no longer test what is intended.
  ASSERT_GT(chain.size(), 30000u);
  for (std::size_t stack_bytes : {std::size_t{64} << 10, std::size_t{256} << 10}) {
    // The ten spare levels leave room for the root and for the faultMessage and key elements
    // inside the deepest fault, so the depth limit does not get in the way of the stack check.
    for (int levels : {500, kMaxUnmarshalDepth - 10}) {
      SCOPED_TRACE(fmt::format("{} levels on {} KiB", levels, stack_bytes >> 10));
      const std::string doc = levels == 500 ? chain : MessagedFaultChain(levels);
      // The preset text tells a lambda that did not run from one that succeeded, which leaves an
      // empty string. The results are captured by reference and read below, so the thread has to
      // be finished by then.
      std::string decoded = "not run", written = "not run";
      std::size_t links = 0;
      ASSERT_TRUE(platform::stack::RunOnThread(
          [&] {
            Decoder d = RegistryDecoder(doc);
            // The root record lives on the heap to spare the small stack. It belongs to the
            // lambda, so the long chain is also destroyed on that small thread.
            auto f = std::make_unique<ty::LocalizedMethodFault>();
            auto st = d.Decode(f.get());
            decoded = st ? "" : st.error().Message();
            for (const ty::LocalizedMethodFault* at = f.get(); at->Fault.Get() && at->Fault.Get()->FaultCause;
                 at = at->Fault.Get()->FaultCause.get())
              ++links;
            auto out = Marshal(*f);
            written = out ? "" : out.error().Message();
          },
          stack_bytes));
      EXPECT_EQ(decoded, "");
      EXPECT_EQ(links, static_cast<std::size_t>(levels / 2));
      EXPECT_EQ(written, "");
    }
  }
}

// Atomic because the count is raised on the thread whose stack runs short and read by the test's
// own thread.
std::atomic<int> moves{0};
// Counts the move and then makes it for real, passing on whether it worked, so decoding still has
// a fresh stack to go on with.
bool CountingRunner(const std::function<void()>& fn) {
  ++moves;
  return platform::stack::RunOnThread(fn, platform::stack::kFreshStackBytes);
}

// A long list at the depth where a small thread's stack runs short moves to a fresh stack once
// for all its members, not once for each: at whatever depth the list stands, the moves stay few.
TEST(RoundTrip, MembersWhereTheStackRunsShortMoveTogether) {
  const auto before = SetFreshStackRunner(&CountingRunner);
  int most = 0;
  // Each extra level shifts the list a little further down the stack, so the sweep is meant to
  // bring it to the point where the stack runs short. With levels = 2 the list stands inside two
  // KeyAnyValue slots below the root.
  for (int levels = 1; levels <= 120; ++levels) {
    std::string open, close;
    for (int l = 0; l < levels; ++l) {
      open += "<value xsi:type=\"KeyAnyValue\">";
      close += "</value>";
    }
    std::string doc = "<KeyAnyValue xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + open +
                      "<value xsi:type=\"ArrayOfAnyType\">";
    // The xsd prefix is not declared anywhere in this document, and decoding is still expected to
    // succeed.
    for (int i = 0; i < 500; ++i) doc += "<anyType xsi:type=\"xsd:int\">1</anyType>";
    doc += "</value>" + close + "</KeyAnyValue>";
    // Counting starts anew for each depth, so the maximum below is that of a single decode and not
    // a sum over the sweep.
    moves = 0;
    std::string err = "not run";
    // The thread gets only 32 KiB more than kChildrenReserve, which makes the stack run short
    // within the depths tried.
    ASSERT_TRUE(platform::stack::RunOnThread(
        [&] {
          Decoder d = RegistryDecoder(doc);
          ty::KeyAnyValue v;
          auto st = d.Decode(&v);
          err = st ? "" : st.error().Message();
        },
        kChildrenReserve + (std::size_t{32} << 10)));
    EXPECT_EQ(err, "") << levels;
    most = std::max(most, moves.load());
  }
  SetFreshStackRunner(before);
  // Without at least one move the upper bound would prove nothing. Moving once per member would
  // give counts in the hundreds for 500 members, far above 3.
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 3);
}

// Without memory for a fresh stack, a walk whose stack runs short is refused rather than walked
// on down the caller's stack; a shallow one needs no fresh stack.
TEST(RoundTrip, NoFreshStackIsAnError) {
  // This runner reports failure without calling the function, as if no stack could be had.
  const auto before = SetFreshStackRunner([](const std::function<void()>&) { return false; });
  ty::LocalizedMethodFault shallow;
  // Twenty levels on the test's own stack must decode although the runner refuses, which shows
  // that no fresh stack was asked for.
  Decoder a = RegistryDecoder(FaultChain(20));
  EXPECT_TRUE(a.Decode(&shallow));
  std::string refused, written;
  ASSERT_TRUE(platform::stack::RunOnThread(
      [&] {
        Decoder b = RegistryDecoder(FaultChain(1000));
        ty::LocalizedMethodFault deep;
        auto st = b.Decode(&deep);
        refused = st ? "" : st.error().Message();
        // On 64 KiB even the shallow fault with its ten causes needs a fresh stack to be written,
        // so the encoder has to report the refusal as well.
        auto out = Marshal(shallow);
        written = out ? "" : out.error().Message();
      },
      std::size_t{64} << 10));
  SetFreshStackRunner(before);
  EXPECT_EQ(refused, kNoFreshStack);
  EXPECT_EQ(written, kNoFreshStack);
}

// A server may name any registered type, a primitive or nonsense in any xsi:type: the decode ends
// in a value or an error, never in a programming error.
TEST(RoundTrip, EveryTypeNameInEverySlot) {
  const std::string base = Golden("object_content.xml");
  // The prefix and attribute as they stand in the fixture; the search depends on this exact
  // spelling.
  const std::string marker = "_XMLSchema-instance:type=\"";
  std::vector<std::string> names = {"xsd:int", "xsd:dateTime", "xsd:base64Binary", "xs:unsignedLong", "", "x:y:z"};
  for (std::size_t i = 0; i < ty::kNameTables.nnames; ++i)
    names.emplace_back(platform::rtype::NameAt(ty::kNameTables, i));
  int decoded = 0;
  for (const auto& name : names) {
    std::string doc;
    // Each pass copies the text up to and including the marker, puts in the new name and goes on
    // at the closing quote, which the next piece copies. So type="old"> becomes type="xsd:int">.
    // When no marker is left, the rest is copied whole. One round gives every marked slot the same
    // name.
    for (std::size_t at = 0;;) {
      auto found = base.find(marker, at);
      doc += base.substr(at, found == std::string::npos ? std::string::npos : found + marker.size() - at);
      if (found == std::string::npos) break;
      doc += name;
      at = base.find('"', found + marker.size());
    }
    Decoder d = RegistryDecoder(doc);
    ty::ObjectContent oc;
    decoded += d.Decode(&oc) ? 1 : 0;
  }
  // Many names do not fit their slots and may fail; at least one success shows that the rewritten
  // documents are still readable at all.
  EXPECT_GT(decoded, 0);
}

// Every mutation of the fixtures ends in a value or an error.
TEST(RoundTrip, MutatedDocumentsDecodeOrFail) {
  // The fixed seed gives the same sequence of numbers on every run, so a failure can be repeated.
  std::mt19937 rng(46);
  const std::string alphabet = "<>/=\"'&;:!?-[] \nax0";
  for (const char* name : {"object_content.xml", "reply.xml"}) {
    const std::string base = Golden(name);
    int decoded = 0;
    for (int i = 0; i < 800; ++i) {
      std::string doc = base;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        std::size_t at = rng() % doc.size();
        // Three kinds of damage: one character replaced, mostly by markup; one to eight characters
        // removed, fewer at the end of the text; or a piece of up to 40 characters copied from
        // elsewhere in the document, which can double or misplace tags.
        switch (rng() % 3) {
          case 0:
            doc[at] = alphabet[rng() % alphabet.size()];
            break;
          case 1:
            doc.erase(at, 1 + rng() % 8);
            break;
          default:
            doc.insert(at, doc.substr(rng() % doc.size(), 1 + rng() % 40));
        }
        // The next edit takes a remainder by the length, which must not be zero.
        if (doc.empty()) doc = "<";
      }
      Decoder d = RegistryDecoder(doc);
      if (std::string(name) == "reply.xml") {
        ty::RetrieveResult r;
        while (true) {
          // Damage may have removed the returnval element, so a failed token simply ends the walk,
          // and the document does not count as decoded.
          auto tok = d.Token();
          if (!tok) break;
          auto* se = std::get_if<StartElement>(&*tok);
          if (se && se->Name.Local == "returnval") {
            decoded += d.DecodeElement(&r, *se) ? 1 : 0;
            break;
          }
        }
      } else {
        ty::ObjectContent oc;
        decoded += d.Decode(&oc) ? 1 : 0;
      }
    }
    EXPECT_GT(decoded, 0) << name;
  }
}

// Every byte-list member of the schema's records, alone and in lists: bytes that XML text cannot
// carry (they would come back as other bytes) fail the writing with the field's name; bytes that
// are text come back whole.
TEST(RoundTrip, ByteListsOfTheSchemaAreKeptWholeOrRefused) {
  const rt::Type list_of_bytes = rt::SliceOf(rt::Bytes());
  // The explicit length is needed because the text begins with a zero byte, where a plain literal
  // would end.
  const std::string bad = std::string("\x00\x01\x80\xFF", 4);
  // Whitespace controls, markup characters, and UTF-8 sequences of two and four bytes. The
  // carriage return is the delicate one, since XML line-end rules turn a bare one into a line
  // feed.
  const std::string good = "ok\t\r\n<&>\xC3\xA9\xF0\x9F\x98\x80";
  auto bytes_of = [](const std::string& b) {
    rt::List<std::uint8_t> l;
    l.SetEmpty();
    for (char c : b) l.push_back(static_cast<std::uint8_t>(c));
    return l;
  };
  // Counts of the members visited, compared with lower bounds at the end, so that a filter which
  // skips too much cannot let the test pass without checking anything.
  int singles = 0, lists = 0;
  for (std::size_t i = 0; i < ty::kNameTables.nnames; ++i) {
    const std::string name(platform::rtype::NameAt(ty::kNameTables, i));
    auto [t, ok] = ty::TypeFunc()(name);
    // Only names that resolve to a struct bearing that same name go on; a name that leads to a
    // differently named type is skipped.
    if (!ok || t.kind() != rt::Kind::kStruct || t.Name() != name) continue;
    for (std::size_t f = 0; f < t.NumField(); ++f) {
      const rt::Field field = t.FieldAt(f);
      const rt::Type ft = field.type();
      if (ft != rt::Bytes() && ft != list_of_bytes) continue;
      // The element name is the part of the tag before the first comma, or the whole tag if it has
      // none.
      const std::string wire(field.Tag("xml").substr(0, field.Tag("xml").find(',')));
      SCOPED_TRACE(name + "." + wire);
      (ft == rt::Bytes() ? singles : lists)++;
      for (const std::string* content : {&bad, &good}) {
        void* v = rt::New(t);
        // The member is reached by its offset in the raw record, so the rest keeps its initial
        // state and only this member can cause the refusal.
        void* slot = static_cast<char*>(v) + field.offset;
        if (ft == rt::Bytes()) {
          *static_cast<rt::List<std::uint8_t>*>(slot) = bytes_of(*content);
        } else {
          // The offending member second: the first goes unharmed, the list is still refused.
          auto& l = *static_cast<rt::List<rt::List<std::uint8_t>>*>(slot);
          l = {bytes_of("first"), bytes_of(*content)};
        }
        auto written = Marshal(t, v);
        if (content == &bad) {
          ASSERT_FALSE(written);
          // The offset is counted within the offending list member: it is 0 even though the five
          // bytes of "first" come before it in the outer list.
          EXPECT_EQ(written.error().Message(),
                    "xml: " + name + "." + wire + ": byte 0x00 at offset 0 cannot be written as XML text");
          EXPECT_NE(platform::errors::As<ByteTextError>(written.error()), nullptr);
        } else {
          ASSERT_TRUE(written) << written.error().Message();
          void* back = rt::New(t);
          Decoder d = RegistryDecoder(*written);
          // The decoder expects the address of a pointer to the record. The temporary that holds
          // this pointer lives until the end of the full expression, which covers the call.
          auto st = d.Decode(rt::PointerTo(t), std::make_unique<rt::PtrData>(rt::PtrData{back}).get());
          ASSERT_TRUE(st) << st.error().Message();
          EXPECT_TRUE(rt::Equal(ft, slot, static_cast<char*>(back) + field.offset)) << *written;
          rt::Delete(t, back);
        }
        rt::Delete(t, v);
      }
    }
  }
  std::printf("byte lists of the schema: %d single, %d lists\n", singles, lists);
  // The schema as it stands holds nine single ones and three lists of them.
  EXPECT_GE(singles, 9);
  EXPECT_GE(lists, 3);
}

}  // namespace
}  // namespace stratolink::oxla25::xml
