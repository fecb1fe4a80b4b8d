/*
 * Checks that a fault turned into an error still gives its message, its typed value, its JSON form
 * and its match against a target fault. Faults are built in memory, put through WrapSoapFault or
 * WrapOxlaFault, and the concrete error is reached with errors::As where more than the message is
 * needed. Tables of named rows drive the message, JSON and matching tests, with SCOPED_TRACE
 * telling which row failed. A SOAP error shares its fault with the test instead of copying it, so
 * a test can look at both sides after a change.
 */
#include "stratolink/oxla25/soap/fault.h"

#include <gtest/gtest.h>

#include "stratolink/oxla25/types/records/FileFault.gen.h"
#include "stratolink/oxla25/types/records/FileNotFound.gen.h"
#include "stratolink/oxla25/types/records/ID.gen.h"
#include "stratolink/oxla25/types/records/InvalidState.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/MethodFault.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"
#include "stratolink/oxla25/types/records/OxlaFault.gen.h"
#include "stratolink/oxla25/types/records/Permission.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/types/values.h"

namespace stratolink::oxla25::soap {
namespace {

namespace rt = ::platform::rtype;

// XMLName stays unset, so MarshalJSON falls back to the envelope namespace and "Fault" unless a
// test sets the name afterwards; the pointer is to a non-const Fault to allow that.
std::shared_ptr<Fault> MakeFault(std::string code, std::string string, rt::Any detail) {
  auto f = std::make_shared<Fault>();
  f->Code = std::move(code);
  f->String = std::move(string);
  f->Detail.Fault = std::move(detail);
  return f;
}

// Message() tries the fault string, then the type name of the detail, then "unknown fault".
// RecordName strips pointers, so a detail held by value and one held by reference both read
// "FileNotFound".
TEST(WrapSoapFault, MessageIsCodeAndStringOrTheDetailsType) {
  types::FileNotFound by_value;
  struct Case {
    std::string name;
    std::shared_ptr<Fault> fault;
    // For the 50 MiB row this is 4096 letters followed by "... (52424704 more bytes)", since
    // 52428800 - 4096 = 52424704.
    std::string want;
  } cases[] = {
      {"string", MakeFault("ServerFaultCode", "Permission to perform this operation was denied.", rt::Any()),
       "ServerFaultCode: Permission to perform this operation was denied."},
      {"no string, detail by value", MakeFault("ServerFaultCode", "", rt::Any::Of(by_value)), "ServerFaultCode: FileNotFound"},
      {"no string, detail by reference", MakeFault("ServerFaultCode", "", rt::Any(BaseMethodFault(by_value))),
       "ServerFaultCode: FileNotFound"},
      {"no string, no detail", MakeFault("ServerFaultCode", "", rt::Any()), "ServerFaultCode: unknown fault"},
      // The server's text never reaches a terminal raw, nor whole when it is huge.
      {"a string that forges lines and colours", MakeFault("ServerFaultCode", "denied\r\nSHA-1 Thumbprint: FA:KE\x1b[0m", rt::Any()),
       R"(ServerFaultCode: "denied\r\nSHA-1 Thumbprint: FA:KE\x1b[0m")"},
      {"a code that does", MakeFault("Server\nFaultCode", "x", rt::Any()), R"("Server\nFaultCode": x)"},
      {"a string of 50 MiB", MakeFault("ServerFaultCode", std::string(50 << 20, 'w'), rt::Any()),
       "ServerFaultCode: " + std::string(4096, 'w') + "... (" + std::to_string((50 << 20) - 4096) + " more bytes)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(WrapSoapFault(tc.fault).Message(), tc.want);
  }
  // The fault itself keeps the text whole, as the server sent it.
  auto forged = MakeFault("ServerFaultCode", "a\nb", rt::Any());
  // The error needs a name here: As gives a raw pointer into the object it owns, and that pointer
  // is used in later statements.
  const ::platform::errors::Error err = WrapSoapFault(forged);
  const auto* held = ::platform::errors::As<SoapFaultError>(err);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->SoapFault().String, "a\nb");
}

// A record held by value is not itself assignable to the fault interface, but a pointer to it is,
// so Fault() takes its second branch and fills the result through that pointer.
TEST(WrapSoapFault, FaultGivesAReferenceToACopyOfAValueDetail) {
  types::FileNotFound nf;
  nf.FileFault.File = "[ds] a.vmdk";
  auto f = MakeFault("ServerFaultCode", "", rt::Any::Of(nf));
  auto err = WrapSoapFault(f);
  const auto* sfe = ::platform::errors::As<SoapFaultError>(err);
  ASSERT_NE(sfe, nullptr);
  BaseMethodFault got = sfe->Fault();
  ASSERT_NE(got.As<types::FileNotFound>(), nullptr);
  // Writes through the returned reference; if it pointed into the shared fault, both checks below
  // would read "changed".
  got.As<types::FileNotFound>()->FileFault.File = "changed";
  EXPECT_EQ(f->Detail.Fault.As<types::FileNotFound>()->FileFault.File, "[ds] a.vmdk");
  // A second call copies again from the untouched detail, so callers do not see each other's
  // edits.
  EXPECT_EQ(sfe->Fault().As<types::FileNotFound>()->FileFault.File, "[ds] a.vmdk");

  // A reference is given back as the fault it is; a value outside the fault family gives none.
  auto by_ref = WrapSoapFault(MakeFault("c", "s", rt::Any(BaseMethodFault(nf))));
  EXPECT_NE(::platform::errors::As<SoapFaultError>(by_ref)->Fault().As<types::FileNotFound>(), nullptr);
  types::ID not_a_fault;
  // The nil detail returns before its type is looked at; the ID and the string fail both as held
  // and as a pointer, which leaves the result nil.
  for (const rt::Any& detail : {rt::Any(), rt::Any::Of(not_a_fault), rt::Any::Of(std::string("x"))})
    EXPECT_TRUE(::platform::errors::As<SoapFaultError>(WrapSoapFault(MakeFault("c", "s", detail)))->Fault().IsNil());
  // OxlaFault hands out the stored detail itself, so its type is still the plain record and not
  // the pointer that Fault() works with.
  EXPECT_EQ(OxlaFault(*f).type(), rt::TypeOf<types::FileNotFound>());
}

TEST(WrapSoapFault, MarshalJSONWritesTheFaultByFieldNamesAndItsValueWithoutTypeName) {
  types::FileNotFound nf;
  nf.FileFault.File = "[ds] a.vmdk";
  types::InvalidState outer;
  types::LocalizedMethodFault cause;
  cause.Fault = nf;
  cause.LocalizedMessage = "gone";
  // Puts a fault two levels down, to show that the type name is left out for nested values as well
  // as for the detail itself.
  outer.OxlaFault.MethodFault.FaultCause = cause;
  // Shared start of the rows whose XMLName is empty; it ends after the comma, so those rows
  // continue at "Code".
  const std::string head =
      R"({"Fault":{"XMLName":{"Space":"http://schemas.xmlsoap.org/soap/envelope/","Local":"Fault"},)";
  auto named = MakeFault("ServerFaultCode", "", rt::Any::Of(types::NotFound{}));
  // MarshalJSON splits at the last blank: "urn:oxla25" becomes Space and "NotFoundFault" becomes
  // Local.
  named->XMLName = "urn:oxla25 NotFoundFault";
  struct Case {
    std::string name;
    std::shared_ptr<Fault> fault;
    std::string want;
  } cases[] = {
      {"value detail", MakeFault("ServerFaultCode", "", rt::Any::Of(nf)),
       head + R"("Code":"ServerFaultCode","String":"","Detail":{"Fault":{"file":"[ds] a.vmdk"}}}})"},
      {"reference detail", MakeFault("ServerFaultCode", "s", rt::Any(BaseMethodFault(nf))),
       head + R"("Code":"ServerFaultCode","String":"s","Detail":{"Fault":{"file":"[ds] a.vmdk"}}}})"},
      {"a cause inside the detail has no type name either", MakeFault("c", "s", rt::Any::Of(outer)),
       head + R"("Code":"c","String":"s","Detail":{"Fault":{"faultCause":{"fault":{"file":"[ds] a.vmdk"},)"
              R"("localizedMessage":"gone"}}}}})"},
      {"no detail", MakeFault("c", "", rt::Any()), head + R"("Code":"c","String":"","Detail":{"Fault":null}}})"},
      {"texts quoted as JSON", MakeFault("a\"b", "<x>\n", rt::Any()),
       head + R"("Code":"a\"b","String":"\u003cx\u003e\n","Detail":{"Fault":null}}})"},
      {"a fault of a JSON reply names its own element", named,
       R"({"Fault":{"XMLName":{"Space":"urn:oxla25","Local":"NotFoundFault"},)"
       R"("Code":"ServerFaultCode","String":"","Detail":{"Fault":{}}}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The temporary error lives until the end of this full expression, and MarshalJSON returns its
    // text by value, so got stays valid afterwards.
    auto got = ::platform::errors::As<SoapFaultError>(WrapSoapFault(tc.fault))->MarshalJSON();
    // Must come before *got is read; a failure here leaves the whole test, so later rows do not
    // run.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(WrapOxlaFault, MessageIsTheRecordNameAndFaultGivesItBack) {
  auto err = WrapOxlaFault(types::FileNotFound{});
  EXPECT_EQ(err.Message(), "FileNotFound");
  EXPECT_NE(::platform::errors::As<OxlaFaultError>(err)->Fault().As<types::FileNotFound>(), nullptr);
}

// Both error classes are fault::Holder, which gives Is one way to get at the fault whichever
// wrapper carries it.
TEST(FaultIs, MatchesThroughTheFaultErrors) {
  types::InvalidState outer;
  types::LocalizedMethodFault cause;
  cause.Fault = types::FileNotFound{};
  // The outer type differs from the target, so a match on it has to come from the cause; the row
  // with a bare InvalidState shows that the type alone does not match.
  outer.OxlaFault.MethodFault.FaultCause = cause;
  const BaseMethodFault target = types::FileNotFound{};
  struct Case {
    std::string name;
    ::platform::errors::Error err;
    bool want;
  } cases[] = {
      {"soap fault, value detail", WrapSoapFault(MakeFault("c", "", rt::Any::Of(types::FileNotFound{}))), true},
      {"soap fault wrapped, cause holds it",
       ::platform::errors::Wrap(WrapSoapFault(MakeFault("c", "", rt::Any::Of(outer))), "powering on"), true},
      {"soap fault, other type", WrapSoapFault(MakeFault("c", "", rt::Any::Of(types::InvalidState{}))), false},
      {"soap fault, no detail", WrapSoapFault(MakeFault("c", "s", rt::Any())), false},
      {"oxla fault", WrapOxlaFault(types::FileNotFound{}), true},
      {"oxla fault, cause holds it", WrapOxlaFault(outer), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(::stratolink::fault::Is(tc.err, target), tc.want);
  }
}

}  // namespace
}  // namespace stratolink::oxla25::soap
