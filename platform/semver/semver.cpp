/*
 * Parses version text from the front: each helper checks a piece, copies it out and shortens the
 * view, so whatever is left at the end makes the text invalid. The numbers stay digit strings
 * throughout, and comparison works on those strings, relying on the parser having refused leading
 * zeros. A constraint becomes a list of alternatives, each a list of comparisons, and checking a
 * version runs Compare against them until one alternative holds in full.
 */
#include "platform/semver/semver.h"

#include <fmt/format.h>

namespace platform::semver {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool IsNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// A decimal number without leading zeros at the front of v.
bool ParseNum(std::string_view& v, std::string& out) {
  size_t i = 0;
  while (i < v.size() && IsDigit(v[i])) ++i;
  // "0" passes and "01" does not. CompareNum needs this, as it takes the longer string for the
  // greater number. On failure v and out stay as they were.
  if (i == 0 || (i > 1 && v[0] == '0')) return false;
  out = std::string(v.substr(0, i));
  v.remove_prefix(i);
  return true;
}

// Dot-separated identifiers after the leading '-' or '+'; numeric pre-release identifiers may not
// have leading zeros.
bool ParseIdents(std::string_view& v, std::string& out, bool numeric_rule) {
  size_t i = 1, start = 1;
  auto check = [&](size_t end) {
    // An empty identifier is refused here: a bare "-", a doubled dot as in "-a..b", or a trailing
    // dot.
    if (end == start) return false;
    std::string_view id = v.substr(start, end - start);
    return !(numeric_rule && IsNumeric(id) && id.size() > 1 && id[0] == '0');
  };
  for (; i < v.size() && (IsIdentChar(v[i]) || v[i] == '.'); ++i) {
    if (v[i] == '.') {
      if (!check(i)) return false;
      start = i + 1;
    }
  }
  // The last identifier has no dot after it, so the loop has not checked it. The scan stops at the
  // first foreign character: "-rc.1+b" yields "-rc.1" and leaves "+b" in v for the build part.
  if (!check(i)) return false;
  out = std::string(v.substr(0, i));
  v.remove_prefix(i);
  return true;
}

std::optional<Version> ParseVersion(std::string_view v, Prefix prefix) {
  Version out;
  if (!v.empty() && v[0] == 'v') {
    v.remove_prefix(1);
  } else if (prefix == Prefix::kRequired) {
    return std::nullopt;
  }
  if (!ParseNum(v, out.major)) return std::nullopt;
  if (v.empty()) {
    out.minor = out.patch = "0";
    out.shorthand = true;
    return out;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!ParseNum(v, out.minor)) return std::nullopt;
  if (v.empty()) {
    out.patch = "0";
    out.shorthand = true;
    return out;
  }
  // A pre-release or build part needs all three numbers before it, so "1.2-rc1" ends here.
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!ParseNum(v, out.patch)) return std::nullopt;
  if (!v.empty() && v[0] == '-' && !ParseIdents(v, out.prerelease, true)) return std::nullopt;
  if (!v.empty() && v[0] == '+' && !ParseIdents(v, out.build, false)) return std::nullopt;
  if (!v.empty()) return std::nullopt;
  return out;
}

