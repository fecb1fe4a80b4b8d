/*
 * Checks label and annotation maps against the naming rules for keys and values. The small
 * matchers at the top answer yes or no for a pattern; the Is functions turn that and the length
 * limits into message texts, where an empty list means valid. The Validate functions run them over
 * a map and wrap each message in an Invalid error at the map's path. Patterns are matched by hand,
 * and the regex strings serve only for the messages, so a rule has to be changed in both places.
 */
#include "pkg/api/validation/labels.h"

#include <fmt/format.h>

namespace pkg::api::validation {

namespace {

// The limits are compared with size(), so they count bytes. Text that matches the patterns is
// plain ASCII, where bytes and characters agree.
constexpr std::size_t kQualifiedNameMaxLength = 63;
constexpr std::size_t kLabelValueMaxLength = 63;
constexpr std::size_t kDNS1123SubdomainMaxLength = 253;

constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kQualifiedNameErrMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character";
constexpr std::string_view kLabelValueErrMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
    "and end with an alphanumeric character";
constexpr std::string_view kDNS1123LabelFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
constexpr std::string_view kDNS1123SubdomainErrMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character";

std::string RegexError(std::string_view msg, std::string_view format, std::initializer_list<std::string_view> examples) {
  std::string out(msg);
  out += " (e.g. ";
  bool first = true;
  for (auto e : examples) {
    if (!first) out += " or ";
    first = false;
    // Each example brings its own trailing comma, so the last one leads into the regex part: (e.g.
    // 'example.com', regex used for validation is '...').
    out += fmt::format("'{}', ", e);
  }
  out += fmt::format("regex used for validation is '{}')", format);
  return out;
}

std::string MaxLenError(std::size_t n) { return fmt::format("must be no more than {} characters", n); }

// Spelled-out ranges do not depend on the locale, and bytes above 127 fail them whether char is
// signed or not.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool MatchesQualifiedName(std::string_view s) {
  // The empty test must come first, as front() and back() need a character. For a single character
  // both look at the same one.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s)
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// [a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*
bool MatchesDNS1123Subdomain(std::string_view s) {
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label catches misplaced dots: "a..b" yields one in the middle, and "a." leaves one
    // after the last dot, where substr at the very end still returns an empty view.
    if (label.empty() || !IsLowerAlnum(label.front()) || !IsLowerAlnum(label.back())) return false;
    for (char c : label)
      if (!IsLowerAlnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::vector<std::string> IsDNS1123Subdomain(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kDNS1123SubdomainMaxLength) errs.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  if (!MatchesDNS1123Subdomain(value))
    errs.push_back(RegexError(kDNS1123SubdomainErrMsg, fmt::format("{}(\\.{})*", kDNS1123LabelFmt, kDNS1123LabelFmt),
                              {"example.com"}));
  return errs;
}

std::vector<std::string> IsQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::string_view name = value;
  auto slash = value.find('/');
  if (slash != std::string_view::npos) {
    // With a second slash, as in "a/b/c", prefix and name cannot be told apart, so this is the one
    // message returned.
    if (value.find('/', slash + 1) != std::string_view::npos) {
      errs.push_back("a qualified name " + RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
                     " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      return errs;
    }
    // "example.com/MyName" splits into the prefix "example.com" and the name "MyName". An empty
    // prefix gets its own message in place of the subdomain check's.
    auto prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      for (auto& m : IsDNS1123Subdomain(prefix)) errs.push_back("prefix part " + m);
    }
  }
  if (name.empty())
    errs.push_back("name part must be non-empty");
  else if (name.size() > kQualifiedNameMaxLength)
    errs.push_back("name part " + MaxLenError(kQualifiedNameMaxLength));
  // This check does not depend on the one above, so "example.com/" yields two messages for its
  // name: that it is empty and that it does not match.
  if (!MatchesQualifiedName(name))
    errs.push_back("name part " + RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}));
  return errs;
}

std::vector<std::string> IsValidLabelValue(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kLabelValueMaxLength) errs.push_back(MaxLenError(kLabelValueMaxLength));
  // An empty label value is valid, but the matcher rejects empty text, so it has to be let through
  // here.
  if (!value.empty() && !MatchesQualifiedName(value))
    errs.push_back(RegexError(kLabelValueErrMsg, fmt::format("({})?", kQualifiedNameFmt), {"MyValue", "my_value", "12345"}));
  return errs;
}

ErrorList ValidateLabels(const std::map<std::string, std::string>* labels, const Path& path) {
  ErrorList out;
  if (!labels) return out;
  for (const auto& [k, v] : *labels) {
    // Errors for keys and for values share the map's path; the offending text in the error tells
    // which entry is meant.
    for (auto& m : IsQualifiedName(k)) out.push_back(Invalid(path, k, m));
    for (auto& m : IsValidLabelValue(v)) out.push_back(Invalid(path, v, m));
  }
  return out;
}

ErrorList ValidateAnnotations(const std::map<std::string, std::string>* annotations, const Path& path) {
  ErrorList out;
  if (!annotations) return out;
  std::size_t total = 0;
  for (const auto& [k, v] : *annotations) {
    // The prefix rule accepts lower case only, so lowering the key lets "Example.com/Name" pass as
    // an annotation although it fails as a label. The error still shows the key as given.
    std::string lower(k);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto& m : IsQualifiedName(lower)) out.push_back(Invalid(path, k, m));
    total += k.size() + v.size();
  }
  // The sum runs over all entries, also those with invalid keys. A total of exactly 262144 bytes
  // passes, and exceeding it gives one error for the whole map.
  if (total > kTotalAnnotationSizeLimit) out.push_back(TooLong(path, "", kTotalAnnotationSizeLimit));
  return out;
}

ErrorList ValidateLabels(const std::optional<std::map<std::string, std::string>>& labels, const Path& path) {
  // The pointer refers to the map inside the caller's optional, which outlives the call; null
  // stands for absent.
  return ValidateLabels(labels ? &*labels : nullptr, path);
}

ErrorList ValidateAnnotations(const std::optional<std::map<std::string, std::string>>& annotations,
                              const Path& path) {
  return ValidateAnnotations(annotations ? &*annotations : nullptr, path);
}

}  // namespace pkg::api::validation
