/*
 * Builds field paths and turns validation errors into text. A path grows by value, each step
 * returning a new one, and the factory functions store its text in an Error together with the
 * offending value and a detail. Error::Message assembles the final line and asks Show for the
 * value, which picks a writer by the variant's current alternative. Equality of errors is written
 * by hand because label selectors are compared member by member.
 */
#include "pkg/api/validation/field.h"

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"

namespace pkg::api::validation {

namespace {

using platform::gocompat::Quote;

std::string ShowMap(const StringMap& m) {
  // Absent and empty print differently: the first as map[string]string(nil), the second as
  // map[string]string{}.
  if (!m) return "map[string]string(nil)";
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : *m) {
    if (!first) out += ", ";
    first = false;
    out += Quote(k) + ":" + Quote(v);
  }
  return out + "}";
}

std::string ShowList(const StringList& l) {
  if (!l) return "[]string(nil)";
  std::string out = "[]string{";
  for (std::size_t i = 0; i < l->size(); ++i) out += (i ? ", " : "") + Quote((*l)[i]);
  return out + "}";
}

std::string ShowSelector(const meta::v1::LabelSelector& s) {
  std::string out = "v1.LabelSelector{MatchLabels:" + ShowMap(s.match_labels) + ", MatchExpressions:";
  if (!s.match_expressions) return out + "[]v1.LabelSelectorRequirement(nil)}";
  out += "[]v1.LabelSelectorRequirement{";
  for (std::size_t i = 0; i < s.match_expressions->size(); ++i) {
    const auto& r = (*s.match_expressions)[i];
    // Doubled braces are fmt's escape for a single literal brace; the plain pairs are the
    // placeholders.
    out += fmt::format("{}v1.LabelSelectorRequirement{{Key:{}, Operator:{}, Values:{}}}", i ? ", " : "", Quote(r.key),
                       Quote(r.operator_), ShowList(r.values));
  }
  return out + "}}";
}

bool SameRequirements(const runtime::List<meta::v1::LabelSelectorRequirement>& a,
                      const runtime::List<meta::v1::LabelSelectorRequirement>& b) {
  // Presence is compared before content, so an absent list differs from an empty one. The order of
  // requirements counts too.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const auto &x = (*a)[i], &y = (*b)[i];
    if (x.key != y.key || x.operator_ != y.operator_ || x.values != y.values) return false;
  }
  return true;
}

}  // namespace

// An empty path adds no dot, so Root("").Child("values") is "values" and not ".values".
Path Path::Child(std::string_view name) const { return Path(text_.empty() ? std::string(name) : text_ + "." + std::string(name)); }

Path Path::Key(std::string_view key) const { return Path(fmt::format("{}[{}]", text_, key)); }

Path Path::Index(std::size_t i) const { return Path(fmt::format("{}[{}]", text_, i)); }

std::string Show(const BadValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return Quote("null"); }
    std::string operator()(const std::string& s) const { return Quote(s); }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const StringMap& m) const { return ShowMap(m); }
    std::string operator()(const StringList& l) const { return ShowList(l); }
    std::string operator()(const meta::v1::LabelSelector& s) const { return ShowSelector(s); }
  };
  return std::visit(Visitor{}, value);
}

std::string Error::Message() const {
  std::string body;
  switch (type) {
    case ErrorType::kRequired:
      body = "Required value";
      break;
    case ErrorType::kInvalid:
      body = "Invalid value: " + Show(bad_value);
      break;
    case ErrorType::kForbidden:
      body = "Forbidden";
      break;
    case ErrorType::kTooLong:
      body = "Too long";
      break;
  }
  // Without a detail the separator is left out too, as in "metadata.name: Required value".
  if (!detail.empty()) body += ": " + detail;
  return field + ": " + body;
}

bool Error::operator==(const Error& other) const {
  if (type != other.type || field != other.field || detail != other.detail) return false;
  // Past this point both values hold the same alternative, which the std::get calls below rely on;
  // on a mismatch they would throw.
  if (bad_value.index() != other.bad_value.index()) return false;
  if (const auto* a = std::get_if<meta::v1::LabelSelector>(&bad_value)) {
    const auto& b = std::get<meta::v1::LabelSelector>(other.bad_value);
    return a->match_labels == b.match_labels && SameRequirements(a->match_expressions, b.match_expressions);
  }
  return std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        // The visitor is compiled for every alternative, so the selector needs a branch here
        // although it has returned by now. if constexpr keeps the == below from being compiled for
        // it.
        if constexpr (std::is_same_v<T, meta::v1::LabelSelector>)
          return false;  // handled above
        else
          return a == std::get<T>(other.bad_value);
      },
      bad_value);
}

Error Invalid(const Path& path, BadValue value, std::string detail) {
  return {ErrorType::kInvalid, path.String(), std::move(value), std::move(detail)};
}

Error Required(const Path& path, std::string detail) {
  // The empty braces make the bad value the monostate alternative, meaning none.
  return {ErrorType::kRequired, path.String(), {}, std::move(detail)};
}

Error Forbidden(const Path& path, std::string detail) {
  return {ErrorType::kForbidden, path.String(), {}, std::move(detail)};
}

Error TooLong(const Path& path, std::string value, std::size_t max) {
  // The value is stored although Message does not print it for this type; it still takes part in
  // comparing errors.
  return {ErrorType::kTooLong, path.String(), std::move(value), fmt::format("may not be more than {} bytes", max)};
}

}  // namespace pkg::api::validation