// Numbers without leading zeros: the longer is the greater, else the text order decides.
int CompareNum(std::string_view a, std::string_view b) {
  // "10" beats "9" by length, where text order alone would say the opposite.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  a.remove_prefix(1);
  b.remove_prefix(1);
  while (true) {
    // All identifiers so far were equal, so the side that runs out first is the lower: "-alpha"
    // comes before "-alpha.1".
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    std::string_view ia = a.substr(0, a.find('.')), ib = b.substr(0, b.find('.'));
    // The extra 1 drops the dot. The last identifier has none, and min keeps the cut inside the
    // view.
    a.remove_prefix(std::min(a.size(), ia.size() + 1));
    b.remove_prefix(std::min(b.size(), ib.size() + 1));
    bool na = IsNumeric(ia), nb = IsNumeric(ib);
    int c;
    if (na && nb) {
      c = CompareNum(ia, ib);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers come first
    } else {
      c = ia.compare(ib) < 0 ? -1 : (ia == ib ? 0 : 1);
    }
    if (c != 0) return c;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string Version::String() const {
  return major + "." + minor + "." + patch + prerelease + build;
}

errors::Result<Version> Parse(std::string_view v, Prefix prefix) {
  if (auto out = ParseVersion(v, prefix)) return *out;
  return errors::Fail(errors::New("invalid semantic version"));
}

std::optional<Version> ParsePrefixed(std::string_view v) {
  return ParseVersion(v, Prefix::kRequired);
}

int Compare(const Version& a, const Version& b) {
  if (int c = CompareNum(a.major, b.major)) return c;
  if (int c = CompareNum(a.minor, b.minor)) return c;
  if (int c = CompareNum(a.patch, b.patch)) return c;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

errors::Result<Constraints> Constraints::Parse(std::string_view text) {
  auto improper = [&] {
    return errors::Fail(errors::New(fmt::format("improper constraint: {}", text)));
  };
  Constraints out;
  std::string_view rest = text;
  while (true) {
    size_t bar = rest.find("||");
    std::string_view group = rest.substr(0, bar);
    std::vector<Comparison> all;
    size_t i = 0;
    while (true) {
      while (i < group.size() && (IsBlank(group[i]) || group[i] == ',')) ++i;
      if (i == group.size()) break;
      size_t op_start = i;
      // The whole run of operator characters is taken, so "=>" arrives below as one unknown
      // operator instead of "=" followed by a bad version.
      while (i < group.size() &&
             (group[i] == '<' || group[i] == '>' || group[i] == '=' || group[i] == '!'))
        ++i;
      std::string_view op = group.substr(op_start, i - op_start);
      while (i < group.size() && IsBlank(group[i])) ++i;
      size_t v_start = i;
      while (i < group.size() && !IsBlank(group[i]) && group[i] != ',') ++i;
      auto version = ParseVersion(group.substr(v_start, i - v_start), Prefix::kOptional);
      if (!version) return improper();
      Op o;
      if (op.empty() || op == "=" || op == "==") {
        o = Op::kEq;
      } else if (op == "!=") {
        o = Op::kNe;
      } else if (op == ">") {
        o = Op::kGt;
      } else if (op == ">=") {
        o = Op::kGe;
      } else if (op == "<") {
        o = Op::kLt;
      } else if (op == "<=") {
        o = Op::kLe;
      } else {
        return improper();
      }
      all.push_back({o, std::move(*version)});
    }
    // A group without comparisons, as in "" or "1.0 ||", must be refused: Check would find nothing
    // to fail in it and accept any version.
    if (all.empty()) return improper();
    out.alternatives_.push_back(std::move(all));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 2);
  }
  return out;
}

bool Constraints::Check(const Version& v) const {
  for (const auto& all : alternatives_) {
    bool ok = true;
    for (const auto& c : all) {
      // Plain precedence applies to pre-releases too: "< 2" accepts 2.0.0-rc.1, and ">= 1.36.0"
      // refuses 1.36.0-rc.1.
      int cmp = Compare(v, c.version);
      switch (c.op) {
        case Op::kEq:
          ok = cmp == 0;
          break;
        case Op::kNe:
          ok = cmp != 0;
          break;
        case Op::kGt:
          ok = cmp > 0;
          break;
        case Op::kGe:
          ok = cmp >= 0;
          break;
        case Op::kLt:
          ok = cmp < 0;
          break;
        case Op::kLe:
          ok = cmp <= 0;
          break;
      }
      // Needed for correctness, not just speed: ok holds the latest comparison only, so going on
      // could overwrite a failure with a success.
      if (!ok) break;
    }
    if (ok) return true;
  }
  return false;
}

}  // namespace platform::semver
