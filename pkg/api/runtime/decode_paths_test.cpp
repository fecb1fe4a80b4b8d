// Reading JSON text straight into typed values must give exactly what decoding the parsed
// document gives: the same values (also those left behind by an error, and merged into a value
// that held some already) and the same error. Both paths read the kinds of every API package
// from their golden wire forms and test files, as is and mutated in many ways.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apis/addonconfigs/cni/v1alpha1/types.gen.h"
#include "apis/addonconfigs/cpi/v1alpha1/types.gen.h"
#include "apis/addonconfigs/csi/v1alpha1/types.gen.h"
#include "apis/cli/v1alpha1/types.gen.h"
#include "apis/config/v1alpha1/types.gen.h"
#include "apis/kubernetes/addons/v1alpha1/types.gen.h"
#include "apis/kubernetes/v1alpha1/types.gen.h"
#include "apis/run/v1alpha1/types.gen.h"
#include "apis/run/v1alpha2/types.gen.h"
#include "apis/run/v1alpha3/types.gen.h"
#include "external/cluster-api/api/core/v1beta1/types.gen.h"
#include "gantrix/api/v1alpha2/types.gen.h"
#include "gantrix/api/v1alpha6/types.gen.h"
#include "pkg/api/apiextensions/v1/types.gen.h"
#include "pkg/api/apitest/decode_paths.h"
#include "pkg/api/apitest/golden.h"
#include "pkg/api/mxc/v1alpha1/types.gen.h"
#include "pkg/api/runtime/codec.h"
#include "pkg/api/runtime/object.h"
#include "platform/gojson/gojson.h"
#include "platform/gojson/outline.h"

namespace pkg::api::runtime {
namespace {

namespace gojson = ::platform::gojson;

struct Package {
  std::string dir;
  std::span<const RecordType* const> kinds;
};

const std::vector<Package>& Packages() {
  static const std::vector<Package> packages = {
      {"apis/addonconfigs/cni/v1alpha1", apis::addonconfigs::cni::v1alpha1::KindPrototypes()},
      {"apis/addonconfigs/cpi/v1alpha1", apis::addonconfigs::cpi::v1alpha1::KindPrototypes()},
      {"apis/addonconfigs/csi/v1alpha1", apis::addonconfigs::csi::v1alpha1::KindPrototypes()},
      {"apis/cli/v1alpha1", apis::cli::v1alpha1::KindPrototypes()},
      {"apis/config/v1alpha1", apis::config::v1alpha1::KindPrototypes()},
      {"apis/kubernetes/addons/v1alpha1", apis::kubernetes::addons::v1alpha1::KindPrototypes()},
      {"apis/kubernetes/v1alpha1", apis::kubernetes::v1alpha1::KindPrototypes()},
      {"apis/run/v1alpha1", apis::run::v1alpha1::KindPrototypes()},
      {"apis/run/v1alpha2", apis::run::v1alpha2::KindPrototypes()},
      {"apis/run/v1alpha3", apis::run::v1alpha3::KindPrototypes()},
      {"external/cluster-api/api/core/v1beta1", external::cluster_api::api::core::v1beta1::KindPrototypes()},
      {"gantrix/api/v1alpha2", gantrix::api::v1alpha2::KindPrototypes()},
      {"gantrix/api/v1alpha6", gantrix::api::v1alpha6::KindPrototypes()},
      {"pkg/api/mxc/v1alpha1", pkg::api::mxc::v1alpha1::KindPrototypes()},
  };
  return packages;
}

std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(OZV_SOURCE_DIR) + "/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A document of one kind.
struct Doc {
  const RecordType* kind;
  std::string text;
  bool from_cluster = false;  // as a cluster sends it, not a golden form
};

const RecordType* KindNamed(const Package& p, std::string_view name) {
  for (const auto* k : p.kinds)
    if (k->name == name) return k;
  return nullptr;
}

// The golden wire forms of every package and the JSON files of its tests.
std::vector<Doc> Documents() {
  std::vector<Doc> docs;
  for (const auto& p : Packages()) {
    std::istringstream lines(ReadSource(p.dir + "/testdata/wire_forms.txt"));
    std::string line;
    while (std::getline(lines, line)) {
      const auto a = line.find(' ');
      const auto b = line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      if (const auto* k = KindNamed(p, std::string_view(line).substr(0, a))) docs.push_back({k, line.substr(b + 1)});
    }
  }
  const std::pair<const char*, const char*> files[] = {
      {"apis/kubernetes/v1alpha1", "apis/kubernetes/v1alpha1/testdata/kubernetesreleases.json"},
      {"apis/run/v1alpha3", "apis/run/v1alpha3/testdata/osimages.json"},
      {"apis/kubernetes/v1alpha1", "cmd/cli/ozv-plugin/kr/testdata/cluster/kubernetesreleases.json"},
      {"apis/run/v1alpha3", "cmd/cli/ozv-plugin/kr/testdata/cluster/osimages.json"},
  };
  for (const auto& [dir, file] : files) {
    std::string text = ReadSource(file);
    auto parsed = ParseJSON(text);
    if (!parsed || !parsed->contains("kind")) continue;
    for (const auto& p : Packages())
      if (p.dir == dir)
        if (const auto* k = KindNamed(p, (*parsed)["kind"].get<std::string>()))
          docs.push_back({k, std::move(text), true});
  }
  return docs;
}

// What reading `text` into a new object of `kind` (or one that first read `before`) leaves: the
// error, if any, and the object as written.
std::string Outcome(const RecordType& kind, std::string_view text, bool direct, const DecodeOptions& opts,
                    const std::string* before = nullptr) {
  auto obj = kind.make(kind);
  void* at = dynamic_cast<void*>(obj.get());
  if (before) {
    auto parsed = ParseJSON(*before);
    if (parsed) (void)DecodeValue(*kind.codec, *parsed, at, *before);
  }
  return apitest::ReadOnePath(*kind.codec, text, at, direct, opts);
}

// Compares both paths on one text; true when they agree.
bool Agree(const RecordType& kind, std::string_view text, const DecodeOptions& opts = {},
           const std::string* before = nullptr) {
  const std::string tree = Outcome(kind, text, false, opts, before);
  const std::string direct = Outcome(kind, text, true, opts, before);
  EXPECT_EQ(direct, tree) << kind.name << " <- " << text.substr(0, 2000);
  return direct == tree;
}

// Writes `v` as JSON text; `edit` may write a member's value its own way or add members.
struct Writer {
  // Called for every value with its position; returns true when it wrote the value itself.
  std::function<bool(const Json& v, std::size_t index, std::string& out)> value;
  // Called after the members of every object, to add more.
  std::function<void(const Json& obj, std::size_t index, std::string& out)> after;
  std::size_t count = 0;

