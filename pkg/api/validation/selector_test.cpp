/*
 * Drives a label selector down two routes with tables of cases. Validation must return a list of
 * field errors, and conversion must yield either a matcher, which is then run against label sets,
 * or one error. A last test covers how a field error renders its offending value and when two
 * errors are equal. Expected messages are compared whole, so a change of wording, order or path in
 * the code under test shows up here.
 */
#include "pkg/api/validation/selector.h"

#include <gtest/gtest.h>

namespace pkg::api::validation {
namespace {

using meta::v1::LabelSelector;
using meta::v1::LabelSelectorRequirement;
using Labels = std::map<std::string, std::string>;

// Builds a selector with a single expression and leaves the match labels unset, which is why
// expected paths use index 0. Passing std::nullopt for the values means an absent list, distinct
// from an empty vector: conversion errors print the first as []string(nil) and the second as
// []string{}.
LabelSelector Expr(std::string key, std::string op, StringList values) {
  LabelSelector s;
  s.match_expressions = std::vector<LabelSelectorRequirement>{{std::move(key), std::move(op), std::move(values)}};
  return s;
}

// Keeps the order and number of the errors, so comparing the result with a vector checks both. The
// error type is not carried over except as far as the message text shows it.
std::vector<std::string> Messages(const ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Message());
  return out;
}

// Expected for bad keys, in match labels and expressions alike. The double spaces after the commas
// belong to the message, and comparison is exact.
const std::string kNamePart =
    "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
// Differs from the key rule in that the whole pattern is optional, so an empty value passes. "-v"
// fails on its first character and "no way" on its space.
const std::string kLabelValue =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for "
    "validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";

// Validation does not stop at the first fault: one selector can give several errors, and their
// order is part of what is checked.
TEST(ValidateLabelSelector, ReportsWhatTheMachineryReports) {
  struct Case {
    std::string name;
    LabelSelector selector;
    std::vector<std::string> want;
  };
  // The pair "a"="b" is valid and must add no error; the other pair is wrong in both key and value
  // and must add two, the key's first. Both are reported at s.matchLabels, without naming the
  // entry.
  LabelSelector labels;
  labels.match_labels = Labels{{"a", "b"}, {"bad key!", "-v"}};
  // In the last row the unknown operator "Gt" does not end the checks: the key "-k" is still
  // reported, then values[1], because "ok" at index 0 passes.
  const Case cases[] = {
      {"empty", {}, {}},
      {"valid", Expr("app", "In", std::vector<std::string>{"web", "db"}), {}},
      {"bad labels",
       labels,
       {"s.matchLabels: Invalid value: \"bad key!\": " + kNamePart,
        "s.matchLabels: Invalid value: \"-v\": " + kLabelValue}},
      {"bad operator",
       Expr("app", "Equals", std::vector<std::string>{"x"}),
       {"s.matchExpressions[0].operator: Invalid value: \"Equals\": not a valid selector operator"}},
      {"bad key", Expr("a b", "Exists", std::nullopt), {"s.matchExpressions[0].key: Invalid value: \"a b\": " + kNamePart}},
      {"values with Exists",
       Expr("app", "Exists", std::vector<std::string>{"x"}),
       {"s.matchExpressions[0].values: Forbidden: may not be specified when `operator` is 'Exists' or 'DoesNotExist'"}},
      {"In without values",
       Expr("app", "NotIn", std::vector<std::string>{}),
       {"s.matchExpressions[0].values: Required value: must be specified when `operator` is 'In' or 'NotIn'"}},
      {"bad value, operator first, then key, then values",
       Expr("-k", "Gt", std::vector<std::string>{"ok", "no way"}),
       {"s.matchExpressions[0].operator: Invalid value: \"Gt\": not a valid selector operator",
        "s.matchExpressions[0].key: Invalid value: \"-k\": " + kNamePart,
        "s.matchExpressions[0].values[1]: Invalid value: \"no way\": " + kLabelValue}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Messages(ValidateLabelSelector(c.selector, {}, Path::Root("s"))), c.want) << c.name;

  // The value "no way" is an error under the default options, as the table's last row shows; with
  // the flag set the same value must pass.
  auto allowed = ValidateLabelSelector(Expr("k", "In", std::vector<std::string>{"no way"}),
                                       {.allow_invalid_label_value_in_selector = true}, Path::Root("s"));
  EXPECT_TRUE(allowed.empty());

  // The table has only Exists with values, so this covers DoesNotExist. It compares the error
  // object and its type rather than only the rendered text.
  auto forbidden = ValidateLabelSelector(Expr("app", "DoesNotExist", std::vector<std::string>{"x"}), {}, Path::Root("s"));
  // Stops the test before forbidden[0] is read from a list that might be empty.
  ASSERT_EQ(forbidden.size(), 1u);
  EXPECT_EQ(forbidden[0], Forbidden(Path::Root("s").Child("matchExpressions").Index(0).Child("values"),
                                    "may not be specified when `operator` is 'Exists' or 'DoesNotExist'"));
  EXPECT_EQ(forbidden[0].type, ErrorType::kForbidden);
}

// Each selector here must convert without error; the table then checks the matcher's answer for
// one label set.
TEST(LabelSelectorAsSelector, ConvertsAndMatches) {
  struct Case {
    std::string name;
    LabelSelector selector;
    StringMap labels;
    bool matches;
  };
  LabelSelector ab;
  ab.match_labels = Labels{{"a", "b"}};
  // Gives one requirement from the match labels and one from the expression. With a=b and env=prod
  // the first holds and the second does not, so the matcher must answer false.
  LabelSelector both = Expr("env", "NotIn", std::vector<std::string>{"prod"});
  both.match_labels = Labels{{"a", "b"}};
  // An absent label set behaves as one without labels, so the empty selector matches it too,
  // despite that row's name. NotIn holds when the key is missing, and Exists looks only at the
  // key's presence, so an empty value satisfies it.
  const Case cases[] = {
      {"empty matches all", {}, Labels{{"x", "y"}}, true},
      {"empty matches none", {}, std::nullopt, true},
      {"label equal", ab, Labels{{"a", "b"}, {"c", "d"}}, true},
      {"label differs", ab, Labels{{"a", "x"}}, false},
      {"label missing", ab, std::nullopt, false},
      {"in", Expr("k", "In", std::vector<std::string>{"1", "2"}), Labels{{"k", "2"}}, true},
      {"in, other value", Expr("k", "In", std::vector<std::string>{"1", "2"}), Labels{{"k", "3"}}, false},
      {"not in, absent key", Expr("k", "NotIn", std::vector<std::string>{"1"}), Labels{}, true},
      {"not in, listed value", Expr("k", "NotIn", std::vector<std::string>{"1"}), Labels{{"k", "1"}}, false},
      {"exists", Expr("k", "Exists", std::nullopt), Labels{{"k", ""}}, true},
      {"exists, absent", Expr("k", "Exists", std::nullopt), std::nullopt, false},
      {"does not exist", Expr("k", "DoesNotExist", std::nullopt), Labels{{"j", "1"}}, true},
      {"does not exist, present", Expr("k", "DoesNotExist", std::nullopt), Labels{{"k", "1"}}, false},
      {"labels and expressions", both, Labels{{"a", "b"}, {"env", "dev"}}, true},
      {"labels and expressions, one fails", both, Labels{{"a", "b"}, {"env", "prod"}}, false},
  };
  for (const auto& c : cases) {
    auto m = LabelSelectorAsSelector(c.selector);
    // Must be fatal, since the next line reads through the result, which holds a matcher only on
    // success.
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m->Matches(c.labels), c.matches) << c.name;
  }
}

// Conversion returns a single error, unlike validation's list. Paths start at "key" or "values"
// with no root in front, and two faults are joined as "[first, second]", the key's before the
// values'.
TEST(LabelSelectorAsSelector, RefusesWhatCannotMatch) {
  struct Case {
    std::string name;
    LabelSelector selector;
    std::string want;
  };
  // The key is valid, so only the value is reported, at values[0][a]: its position in the
  // requirement's values, then the label's key.
  LabelSelector bad_label;
  bad_label.match_labels = Labels{{"a", "-x"}};
  const Case cases[] = {
      {"operator", Expr("k", "Gt", std::vector<std::string>{"1"}), "\"Gt\" is not a valid label selector operator"},
      {"key", Expr("a b", "Exists", std::nullopt), "key: Invalid value: \"a b\": " + kNamePart},
      {"values with Exists", Expr("k", "Exists", std::vector<std::string>{"x"}),
       "values: Invalid value: []string{\"x\"}: values set must be empty for exists and does not exist"},
      {"In without values", Expr("k", "In", std::nullopt),
       "values: Invalid value: []string(nil): for 'in', 'notin' operators, values set can't be empty"},
      {"label value", bad_label, "values[0][a]: Invalid value: \"-x\": " + kLabelValue},
      {"two faults", Expr("a b", "In", std::vector<std::string>{}),
       "[key: Invalid value: \"a b\": " + kNamePart +
           ", values: Invalid value: []string{}: for 'in', 'notin' operators, values set can't be empty]"},
  };
  for (const auto& c : cases) {
    auto m = LabelSelectorAsSelector(c.selector);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
  }
}

// Pins the text that Show gives for each kind of value, and then error equality, which must depend
// on the value as well as the path and detail.
TEST(FieldError, ShowsRecordsAndMapsAsGoWritesThem) {
  // The quote inside the value checks escaping: it must come out as a\"b within the quoted string.
  LabelSelector s = Expr("k", "In", std::vector<std::string>{"a\"b"});
  // Listed out of order on purpose of the check: std::map sorts its keys, so "a" must print before
  // "b".
  s.match_labels = Labels{{"b", "2"}, {"a", "1"}};
  struct Case {
    BadValue value;
    std::string shown;
  };
  // An absent map prints as (nil) and an empty one as {}, so the two stay distinguishable. The
  // monostate value prints the word null inside quotes, whereas numbers and booleans print bare.
  const Case cases[] = {
      {std::string("x"), "\"x\""},
      {std::monostate{}, "\"null\""},
      {std::int64_t{-3}, "-3"},
      {true, "true"},
      {StringMap{}, "map[string]string(nil)"},
      {StringMap{Labels{}}, "map[string]string{}"},
      {StringMap{Labels{{"z", "1"}, {"a", "x"}}}, "map[string]string{\"a\":\"x\", \"z\":\"1\"}"},
      {LabelSelector{}, "v1.LabelSelector{MatchLabels:map[string]string(nil), MatchExpressions:[]v1.LabelSelectorRequirement(nil)}"},
      {s,
       "v1.LabelSelector{MatchLabels:map[string]string{\"a\":\"1\", \"b\":\"2\"}, "
       "MatchExpressions:[]v1.LabelSelectorRequirement{v1.LabelSelectorRequirement{Key:\"k\", Operator:\"In\", "
       "Values:[]string{\"a\\\"b\"}}}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(c.value), c.shown);

  const auto at = Path::Root("spec").Child("selector");
  EXPECT_EQ(Required(at, "d").Message(), "spec.selector: Required value: d");
  EXPECT_EQ(Invalid(at, s, "d"), Invalid(at, s, "d"));
  // Changes a copy, so s still has one value while other has two. Path and detail are the same in
  // both errors, leaving the value as the only difference.
  LabelSelector other = s;
  (*other.match_expressions)[0].values->push_back("c");
  EXPECT_FALSE(Invalid(at, s, "d") == Invalid(at, other, "d"));
  // Here the values are of different kinds, a selector and a string, which must also compare
  // unequal.
  EXPECT_FALSE(Invalid(at, s, "d") == Invalid(at, std::string("s"), "d"));
}

}  // namespace
}  // namespace pkg::api::validation
