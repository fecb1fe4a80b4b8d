#pragma once
// Label selectors: their validation, and their conversion into a matcher of label sets.

#include <string>
#include <vector>

#include "pkg/api/meta/v1/types.gen.h"
#include "pkg/api/validation/field.h"
#include "platform/errors/errors.h"

namespace pkg::api::validation {

/// Options of the label-selector validation; the default checks the expressions' values.
struct LabelSelectorValidationOptions {
  bool allow_invalid_label_value_in_selector = false;
};

/// The match labels' errors at path.matchLabels, then per expression (path.matchExpressions[i])
/// its operator and values, its key, and (unless allowed) its values' label-value errors.
ErrorList ValidateLabelSelector(const meta::v1::LabelSelector& selector, const LabelSelectorValidationOptions& opts,
                                const Path& path);

/// A label matcher: every requirement must hold.
class LabelMatcher {
 public:
  enum class Operator { kIn, kNotIn, kExists, kDoesNotExist };
  struct Requirement {
    std::string key;
    Operator op;
    std::vector<std::string> values;
  };

  /// Matches every label set.
  static LabelMatcher Everything() { return LabelMatcher({}); }

  /// Whether every requirement holds for `labels` (an absent map holds no label).
  bool Matches(const StringMap& labels) const;

 private:
  friend platform::errors::Result<LabelMatcher> LabelSelectorAsSelector(const meta::v1::LabelSelector&);
  explicit LabelMatcher(std::vector<Requirement> requirements) : requirements_(std::move(requirements)) {}
  std::vector<Requirement> requirements_;  ///< sorted by key
};

/// The matcher of a selector: a selector without match labels and expressions matches
/// everything; an unknown operator, an invalid key or value, or a value count the operator does
/// not allow is an error.
platform::errors::Result<LabelMatcher> LabelSelectorAsSelector(const meta::v1::LabelSelector& selector);

}  // namespace pkg::api::validation
