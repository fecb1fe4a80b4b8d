/*
 * Pins the JSON behaviour of the CPI add-on records, above all NimbaraCPI, whose two optional
 * records have their keys written beside its own. Text is parsed and decoded into records, the
 * presence of each optional record is checked, and the records are encoded again. Further tests
 * cover error messages, case-folded keys, empty forms and the independence of deep copies.
 */
#include "apis/addonconfigs/cpi/v1alpha1/types.gen.h"

#include <gtest/gtest.h>

#include "pkg/api/apitest/golden.h"
#include "platform/gojson/gojson.h"

namespace apis::addonconfigs::cpi::v1alpha1 {
namespace {

namespace runtime = ::pkg::api::runtime;

template <typename T>
std::string Encode(const T& v) {
  return platform::gojson::Marshal(runtime::ToJSON(v));
}

// Parsing and filling the record are two steps that fail through the same Status. When the text
// does not parse, v is left untouched.
template <typename T>
pkg::api::errors::Status Decode(std::string_view text, T& v) {
  auto j = runtime::ParseJSON(text);
  if (!j) return pkg::api::errors::Fail(j.error());
  return runtime::FromJSON(*j, &v);
}

TEST(Kinds, GoldenWireFormsInRegistrationOrder) {
  auto kinds = KindPrototypes();
  // The names are read by index below, so a wrong size has to stop the test here.
  ASSERT_EQ(kinds.size(), 4u);
  EXPECT_EQ(kinds[0]->name, "KubevipCPIConfig");
  EXPECT_EQ(kinds[1]->name, "KubevipCPIConfigList");
  EXPECT_EQ(kinds[2]->name, "NimbaraCPIConfig");
  EXPECT_EQ(kinds[3]->name, "NimbaraCPIConfigList");
  auto got = pkg::api::apitest::WireForms(kinds);
  auto diff = pkg::api::apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

// The two optional records of NimbaraCPI stand beside `mode`: they are made when one of their keys
// is read and contribute keys only when present.
TEST(NimbaraCPI, InlineOptionalRecordsDecodeTable) {
  // The two flags tell whether each optional record exists after decoding. That is kept apart from
  // the text written again, because a record can exist and still write nothing.
  struct Case {
    std::string_view name;
    std::string_view in;
    bool non_paravirtual;
    bool paravirtual;
    std::string_view out;  // the form written again
  };
  // Written keys follow the declared order, not the input: nettaraVPC comes before zone in the
  // second case and after it in the output. The null case makes the paravirtual record but sets no
  // field in it, so the output is {}.
  const Case cases[] = {
      {"mode and datacenter side by side", R"({"mode":"m","datacenter":"dc"})", true, false,
       R"({"mode":"m","datacenter":"dc"})"},
      {"keys of both records", R"({"nettaraVPC":{"podIPPoolType":"p"},"zone":"z"})", true, true,
       R"({"zone":"z","nettaraVPC":{"podIPPoolType":"p"}})"},
      {"a key with a null value makes the record", R"({"verdelNettaraPodRoutingEnabled":null})", false, true, "{}"},
      {"unknown keys are ignored", R"({"other":1,"mode":"m"})", false, false, R"({"mode":"m"})"},
      {"empty object gives both absent", "{}", false, false, "{}"},
      {"nested record of the inline one", R"({"proxy":{"http_proxy":"h"}})", true, false,
       R"({"proxy":{"http_proxy":"h"}})"},
  };
  for (const auto& c : cases) {
    NimbaraCPI v;
    auto st = Decode(c.in, v);
    // A failed decode ends the whole test, not just this case; the expectations after it let the
    // remaining cases run.
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_EQ(v.non_paravirtual_config.has_value(), c.non_paravirtual) << c.name;
    EXPECT_EQ(v.paravirtual_config.has_value(), c.paravirtual) << c.name;
    EXPECT_EQ(Encode(v), c.out) << c.name;
  }
  // The table looks only at presence and text, so this checks that the values land in the right
  // fields and that an unread neighbour, zone, stays absent.
  NimbaraCPI v;
  ASSERT_TRUE(Decode(R"({"mode":"m","datacenter":"dc"})", v));
  EXPECT_EQ(*v.mode, "m");
  EXPECT_EQ(*v.non_paravirtual_config->datacenter, "dc");
  EXPECT_FALSE(v.non_paravirtual_config->zone);
}

// The error names the outer record, NimbaraCPI, and not the inline record that holds insecure,
// since the JSON has no level of its own for that record.
TEST(NimbaraCPI, InlineKeysReportTheirRecordOnBadInput) {
  NimbaraCPI v;
  auto st = Decode(R"({"insecure":"yes"})", v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal string into Go struct field NimbaraCPI.insecure of type bool");
}

// Case-folded reading finds the keys of the optional records too, and makes a record only for a
// key that matches one of its own.
TEST(NimbaraCPIConfig, FoldedKeysReachTheInlineRecords) {
  // Both keys differ from the declared ones only by case. An exact read ignores them without an
  // error, so success alone does not show that anything was set.
  const std::string_view text = R"({"spec":{"nimbaraCPI":{"DataCenter":"dc","MODE":"m"}}})";
  NimbaraCPIConfig exact;
  ASSERT_TRUE(runtime::Unmarshal(text, exact));
  EXPECT_FALSE(exact.spec.nimbara_cpi.non_paravirtual_config);
  EXPECT_FALSE(exact.spec.nimbara_cpi.mode);
  NimbaraCPIConfig folded;
  ASSERT_TRUE(runtime::Unmarshal(text, folded, {.fold_case = true}));
  ASSERT_TRUE(folded.spec.nimbara_cpi.non_paravirtual_config);
  EXPECT_EQ(*folded.spec.nimbara_cpi.non_paravirtual_config->datacenter, "dc");
  // DataCenter matches a key of the other record only, so this one must not be made.
  EXPECT_FALSE(folded.spec.nimbara_cpi.paravirtual_config);
  EXPECT_EQ(*folded.spec.nimbara_cpi.mode, "m");
}

TEST(Kinds, EdgeForms) {
  NimbaraCPIConfig cpi;
  EXPECT_EQ(runtime::Marshal(cpi), R"({"metadata":{},"spec":{"nimbaraCPI":{}},"status":{}})");
  auto& npv = cpi.spec.nimbara_cpi.non_paravirtual_config.emplace();
  // A present false is written. After the reset the record still exists but has no key to give, so
  // the output is the same {} as when the record was absent.
  npv.insecure = false;
  EXPECT_EQ(Encode(cpi.spec), R"({"nimbaraCPI":{"insecure":false}})");
  npv.insecure.reset();
  EXPECT_EQ(Encode(cpi.spec), R"({"nimbaraCPI":{}})");

  KubevipCPIConfigStatus kubevip;
  EXPECT_EQ(Encode(kubevip), "{}");
  // Present but empty text is written, so an empty secretRef can be told from an unset one.
  kubevip.secret_ref = "";
  EXPECT_EQ(Encode(kubevip), R"({"secretRef":""})");
  NimbaraCPIConfigStatus nimbara;
  EXPECT_EQ(Encode(nimbara), "{}");
  EXPECT_EQ(runtime::Marshal(KubevipCPIConfig{}), R"({"metadata":{},"spec":{},"status":{}})");
}

TEST(NimbaraCPIConfig, CopySharesNothing) {
  NimbaraCPIConfig src;
  // The nested optional records are filled through a reference into src, and the copy is then
  // changed at two depths: a string and a record below it.
  auto& t = src.spec.nimbara_cpi.non_paravirtual_config.emplace().nettarat.emplace();
  t.hovra_access_token = "token";
  t.route.emplace().router_path = "r";
  auto copy = src.DeepCopy();
  copy->spec.nimbara_cpi.non_paravirtual_config->nettarat->hovra_access_token->assign("other");
  copy->spec.nimbara_cpi.non_paravirtual_config->nettarat->route->router_path = "x";
  EXPECT_EQ(*t.hovra_access_token, "token");
  EXPECT_EQ(*t.route->router_path, "r");
  // The two strings must also sit in different buffers, not merely hold different text.
  EXPECT_NE(copy->spec.nimbara_cpi.non_paravirtual_config->nettarat->hovra_access_token->data(),
            t.hovra_access_token->data());
}

}  // namespace
}  // namespace apis::addonconfigs::cpi::v1alpha1