  void Write(const Json& v, std::string& out) {
    const std::size_t index = count++;
    if (value && value(v, index, out)) return;
    if (v.is_object()) {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        gojson::AppendQuotedString(out, k, false);
        out += ':';
        Write(e, out);
      }
      if (after) after(v, index, out);
      out += '}';
    } else if (v.is_array()) {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        Write(v[i], out);
      }
      out += ']';
    } else {
      out += gojson::Marshal(v);
    }
  }
};

// Values of every kind and of the edges of the number types.
constexpr std::string_view kReplacements[] = {
    "null", "true", "false", "0", "-1", "1.5", "1e3", "-0", "2147483647", "2147483648", "-2147483648", "-2147483649",
    "9223372036854775808", "-9223372036854775809", "18446744073709551616", "1e400", "\"s\"",
    "\"2024-01-02T03:04:05Z\"", "\"\\u00e9\\ud800x\"", "\"\xff\"", "[]", "[1,\"a\"]", "{}", "{\"a\":1}", "\"1Gi\"",
};

std::vector<std::string> Mutations(const std::string& text) {
  std::vector<std::string> out;
  auto parsed = ParseJSON(text);
  if (!parsed) return out;
  const Json& doc = *parsed;
  std::size_t nodes = 0;
  {
    Writer w;
    std::string s;
    w.Write(doc, s);
    nodes = w.count;
  }
  // Values replaced by values of every kind (a few per value, turning through the list); in a
  // large document, values spread over it.
  const std::size_t stride = 1 + nodes / 20;
  for (std::size_t target = 1; target < nodes; target += stride) {
    for (std::size_t r = 0; r < 2; ++r) {
      const auto repl = r == 0 ? std::string_view("null") : kReplacements[1 + target % (std::size(kReplacements) - 1)];
      Writer w;
      w.value = [&](const Json&, std::size_t index, std::string& s) {
        if (index != target) return false;
        s += repl;
        return true;
      };
      std::string s;
      w.Write(doc, s);
      out.push_back(std::move(s));
    }
  }
  // A key of every object named again (the last value wins), and keys with another case.
  for (std::size_t target = 0; target < nodes; target += stride) {
    Writer w;
    bool added = false;
    w.after = [&](const Json& obj, std::size_t index, std::string& s) {
      if (index != target || obj.empty()) return;
      const std::string& k = obj.begin().key();
      const Json& v = obj.begin().value();
      s += ',';
      gojson::AppendQuotedString(s, k, false);
      s += ':';
      s += v.is_object() ? "{\"zz\":1}" : v.is_array() ? "[]" : v.is_string() ? "\"again\"" : "null";
      added = true;
    };
    std::string s;
    w.Write(doc, s);
    if (added) out.push_back(std::move(s));
  }
  std::string upper = text;
  for (std::size_t i = 0; i + 2 < upper.size(); ++i)
    if (upper[i] == '"' && upper[i + 1] >= 'a' && upper[i + 1] <= 'z') upper[i + 1] = static_cast<char>(upper[i + 1] - 32);
  out.push_back(upper);
  // Cut short.
  for (std::size_t n = 0; n < text.size(); n += 1 + text.size() / 10) out.push_back(text.substr(0, n));
  // Random byte edits.
  std::mt19937 rng(static_cast<unsigned>(text.size()));
  constexpr std::string_view kBytes = "{}[],:\"\\ 0123456789-+.eEtrufalsn\x01\xc3";
  for (int i = 0; i < 10; ++i) {
    std::string s = text;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      const char c = kBytes[rng() % kBytes.size()];
      switch (rng() % 3) {
        case 0: s[at] = c; break;
        case 1: s.erase(at, 1); break;
        default: s.insert(at, 1, c);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

TEST(DecodeText, AgreesWithTheParsedDocumentOnEveryKindsDocuments) {
  const auto docs = Documents();
  ASSERT_GT(docs.size(), 100u);
  for (const auto& d : docs) {
    EXPECT_TRUE(gojson::OutlineOf(d.text)) << "read through the parsed document: " << d.text.substr(0, 200);
    Agree(*d.kind, d.text);
    Agree(*d.kind, d.text, {.fold_case = true});
  }
}

TEST(DecodeText, AgreesWithTheParsedDocumentOnMutatedDocuments) {
  const auto docs = Documents();
  int failures = 0;
  std::size_t read = 0;
  for (std::size_t i = 0; i < docs.size() && failures < 10; ++i) {
    const auto& d = docs[i];
    // Each mutation is read into a new object and into one holding the document (merged), with
    // and without case folding by turns.
    const auto mutations = Mutations(d.text);
    for (std::size_t m = 0; m < mutations.size() && failures < 10; ++m) {
      const DecodeOptions opts{.fold_case = m % 3 == 1};
      if (!Agree(*d.kind, mutations[m], opts) || !Agree(*d.kind, mutations[m], opts, &d.text)) ++failures;
      ++read;
    }
  }
  EXPECT_GT(read, 1000u);
}

TEST(DecodeText, AgreesWhereTheMemoryBudgetRunsOut) {
  // Budgets that run out at the first list, part way and near the end: the same error at the
  // same member, and the same values left behind.
  const auto docs = Documents();
  for (const auto& d : docs)
    for (std::size_t budget : {std::size_t{1}, d.text.size() / 4, d.text.size() / 2, d.text.size()})
      Agree(*d.kind, d.text, {.budget = budget ? budget : 1});
  // Real lists of releases and OS images take little more than their text: far inside the bound.
  std::size_t lists = 0;
  for (const auto& d : docs) {
    if (!d.from_cluster) continue;
    ++lists;
    auto obj = d.kind->make(*d.kind);
    auto st = DecodeText(*d.kind->codec, d.text, dynamic_cast<void*>(obj.get()), {.budget = 2 * d.text.size()});
    EXPECT_TRUE(st) << d.kind->name << ": " << st.error().Message();
  }
  EXPECT_GE(lists, 4u);
}

TEST(DecodeText, AgreesOnFormsOtherThanKinds) {
  // Members of hand-written forms (either-or schemas, raw JSON, quantities) and self-holding
  // records nested to the parser's limit, and one level beyond.
  using apiextensions::v1::JSONSchemaProps;
  const std::string texts[] = {
      R"({"type":"object","default":{"b":1.50,"a":"\u003c"},"enum":["x",1e3,null,{"z":[]}],"maximum":10.5,)"
      R"("items":[{"type":"string"}],"not":{"not":{"type":"null"}},"properties":{"a":{},"b":{"x-kubernetes-int-or-string":true}},)"
      R"("additionalProperties":false,"dependencies":{"d":["a"],"e":{"minimum":1}},"example":{"b":2,"a":1}})",
      R"({"items":{"type":"string"},"additionalItems":true,"minimum":"x"})",
      R"({"properties":{"a":{"maxLength":1.5}}})",
      R"({"properties":{"a":{"maxLength":1}},"properties":{"b":{}}})",
      apitest::NestedToDepthLimit({R"({"not":)", "}", 1}),
      apitest::NestedToDepthLimit({R"({"properties":{"p":)", "}}", 2}),
      R"({"not":)" + apitest::NestedToDepthLimit({R"({"not":)", "}", 1}) + "}",
      apitest::NestedToDepthLimit({R"({"allOf":[)", "]}", 2}),
  };
  auto read = [](const std::string& text, bool direct) { return apitest::ReadOnePath(text, JSONSchemaProps(), direct); };
  std::string within_outline;
  for (int i = 0; i < 200; ++i) within_outline += R"({"properties":{"p":)";
  within_outline += "{}";
  for (int i = 0; i < 200; ++i) within_outline += "}}";
  ASSERT_TRUE(gojson::OutlineOf(within_outline));
  for (const auto& text : texts) EXPECT_EQ(read(text, true), read(text, false)) << text.substr(0, 300);
  EXPECT_EQ(read(within_outline, true), read(within_outline, false));
}

}  // namespace
}  // namespace pkg::api::runtime
