// Reading the engine's output and writing back the failed tests.

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "internal/goss/goss.h"
#include "internal/goss/json_decode.h"
#include "platform/gocompat/strings.h"
#include "platform/gojson/gojson.h"
#include "platform/gojson/parse.h"
#include "platform/gojson/raw.h"
#include "platform/stack/stack.h"

namespace internal::goss {

namespace errors = platform::errors;
using errors::Error;
using errors::Result;
using nlohmann::ordered_json;

namespace {

using detail::Bool;
using detail::Int;
using detail::ObjectDecoder;
using detail::Text;
using detail::TypeError;

ObjectDecoder::Setter Texts(std::optional<std::vector<std::string>>& out, const std::string& record) {
  return [&out, record](const ordered_json& v, const std::string& path) -> std::optional<Error> {
    if (!v.is_array()) return TypeError(v, record, path, "[]string");
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (item.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!item.is_string()) return TypeError(item, record, path, "string");
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return std::nullopt;
  };
}

ordered_json SortedHere(const ordered_json& v);

// A JSON value with the members of every object in sorted key order, as a decoded map is
// written back.
ordered_json Sorted(const ordered_json& v) {
  // The guest decides how deep "meta" nests: deeper than this thread's stack holds, the walk
  // goes on on fresh stacks (or here, without one).
  if (v.is_structured() && platform::stack::Short()) [[unlikely]]
    return platform::stack::OnFreshStack([&] { return Sorted(v); }, [&] { return SortedHere(v); });
  return SortedHere(v);
}

ordered_json SortedHere(const ordered_json& v) {
  if (v.is_object()) {
    // Members are appended in order rather than looked up by key: a look-up in an ordered
    // object is a walk over its members, and the guest decides how many there are.
    std::vector<std::pair<const std::string*, const ordered_json*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    ordered_json out = ordered_json::object();
    auto& into = out.get_ref<ordered_json::object_t&>();
    into.reserve(members.size());
    for (const auto& [k, m] : members) into.emplace_back(*k, Sorted(*m));
    return out;
  }
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : v) out.push_back(Sorted(item));
    return out;
  }
  return v;
}

// The bytes of indentation v adds when written at the given level, two spaces a level on each
// of its lines; stops counting once past limit. Indentation grows with the square of the
// nesting: a few hundred kilobytes of nested lists from the guest would take gigabytes.
std::uint64_t IndentBytes(const ordered_json& v, std::uint64_t level, std::uint64_t limit) {
  if (!v.is_structured() || v.empty()) return 0;
  if (platform::stack::Short()) [[unlikely]]
    return platform::stack::OnFreshStack([&] { return IndentBytes(v, level, limit); }, [&] { return limit + 1; });
  std::uint64_t bytes = 2 * level;  // the closing bracket's line
  for (const auto& member : v) {
    if (bytes > limit) break;
    bytes += 2 * (level + 1) + IndentBytes(member, level + 1, limit - bytes);
  }
  return bytes;
}

// The first number beyond float64 in v, in the order of the text, which a free-form value cannot
// hold; walked without recursion, as "meta" nests as deep as the parser allows (members go on the
// stack last first, so that the first comes off first).
const ordered_json* FirstWideNumber(const ordered_json& v) {
  std::vector<const ordered_json*> pending{&v};
  while (!pending.empty()) {
    const ordered_json* at = pending.back();
    pending.pop_back();
    if (platform::gojson::IsRaw(*at)) return at;
    if (at->is_array())
      for (auto it = at->get_ref<const ordered_json::array_t&>().rbegin();
           it != at->get_ref<const ordered_json::array_t&>().rend(); ++it)
        pending.push_back(&*it);
    else if (at->is_object())
      for (auto it = at->get_ref<const ordered_json::object_t&>().rbegin();
           it != at->get_ref<const ordered_json::object_t&>().rend(); ++it)
        pending.push_back(&it->second);
  }
  return nullptr;
}

std::optional<Error> DecodeTest(const ordered_json& v, GossTestResult& t) {
  const std::string rec = "GossTestResult";
  if (!v.is_object()) return TypeError(v, "GossResult", "results", "goss.GossTestResult");
  return ObjectDecoder(rec, "results")
      .Field("duration", Int(t.Duration, rec))
      .Field("err", Text(t.Err, rec))
      .Field("expected", Texts(t.Expected, rec))
      .Field("found", Texts(t.Found, rec))
      .Field("human", Text(t.Human, rec))
      .Field("meta",
             [&t, &rec](const ordered_json& m, const std::string& path) -> std::optional<Error> {
               if (const ordered_json* wide = FirstWideNumber(m)) return TypeError(*wide, rec, path, "float64");
               // Kept as Go keeps it, a map (keys in order), and copied by a walk that holds at
               // any depth the parser takes.
               t.Meta = Sorted(m);
               return std::nullopt;
             })
      .Field("property", Text(t.Property, rec))
      .Field("resource-id", Text(t.ResourceID, rec))
      .Field("resource-type", Text(t.ResourceType, rec))
      .Field("result", Int(t.Result, rec))
      .Field("successful", Bool(t.Successful, rec))
      .Field("summary-line", Text(t.SummaryLine, rec))
      .Field("test-type", Int(t.TestType, rec))
      .Field("title", Text(t.Title, rec))
      .Decode(v);
}

