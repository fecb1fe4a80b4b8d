#include "platform/buildengine/fsutil/patterns.h"

#include <fnmatch.h>

namespace platform::buildengine::fsutil {

std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (part == ".." && !out.empty())
        out.pop_back();
      else if (part != "..")
        out.emplace_back(part);
    }
    i = j + 1;
  }
  return out;
}

PatternMatcher::PatternMatcher(const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    auto parts = SplitPath(p);
    if (!parts.empty()) patterns_.push_back(std::move(parts));
  }
}

namespace {

bool Elem(const std::string& pat, const std::string& name) { return fnmatch(pat.c_str(), name.c_str(), 0) == 0; }

/// Whether pattern q[qi..] matches a prefix of p[pi..] ending at any element (prefix_ok) or, with
/// below set, whether p[pi..] is consumed while the pattern still wants more.
bool Match(const std::vector<std::string>& q, size_t qi, const std::vector<std::string>& p, size_t pi, bool below) {
  if (qi == q.size()) return !below;  // the whole pattern matched p[..pi]: p is that path or below it
  if (q[qi] == "**") {
    // "**" takes no element, or one more element.
    return Match(q, qi + 1, p, pi, below) || (pi < p.size() && Match(q, qi, p, pi + 1, below));
  }
  if (pi == p.size()) return below;  // p ran out: a deeper path might still match
  return Elem(q[qi], p[pi]) && Match(q, qi + 1, p, pi + 1, below);
}

}  // namespace

bool PatternMatcher::Matches(std::string_view rel) const {
  auto p = SplitPath(rel);
  for (const auto& q : patterns_)
    if (Match(q, 0, p, 0, false)) return true;
  return false;
}

bool PatternMatcher::MayMatchBelow(std::string_view rel) const {
  auto p = SplitPath(rel);
  for (const auto& q : patterns_)
    if (Match(q, 0, p, 0, true)) return true;
  return false;
}

}  // namespace platform::buildengine::fsutil
