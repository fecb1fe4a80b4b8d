/*
 * Validates label selectors and turns them into matchers. ValidateLabelSelector collects every
 * problem it finds as field errors below the caller's path. LabelSelectorAsSelector does not call
 * it: it runs its own checks through CheckRequirement, stops at the first bad requirement, and
 * otherwise returns a LabelMatcher holding match labels and expressions in one list sorted by key.
 * LabelMatcher::Matches then tests a label map against that list, and all requirements must hold.
 */
#include "pkg/api/validation/selector.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/api/validation/labels.h"
#include "platform/gocompat/strconv.h"

namespace pkg::api::validation {

namespace errors = ::platform::errors;

namespace {

// Operators are compared exactly, so "in" or "exists" in lower case is rejected as unknown.
constexpr std::string_view kIn = "In";
constexpr std::string_view kNotIn = "NotIn";
constexpr std::string_view kExists = "Exists";
constexpr std::string_view kDoesNotExist = "DoesNotExist";

std::string JoinMessages(const std::vector<std::string>& msgs) {
  std::string out;
  for (std::size_t i = 0; i < msgs.size(); ++i) out += (i ? "; " : "") + msgs[i];
  return out;
}

// The checks of one requirement of a matcher, at paths below an unnamed root.
std::optional<errors::Error> CheckRequirement(const LabelMatcher::Requirement& r, const StringList& given) {
  std::vector<errors::Error> errs;
  // Empty root text makes the paths start at "key" and "values", with no place in an enclosing
  // object.
  const auto root = Path::Root("");
  if (auto msgs = IsQualifiedName(r.key); !msgs.empty())
    errs.push_back(errors::New(Invalid(root.Child("key"), r.key, JoinMessages(msgs)).Message()));
  const auto values = root.Child("values");
  switch (r.op) {
    case LabelMatcher::Operator::kIn:
    case LabelMatcher::Operator::kNotIn:
      // The decision uses r.values, where an absent list has become empty, while the message shows
      // the list as given: []string(nil) or []string{}.
      if (r.values.empty())
        errs.push_back(errors::New(Invalid(values, given, "for 'in', 'notin' operators, values set can't be empty").Message()));
      break;
    case LabelMatcher::Operator::kExists:
    case LabelMatcher::Operator::kDoesNotExist:
      if (!r.values.empty())
        errs.push_back(
            errors::New(Invalid(values, given, "values set must be empty for exists and does not exist").Message()));
      break;
  }
  for (std::size_t i = 0; i < r.values.size(); ++i)
    if (auto msgs = IsValidLabelValue(r.values[i]); !msgs.empty())
      errs.push_back(errors::New(Invalid(values.Index(i).Key(r.key), r.values[i], JoinMessages(msgs)).Message()));
  // Problems are gathered first, so a requirement with a bad key and a bad value reports both.
  // Callers take an absent result as valid.
  return errors::JoinList(errs);
}

}  // namespace

ErrorList ValidateLabelSelector(const meta::v1::LabelSelector& selector, const LabelSelectorValidationOptions& opts,
                                const Path& path) {
  ErrorList out = ValidateLabels(selector.match_labels, path.Child("matchLabels"));
  if (!selector.match_expressions) return out;
  for (std::size_t i = 0; i < selector.match_expressions->size(); ++i) {
    const auto& expr = (*selector.match_expressions)[i];
    const auto at = path.Child("matchExpressions").Index(i);
    // Absent and empty lists count alike here: both are missing for In and NotIn, and both are
    // accepted for Exists and DoesNotExist.
    const bool has_values = expr.values && !expr.values->empty();
    if (expr.operator_ == kIn || expr.operator_ == kNotIn) {
      if (!has_values) out.push_back(Required(at.Child("values"), "must be specified when `operator` is 'In' or 'NotIn'"));
    } else if (expr.operator_ == kExists || expr.operator_ == kDoesNotExist) {
      if (has_values)
        out.push_back(
            Forbidden(at.Child("values"), "may not be specified when `operator` is 'Exists' or 'DoesNotExist'"));
    } else {
      // An unknown operator does not end the checks; the key and the values of the same expression
      // are still examined.
      out.push_back(Invalid(at.Child("operator"), expr.operator_, "not a valid selector operator"));
    }
    for (auto& m : IsQualifiedName(expr.key)) out.push_back(Invalid(at.Child("key"), expr.key, std::move(m)));
    // The option drops only the check of the values' syntax; the rules on whether values must be
    // present apply either way.
    if (!opts.allow_invalid_label_value_in_selector && expr.values)
      for (std::size_t v = 0; v < expr.values->size(); ++v)
        for (auto& m : IsValidLabelValue((*expr.values)[v]))
          out.push_back(Invalid(at.Child("values").Index(v), (*expr.values)[v], std::move(m)));
  }
  return out;
}

bool LabelMatcher::Matches(const StringMap& labels) const {
  // The first requirement that fails decides the answer. With no requirements the loop does not
  // run and any label map matches, an absent one included.
  for (const auto& r : requirements_) {
    const std::string* value = nullptr;
    if (labels) {
      auto it = labels->find(r.key);
      if (it != labels->end()) value = &it->second;
    }
    // The lambda dereferences value, so both uses below test the pointer first and rely on
    // short-circuiting.
    const auto in_values = [&] { return std::find(r.values.begin(), r.values.end(), *value) != r.values.end(); };
    bool ok = false;
    switch (r.op) {
      case Operator::kIn:
        ok = value && in_values();
        break;
      case Operator::kNotIn:
        // A missing key satisfies NotIn: "env NotIn (prod)" matches an object without an env label
        // as well as one with env=dev.
        ok = !value || !in_values();
        break;
      case Operator::kExists:
        ok = value != nullptr;
        break;
      case Operator::kDoesNotExist:
        ok = value == nullptr;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

errors::Result<LabelMatcher> LabelSelectorAsSelector(const meta::v1::LabelSelector& selector) {
  const bool no_labels = !selector.match_labels || selector.match_labels->empty();
  const bool no_exprs = !selector.match_expressions || selector.match_expressions->empty();
  // Absent and empty parts are treated alike, so a selector with no conditions selects everything.
  if (no_labels && no_exprs) return LabelMatcher::Everything();
  std::vector<LabelMatcher::Requirement> reqs;
  if (selector.match_labels) {
    for (const auto& [k, v] : *selector.match_labels) {
      // A match label is the same as In with one value: app=web becomes key "app", In, {"web"}.
      LabelMatcher::Requirement r{k, LabelMatcher::Operator::kIn, {v}};
      if (auto err = CheckRequirement(r, StringList{{v}})) return errors::Fail(*err);
      reqs.push_back(std::move(r));
    }
  }
  if (selector.match_expressions) {
    for (const auto& expr : *selector.match_expressions) {
      LabelMatcher::Operator op;
      if (expr.operator_ == kIn)
        op = LabelMatcher::Operator::kIn;
      else if (expr.operator_ == kNotIn)
        op = LabelMatcher::Operator::kNotIn;
      else if (expr.operator_ == kExists)
        op = LabelMatcher::Operator::kExists;
      else if (expr.operator_ == kDoesNotExist)
        op = LabelMatcher::Operator::kDoesNotExist;
      else
        return errors::Fail(
            errors::New(fmt::format("{} is not a valid label selector operator", platform::gocompat::Quote(expr.operator_))));
      // Absent values become an empty list in the requirement. The original goes to the check
      // separately, so that its message can still tell the two apart.
      LabelMatcher::Requirement r{expr.key, op, expr.values.value_or(std::vector<std::string>{})};
      if (auto err = CheckRequirement(r, expr.values)) return errors::Fail(*err);
      reqs.push_back(std::move(r));
    }
  }
  // Stability keeps requirements on one key in the order they were added: a match label on "app"
  // stays ahead of an expression on "app". The order does not change what Matches answers, as all
  // must hold.
  std::stable_sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return LabelMatcher(std::move(reqs));
}

}  // namespace pkg::api::validation