ordered_json TextsJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return ordered_json(*list);
}

}  // namespace

Result<GossResult> decodeGossResult(const ordered_json& doc) {
  GossResult result;
  if (!doc.is_object())
    return errors::Fail(errors::Errorf("json: cannot unmarshal {} into Go value of type goss.GossResult",
                                       platform::gojson::KindName(doc)));
  const std::string rec = "GossResult";
  auto err = ObjectDecoder(rec, "")
                 .Field("results",
                        [&](const ordered_json& v, const std::string& path) -> std::optional<Error> {
                          if (!v.is_array()) return TypeError(v, rec, path, "[]goss.GossTestResult");
                          // The guest decides how many there are; each costs far more than its text.
                          if (v.size() > kMaxResults) return errors::Errorf("more than {} results", kMaxResults);
                          result.Results.clear();
                          for (const auto& item : v) {
                            GossTestResult t;
                            if (!item.is_null())
                              if (auto e = DecodeTest(item, t)) return e;
                            result.Results.push_back(std::move(t));
                          }
                          return std::nullopt;
                        })
                 .Field("summary",
                        [&](const ordered_json& v, const std::string& path) -> std::optional<Error> {
                          if (!v.is_object()) return TypeError(v, rec, path, "goss.GossSummary");
                          const std::string srec = "GossSummary";
                          return ObjectDecoder(srec, "summary")
                              .Field("failed-count", Int(result.Summary.FailedCount, srec))
                              .Field("test-count", Int(result.Summary.TestCount, srec))
                              .Field("total-duration", Int(result.Summary.TotalDuration, srec))
                              .Decode(v);
                        })
                 .Decode(doc);
  if (err) return errors::Fail(*err);
  return result;
}

std::string extractJSONFromOutput(const std::string& output) {
  auto first = output.find('{');
  auto last = output.rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first) return "";
  return output.substr(first, last - first + 1);
}

Result<GossResult> ParseGossResult(const std::string& output, const std::string& format) {
  if (format != "json") {
    GossResult r;
    if (output.find("Failures:") != std::string::npos || output.find("FAIL") != std::string::npos)
      r.Summary.FailedCount = 1;
    return r;
  }
  if (output.empty()) return errors::Fail(errors::New("failed to parse goss json output: output is empty"));
  auto text = extractJSONFromOutput(output);
  if (text.empty())
    return errors::Fail(
        errors::Errorf("failed to parse goss json output: no JSON found in output, raw output: {}", output));
  auto doc = detail::ParseRecord(text);
  if (!doc)
    return errors::Fail(errors::Errorf("failed to parse goss json output: {}, raw output: {}", doc.error(), output));
  auto result = decodeGossResult(*doc);
  if (!result)
    return errors::Fail(
        errors::Errorf("failed to parse goss json output: {}, raw output: {}", result.error(), output));
  return result;
}

Result<std::string> extractGossFailures(const GossResult& result) {
  ordered_json failures = nullptr;
  std::uint64_t indent = 0;
  for (const auto& t : result.Results) {
    if (t.Result != 1 && t.Successful) continue;
    // The list, the test's record, then its "meta".
    if (t.Meta) indent += IndentBytes(*t.Meta, 2, kMaxFailuresIndent);
    if (indent > kMaxFailuresIndent)
      return errors::Fail(errors::Errorf("failed to marshal failures: \"meta\" nested too deep to write in {} bytes of indentation",
                                         kMaxFailuresIndent));
    ordered_json e = ordered_json::object();
    // Room for every member up front: growing the record would copy "meta", whose copy recurses
    // once per level.
    e.get_ref<ordered_json::object_t&>().reserve(16);
    e["duration"] = t.Duration;
    if (!t.Err.empty()) e["err"] = t.Err;
    e["expected"] = TextsJSON(t.Expected);
    e["found"] = TextsJSON(t.Found);
    e["human"] = t.Human;
    if (t.Meta && !t.Meta->is_null()) e["meta"] = Sorted(*t.Meta);
    e["property"] = t.Property;
    e["resource-id"] = t.ResourceID;
    e["resource-type"] = t.ResourceType;
    e["result"] = t.Result;
    e["successful"] = t.Successful;
    e["summary-line"] = t.SummaryLine;
    e["test-type"] = t.TestType;
    e["title"] = t.Title;
    if (failures.is_null()) failures = ordered_json::array();
    failures.push_back(std::move(e));
  }
  auto text = platform::gojson::TryMarshal(failures, {.indent = "  "});
  if (!text) return errors::Fail(errors::Errorf("failed to marshal failures: {}", text.error()));
  return text;
}

}  // namespace internal::goss
