#pragma once
// Text templates with the syntax and behaviour of Go's text/template, over JSON-shaped data:
// "{{ }}" actions with "{{- " and " -}}" trimming, comments, if / else if / else, range over
// lists and over maps in key order (with break and continue), with, variables ($x := ..., $x =
// ...), pipelines, parenthesised pipelines, and the functions and, or, not, len, index, print,
// printf, println, eq, ne, lt, le, gt, ge, plus the string tests contains, hasPrefix, hasSuffix,
// the case functions toLower and toUpper, and shellQuote.
//
// Unlike Go, a key a map does not hold (and any field or index of it) is "missing", as is null:
// it prints as the empty text (in print and printf too), is false, has length 0, ranges over
// nothing and compares equal to the zero value of the other operand.
//
// shellQuote makes one word of the POSIX shell of its argument: the text in single quotes, each
// single quote in it written as '\'' (a missing value is ''; other values are quoted as print
// writes them). Whatever the text holds, a shell reads it back unchanged and runs nothing of it;
// a text holding a NUL byte, which no shell command can carry, fails.
//
// Errors read "template: <name>:<line>: <problem>".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::gotemplate {

using Json = nlohmann::ordered_json;

namespace detail {
struct ListNode;
}

/// Deepest nesting of blocks and parentheses a template may have.
inline constexpr int kMaxNesting = 1000;
/// Most bytes a run may write; a run that writes more fails.
inline constexpr std::size_t kMaxOutput = 64u << 20;
/// Most steps (lists walked and nodes run, each range iteration walking its body) a run may
/// take; a run that takes more fails.
inline constexpr std::size_t kMaxSteps = std::size_t{1} << 24;

class Template {
 public:
  /// Parses text; name is the template's name in error messages (a file name, say).
  static errors::Result<Template> Parse(std::string name, std::string_view text);

  /// Runs the template with data as dot (and as "$").
  errors::Result<std::string> Execute(const Json& data) const;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<const detail::ListNode> root_;
};

/// The text Go's fmt.Sprint (%v) gives for a value: texts as they are, numbers in Go's form,
/// lists as "[a b]", maps as "map[k:v]", null as "<nil>".
std::string FormatValue(const Json& v);

/// Go's fmt.Sprintf over JSON values for the verbs %v %s %d %q %t %f %e %g %x %X %o %b %c %%,
/// with flags, width and precision; a wrong operand gives Go's "%!d(string=x)", a missing one
/// "%!d(MISSING)", extra ones "%!(EXTRA string=x)". A text that would be longer than max bytes
/// fails with "output larger than <max> bytes", as soon as a width or precision asks for more
/// than the room left.
errors::Result<std::string> Sprintf(std::string_view format, const std::vector<Json>& args,
                                    std::size_t max = kMaxOutput);

}  // namespace platform::gotemplate
