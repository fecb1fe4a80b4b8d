/*
 * Produces and compares the text used by golden tests of API types, working from the runtime field
 * tables instead of naming members. Filled builds a sample document for a table; WireForms and
 * RecordForms read it, write it, read the result again and copy it, and put a disagreement into
 * the returned text. SharedStorage walks two values side by side to find storage held by both,
 * which DeepCopyFaults applies to a value and its copy. NestedToDepthLimit and CompareGolden
 * supply deeply nested texts and the check against a stored file.
 */
#include "pkg/api/apitest/golden.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/api/runtime/shared.h"
#include "platform/gojson/gojson.h"

namespace pkg::api::apitest {

namespace {

using runtime::FieldType;
using runtime::Json;

// Samples of the hand-written forms, by Go type name.
Json Sample(std::string_view go_type) {
  if (go_type == "v1.Time") return "2024-01-02T03:04:05Z";
  if (go_type == "v1.Duration") return "1m30s";
  if (go_type == "intstr.IntOrString") return "25%";
  if (go_type == "resource.Quantity") return "1500Mi";
  if (go_type == "v1.JSON" || go_type == "json.RawMessage" || go_type == "interface {}" || go_type == "map[string]interface {}")
    return Json::parse(R"({"a":[1,"b"]})");
  if (go_type == "v1.JSONSchemaPropsOrArray" || go_type == "v1.JSONSchemaPropsOrBool")
    return Json::parse(R"({"type":"string"})");
  if (go_type == "v1.JSONSchemaPropsOrStringArray") return Json::parse(R"(["a"])");
  // A form without a sample above shows up as null in the filled document, so a new hand-written
  // form needs a line here.
  return nullptr;
}

// `path` holds the records now being filled, from the outermost inwards. A record leaves it when
// done, so the same type may appear again in a sibling field; only a record inside itself is cut
// short.
Json Fill(const FieldType& type, std::string_view key, std::vector<const runtime::RecordType*>& path) {
  if (type.record) {
    Json out = Json::object();
    // Ends the recursion of self-referring types: a schema's `not` is filled as {}.
    if (std::find(path.begin(), path.end(), type.record) != path.end()) return out;
    path.push_back(type.record);
    const runtime::RecordType& rec = *type.record;
    for (const auto& f : rec.fields) {
      if (&rec.Type(f) == &runtime::codec::kTypeMeta) continue;
      Json v = Fill(rec.Type(f), rec.Key(f), path);
      // Members of an inline record go straight into the parent's object; on an equal key the
      // later one wins.
      if (f.inline_record) {
        for (auto& [k, e] : v.items()) out[k] = e;
      } else {
        out[std::string(rec.Key(f))] = std::move(v);
      }
    }
    path.pop_back();
    return out;
  }
  if (type.ops && type.ops->IsList()) {
    // The elements inherit the field's key, so a list of strings under "required" becomes
    // ["required"].
    Json e = Fill(*type.elem, key, path);
    return Json::array({e});
  }
  if (type.ops && type.ops->IsMap()) return Json::object({{"k", Fill(*type.elem, key, path)}});
  // What is neither list nor map merely wraps one element, which is filled in its place.
  if (type.ops) return Fill(*type.elem, key, path);
  if (type.form == &runtime::detail::kBoolForm) return true;
  // These types are matched by the address of their table. The samples are non-zero because a zero
  // could be left out on writing, and the field would then go unchecked.
  if (&type == &runtime::kInt32 || &type == &runtime::kInt64) return 1;
  if (&type == &runtime::kFloat64) return 1.5;
  // Each text is its own key, so two members swapped by a codec show up in the output.
  if (type.form == &runtime::detail::kTextForm) return std::string(key.empty() ? "text" : key);
  return Sample(type.go_type);
}

}  // namespace

Json Filled(const FieldType& type) {
  std::vector<const runtime::RecordType*> path;
  return Fill(type, "", path);
}

std::string WireForms(std::span<const runtime::RecordType* const> kinds) {
  std::string out;
  for (const auto* kind : kinds) {
    auto empty = kind->make(*kind);
    out += std::string(kind->name) + " empty " + runtime::Marshal(*empty) + "\n";
    const std::string text = platform::gojson::Marshal(Filled(*kind->codec));
    auto filled = kind->make(*kind);
    // A failure becomes a line of the result and the loop goes on, so one broken kind does not
    // hide the others.
    if (auto st = runtime::Unmarshal(text, *filled); !st) {
      out += std::string(kind->name) + " filled ERROR " + st.error().Message() + "\n";
      continue;
    }
    const std::string written = runtime::Marshal(*filled);
    auto again = kind->make(*kind);
    std::string line = written;
    // The second read must succeed before `again` is written and compared. A fault found in the
    // copy further down replaces this message.
    if (!runtime::Unmarshal(written, *again) || runtime::Marshal(*again) != written)
      line = "ERROR re-encoding changes the form: " + written;
    auto copy = filled->DeepCopyObject();
    if (runtime::Marshal(*copy) != written) line = "ERROR the copy differs: " + runtime::Marshal(*copy);
    out += std::string(kind->name) + " filled " + line + "\n";
  }
  return out;
}

namespace {

// Both pointers must be values of `type`. Paths are built on the way down, such as
// .properties[a].required.
void Walk(const FieldType& type, const void* a, const void* b, const std::string& path, std::vector<std::string>& out) {
  // Raw JSON is asked directly whether it shares its text, because the comparison of addresses
  // further down does not look inside it.
  if (&type == &runtime::kRawJSON) {
    const auto& x = *static_cast<const runtime::RawJSON*>(a);
    if (x && x.SharesWith(*static_cast<const runtime::RawJSON*>(b))) out.push_back(path);
    return;
  }
  if (type.record) {
    const runtime::RecordType& rec = *type.record;
    for (const auto& f : rec.fields)
      Walk(rec.Type(f), f.Member(a), f.Member(b),
           f.inline_record ? path : path + "." + std::string(rec.Key(f)), out);
    return;
  }
  // Plain values end here, as does storage that only one side has: it cannot be shared.
  if (!type.ops || !type.ops->present(a) || !type.ops->present(b)) return;
  const void* ca = type.ops->get(a);
  const void* cb = type.ops->get(b);
  // Whatever lies beneath a shared block is shared too, so one entry is enough and the walk stops.
  if (ca == cb) {
    out.push_back(path);
    return;
  }
  if (type.ops->IsList()) {
    // Elements are paired by index; those beyond the shorter list have no partner.
    const std::size_t n = std::min(type.ops->size(ca), type.ops->size(cb));
    for (std::size_t i = 0; i < n; ++i)
      Walk(*type.elem, type.ops->at(const_cast<void*>(ca), i), type.ops->at(const_cast<void*>(cb), i),
           path + "[" + std::to_string(i) + "]", out);
    return;
  }
  if (type.ops->IsMap()) {
    using Entries = std::vector<std::pair<std::string, const void*>>;
    auto collect = [&](const void* m) {
      Entries e;
      // `each` takes a plain function and a context pointer, so the lambda captures nothing and
      // reaches the vector through `ctx`.
      type.ops->each(
          m, [](void* ctx, const std::string& k, const void* v) { static_cast<Entries*>(ctx)->emplace_back(k, v); }, &e);
      return e;
    };
    const Entries ea = collect(ca), eb = collect(cb);
    // Entries are paired by position and compared only where the keys agree, which relies on both
    // maps being visited in the same order.
    for (std::size_t i = 0; i < ea.size() && i < eb.size(); ++i)
      if (ea[i].first == eb[i].first) Walk(*type.elem, ea[i].second, eb[i].second, path + "[" + ea[i].first + "]", out);
    return;
  }
  Walk(*type.elem, ca, cb, path, out);
}

}  // namespace

std::vector<std::string> SharedStorage(const runtime::FieldType& type, const void* a, const void* b) {
  std::vector<std::string> out;
  Walk(type, a, b, "", out);
  return out;
}

// Returns an empty string when there is no fault, otherwise one line for each.
std::string DeepCopyFaults(std::span<const runtime::RecordType* const> kinds) {
  std::string out;
  for (const auto* kind : kinds) {
    const std::string name(kind->name);
    auto filled = kind->make(*kind);
    if (auto st = runtime::Unmarshal(platform::gojson::Marshal(Filled(*kind->codec)), *filled); !st) {
      out += name + ": cannot read the filled form: " + st.error().Message() + "\n";
      continue;
    }
    auto copy = filled->DeepCopyObject();
    if (!copy) {
      out += name + ": no copy\n";
      continue;
    }
    // Record types are compared by address, which catches a copy made as a different kind.
    if (&copy->Type() != kind) out += name + ": the copy is a " + std::string(copy->Type().name) + "\n";
    if (runtime::Marshal(*copy) != runtime::Marshal(*filled)) out += name + ": the copy is written differently\n";
    for (const auto& path : SharedStorage(*kind->codec, filled.get(), copy.get()))
      out += name + ": the copy shares " + path + "\n";
  }
  return out;
}

namespace detail {

// The four pointers must be separate values of the record that `type` describes. `empty` is only
// written out, `filled` and `again` are read into, and `copy` is the target of deep_copy. The
// lines have the same layout as those of WireForms.
std::string RecordForms(std::string_view name, const runtime::FieldType& type, void* empty, void* filled,
                        void* again, void* copy, void (*deep_copy)(const void* from, void* to)) {
  const std::string label(name);
  std::string out = label + " empty " + platform::gojson::Marshal(runtime::EncodeValue(type, empty)) + "\n";
  const std::string text = platform::gojson::Marshal(Filled(type));
  auto parsed = runtime::ParseJSON(text);
  if (!parsed) return out + label + " filled ERROR " + parsed.error().Message() + "\n";
  if (auto st = runtime::DecodeValue(type, *parsed, filled, text); !st)
    return out + label + " filled ERROR " + st.error().Message() + "\n";
  const std::string written = platform::gojson::Marshal(runtime::EncodeValue(type, filled));
  std::string line = written;
  auto reread = runtime::ParseJSON(written);
  // The order matters: `reread` is dereferenced only once it is known to hold a document.
  if (!reread || !runtime::DecodeValue(type, *reread, again, written) ||
      platform::gojson::Marshal(runtime::EncodeValue(type, again)) != written)
    line = "ERROR re-encoding changes the form: " + written;
  deep_copy(filled, copy);
  if (auto copied = platform::gojson::Marshal(runtime::EncodeValue(type, copy)); copied != written)
    line = "ERROR the copy differs: " + copied;
  return out + label + " filled " + line + "\n";
}

}  // namespace detail

std::string NestedToDepthLimit(const Nesting& n) {
  // One level is kept for the innermost {}. With a limit of 10000, openers of one level repeat
  // 9999 times and reach 10000; openers of two levels repeat 4999 times and reach 9999, so one
  // more would make 10001.
  const int count = (kDepthLimit - 1) / n.levels_per_schema;
  std::string text;
  for (int i = 0; i < count; ++i) text += n.open;
  text += "{}";
  for (int i = 0; i < count; ++i) text += n.close;
  return text;
}

std::string CompareGolden(const std::string& path, const std::string& got) {
  // The variable only has to exist, even with an empty value: the file is then rewritten and the
  // comparison counts as passed.
  if (std::getenv("OZV_UPDATE_GOLDEN")) {
    std::ofstream(path) << got;
    return {};
  }
  std::ifstream in(path);
  if (!in) return "cannot read " + path;
  std::stringstream ss;
  // An empty file merely sets the fail bit of `ss`; its text stays empty and is compared as usual.
  ss << in.rdbuf();
  if (ss.str() == got) return {};
  return "differs from " + path + "; got:\n" + got;
}

}  // namespace pkg::api::apitest
