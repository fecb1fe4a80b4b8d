/*
 * Runs small templates through Template::Parse and Template::Execute, calls Sprintf directly, and
 * compares the text or the error message exactly. Ordinary behaviour is kept as rows of one table
 * over one shared JSON document, where a parse error and an execution error are checked the same
 * way. The limits on nesting, output and steps have tests of their own, which build their
 * templates and data in code because the inputs are too large to write out. The tests share
 * constants only, so they can run in any order. The bounds on output and steps also stand as plain
 * numbers in the expected messages, so changing kMaxOutput or kMaxSteps means changing those texts
 * too.
 */
#include "platform/gotemplate/template.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/stack/stack.h"

namespace platform::gotemplate {
namespace {

// One row of the table. The rows are filled by position, so a new field has to go after the
// existing ones or each row changes meaning.
struct Case {
  const char* name;
  const char* text;
  const char* data;  ///< JSON
  const char* want;  ///< output, or the error's text when error is set
  // Comes last with a default so that rows expecting output can leave it out; a row expecting a
  // failure ends in true.
  bool error = false;
};

// Several values are chosen for what they tell apart. The keys of "map" stand as z, a, m, and Json
// keeps insertion order, so the output a2m3z1 shows that range sorts them. "nil" is a key holding
// null while "nothing" is not a key at all, and both must print as empty text. "big" is written
// with .0 to be read as a float, which prints as 1.234567e+06.
const char* kData = R"({
  "Vars": {"OS": "lumora", "VER": "1.24.3", "n": 3, "f": 1.5, "big": 1234567.0, "yes": true, "no": false,
           "empty": "", "list": ["a", "b", "c"], "none": [], "map": {"z": 1, "a": 2, "m": 3},
           "lumora": {"ova": {"package": {"openssh": {"installed": true}}}}, "nil": null,
           "html": "<a&b>"}
})";

// Expected errors are whole messages, with "t" as the template name. A failure while running
// carries the extra words executing "t", which is how a row shows the stage that must refuse the
// template: an undefined variable is found in parsing, a wrong argument count in running. The line
// is that of the failing action, so "a\n{{ .Vars" reports 2, one newline coming before it.
const Case kCases[] = {
    // Text, trimming and comments.
    {"plain text", "hello\nworld", kData, "hello\nworld"},
    {"field", "{{ .Vars.OS }}", kData, "lumora"},
    {"left trim", "a  \n {{- .Vars.OS }}", kData, "alumora"},
    {"right trim", "{{ .Vars.OS -}} \n\t b", kData, "lumorab"},
    {"dash without blank is a number", "{{-3}}", kData, "-3"},
    {"comment", "a{{/* note */}}b", kData, "ab"},
    {"trimmed comment", "a \n{{- /* note\nspanning */ -}}\n b", kData, "ab"},
    {"comment not closed at delimiter", "{{/* x */ .Vars}}", kData, "template: t:1: comment ends before closing delimiter", true},
    {"unclosed comment", "{{/* x", kData, "template: t:1: unclosed comment", true},
    {"unclosed action", "a\n{{ .Vars", kData, "template: t:2: unclosed action", true},
    {"empty action", "{{ }}", kData, "template: t:1: missing value for command", true},
    // Missing keys: empty, false, nothing to range over, zero in comparisons.
    {"missing key prints empty", "[{{ .Vars.nothing }}][{{ .Vars.nothing.deeper }}][{{ .Vars.nil }}]", kData, "[][][]"},
    {"missing key is false", "{{ if .Vars.nothing }}y{{ else }}n{{ end }}", kData, "n"},
    {"missing key equals empty text", "{{ eq .Vars.nothing \"\" }} {{ eq .Vars.nothing \"true\" }}", kData, "true false"},
    {"missing key has no length", "{{ len .Vars.nothing }}", kData, "0"},
    {"missing key in print and printf", "[{{ printf \"%s|%v\" .Vars.nothing .Vars.nil }}][{{ print .Vars.nothing 1 }}]", kData, "[|][1]"},
    {"index of missing", "[{{ index .Vars .Vars.nothing \"package\" }}]", kData, "[]"},
    {"range over missing", "{{ range .Vars.nothing }}x{{ else }}none{{ end }}", kData, "none"},
    {"field of a text fails", "{{ .Vars.OS.x }}", kData,
     "template: t:1: executing \"t\": can't evaluate field x in type string", true},
    // Conditions.
    {"if else if else", "{{ if eq .Vars.OS \"ubuntu\" }}u{{ else if eq .Vars.OS \"lumora\" }}l{{ else }}o{{ end }}", kData, "l"},
    {"else if falls through", "{{ if .Vars.no }}1{{ else if .Vars.empty }}2{{ else }}3{{ end }}", kData, "3"},
    {"and or not", "{{ and .Vars.yes .Vars.OS }} {{ or .Vars.no .Vars.empty \"x\" }} {{ not .Vars.no }} {{ and .Vars.no (index .Vars.nothing 3) }}",
     kData, "lumora x true false"},
    {"truth of values", "{{ if .Vars.none }}1{{ end }}{{ if .Vars.list }}2{{ end }}{{ if 0 }}3{{ end }}{{ if .Vars.map }}4{{ end }}", kData, "24"},
    {"with sets dot", "{{ with .Vars.lumora.ova }}{{ .package.openssh.installed }}{{ end }}", kData, "true"},
    {"with else", "{{ with .Vars.nothing }}x{{ else }}y{{ end }}", kData, "y"},
    // Range.
    {"range list", "{{ range .Vars.list }}<{{ . }}>{{ end }}", kData, "<a><b><c>"},
    {"range list with index", "{{ range $i, $e := .Vars.list }}{{ $i }}={{ $e }} {{ end }}", kData, "0=a 1=b 2=c "},
    {"range map in key order", "{{ range $k, $v := .Vars.map }}{{ $k }}{{ $v }}{{ end }}", kData, "a2m3z1"},
    {"range break and continue", "{{ range .Vars.list }}{{ if eq . \"b\" }}{{ continue }}{{ end }}{{ if eq . \"c\" }}{{ break }}{{ end }}{{ . }}{{ end }}", kData, "a"},
    {"range assigns outer variables", "{{ $x := 0 }}{{ range $x = .Vars.list }}<{{ $x }}>{{ end }}{{ $x }}", kData, "<a><b><c>c"},
    {"range assigns index and element", "{{ $i := 0 }}{{ $e := 0 }}{{ range $i, $e = .Vars.list }}{{ end }}{{ $i }}{{ $e }}", kData, "2c"},
    {"range else", "{{ range .Vars.none }}x{{ else }}empty{{ end }}", kData, "empty"},
    {"range over text fails", "{{ range .Vars.OS }}{{ end }}", kData,
     "template: t:1: executing \"t\": range can't iterate over lumora", true},
    {"break outside range", "{{ break }}", kData, "template: t:1: {{break}} outside {{range}}", true},
    // Variables and pipelines.
    {"root variable", "{{ with .Vars.list }}{{ $.Vars.OS }}{{ end }}", kData, "lumora"},
    {"declare and assign", "{{ $x := \"a\" }}{{ if true }}{{ $x = \"b\" }}{{ end }}{{ $x }}", kData, "b"},
    {"variable out of scope", "{{ if true }}{{ $x := 1 }}{{ end }}{{ $x }}", kData, "template: t:1: undefined variable \"$x\"", true},
    {"pipeline feeds last argument", "{{ .Vars.VER | contains \"1.24\" }} {{ \"lumora\" | eq .Vars.OS }}", kData, "true true"},
    {"parenthesised pipeline with field", "{{ (index .Vars \"lumora\").ova.package.openssh.installed }}", kData, "true"},
    {"non-function with arguments", "{{ .Vars.OS 1 }}", kData,
     "template: t:1: executing \"t\": can't give argument to non-function .Vars.OS", true},
    // Functions.
    {"index nested and list", "{{ index .Vars \"lumora\" \"ova\" \"package\" \"openssh\" \"installed\" }} {{ index .Vars.list 1 }}", kData, "true b"},
    {"index out of range", "{{ index .Vars.list 5 }}", kData,
     "template: t:1: executing \"t\": error calling index: index out of range: 5", true},
    {"len", "{{ len .Vars.list }} {{ len .Vars.OS }} {{ len .Vars.map }}", kData, "3 6 3"},
    {"len of number fails", "{{ len .Vars.n }}", kData, "template: t:1: executing \"t\": error calling len: len of type int", true},
    {"comparisons", "{{ lt 1 2 }} {{ le 2 2 }} {{ gt .Vars.f 1 }} {{ ge \"b\" \"a\" }} {{ ne .Vars.n 3 }} {{ eq .Vars.OS \"x\" \"lumora\" }}",
     kData, "true true true true false true"},
    {"comparison of different kinds fails", "{{ eq .Vars.OS 1 }}", kData,
     "template: t:1: executing \"t\": error calling eq: incompatible types for comparison", true},
    {"ordering of booleans fails", "{{ lt true false }}", kData,
     "template: t:1: executing \"t\": error calling lt: invalid type for comparison", true},
    {"string tests", "{{ contains \"ume\" \"lumora\" }} {{ hasPrefix \"lu\" .Vars.OS }} {{ hasSuffix \"x\" .Vars.OS }} {{ toUpper .Vars.OS }} {{ toLower \"AbC\" }}",
     kData, "false true false LUMORA abc"},
    {"contains on a number fails", "{{ contains \"1\" .Vars.n }}", kData,
     "template: t:1: executing \"t\": error calling contains: wrong type for value; expected string; got int", true},
    {"printf", "{{ printf \"%s-%d-%q-%v-%5.2f|%-4s|%03d|%x\" .Vars.OS .Vars.n .Vars.OS .Vars.list .Vars.f \"ab\" 7 255 }}", kData,
     "lumora-3-\"lumora\"-[a b c]- 1.50|ab  |007|ff"},
    {"printf runes, invalid ones as U+FFFD", "{{ printf \"%c|%q|%c|%q|%c\" 65 65 -1 -65 1114112 }}", kData,
     "A|'A'|\uFFFD|'\uFFFD'|\uFFFD"},
    {"printf wrong and missing operands", "{{ printf \"%d %s %d\" \"x\" 1 }}|{{ printf \"%s\" \"a\" 2 }}", kData,
     "%!d(string=x) %!s(int=1) %!d(MISSING)|a%!(EXTRA int=2)"},
    {"printf width beyond the output bound", "{{ printf \"%999999999d\" 1 }}", kData,
     "template: t:1: executing \"t\": output larger than 67108864 bytes", true},
    {"printf precision beyond the output bound", "{{ printf \"%.99999999f\" .Vars.f }}", kData,
     "template: t:1: executing \"t\": output larger than 67108864 bytes", true},
    {"shellQuote", "{{ shellQuote .Vars.OS }} {{ shellQuote \"it's $(x) `y`\" }} {{ shellQuote .Vars.nothing }} {{ shellQuote .Vars.n }}",
     kData, "'lumora' 'it'\\''s $(x) `y`' '' '3'"},
    {"shellQuote of a NUL byte fails", "{{ shellQuote (printf \"%c\" 0) }}", kData,
     "template: t:1: executing \"t\": error calling shellQuote: a NUL byte cannot be passed to a shell", true},
    {"print and println", "{{ print \"a\" 1 2 \"b\" }}|{{ println 1 \"a\" }}", kData, "a1 2b|1 a\n"},
    {"values print as Go prints them", "{{ .Vars.map }} {{ .Vars.f }} {{ .Vars.big }} {{ .Vars.html }} {{ 1e-5 }}", kData,
     "map[a:2 m:3 z:1] 1.5 1.234567e+06 <a&b> 1e-05"},
    {"unknown function", "{{ readFile \"/etc/passwd\" }}", kData, "template: t:1: function \"readFile\" not defined", true},
    {"wrong arity", "{{ not 1 2 }}", kData, "template: t:1: executing \"t\": wrong number of args for not: want 1 got 2", true},
    // Literals and parse errors.
    {"string escapes and raw strings", "{{ \"a\\tb\\u00e9\" }}{{ `r\\n` }}", kData, "a\tb\xC3\xA9r\\n"},
    {"numbers", "{{ 0x1F }} {{ -2 }} {{ 2.50 }} {{ nil }}", kData, "31 -2 2.5 "},
    {"unterminated string", "{{ \"abc }}", kData, "template: t:1: unterminated quoted string", true},
    {"unexpected end", "x\n{{ if .Vars.yes }}", kData, "template: t:2: unexpected EOF", true},
    {"stray end", "a\n\n{{ end }}", kData, "template: t:3: unexpected {{end}}", true},
    {"else after else", "{{ if 1 }}{{ else }}{{ else }}{{ end }}", kData, "template: t:1: expected end; found {{else}}", true},
    {"unclosed paren", "{{ (len .Vars.list }}", kData, "template: t:1: unclosed left paren", true},
    {"unsupported define", "{{ define \"x\" }}{{ end }}", kData, "template: t:1: {{define}} is not supported", true},
    {"error names its line", "a\nb\n{{ .Vars.OS.x }}", kData,
     "template: t:3: executing \"t\": can't evaluate field x in type string", true},
};

TEST(TemplateTest, Cases) {
  for (const Case& c : kCases) {
    // The rows share one test body, so this name is what identifies the failing row.
    SCOPED_TRACE(c.name);
    auto data = Json::parse(c.data);
    auto t = Template::Parse("t", c.text);
    // Carries a parse error over into the result type of Execute, so the checks below need not
    // know which stage failed.
    errors::Result<std::string> out = t ? t->Execute(data) : errors::Result<std::string>(std::unexpected(t.error()));
    if (c.error) {
      // The streamed *out is evaluated only when the assertion fails, which is just when out holds
      // a value. A failed ASSERT also leaves the test, so the rows after it are not run, while a
      // failed EXPECT lets them go on.
      ASSERT_FALSE(out) << *out;
      EXPECT_EQ(out.error().Message(), c.want);
    } else {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

// Both templates lie well past kMaxNesting, 5000 parentheses and 3000 blocks against 1000, and
// must come back as errors from Parse.
TEST(TemplateTest, DeepNestingIsRefusedNotACrash) {
  std::string parens(5000, '(');
  auto t = Template::Parse("deep", "{{ " + parens + "1" + std::string(5000, ')') + " }}");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "template: deep:1: exceeded maximum template depth");
  std::string ifs;
  // The blocks are left without their ends on purpose. The depth error has to be raised while they
  // are being opened, since reading on to the end of the text would give "unexpected EOF" instead.
  for (int i = 0; i < 3000; ++i) ifs += "{{ if 1 }}";
  t = Template::Parse("deep", ifs);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "template: deep:1: exceeded maximum template depth");
}

// Parsing and running both happen inside the lambda given to RunOnThread, since the small stack is
// what is being tested. The lambda only fills two strings, and the comparisons are made afterwards
// on the test's own thread.
TEST(TemplateTest, NestedToTheLimitOnASmallStack) {
  // On a worker thread of 1 MiB, blocks, else-branches and parenthesised pipelines nested as
  // deep as allowed are read and run, and one level more is refused.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    // Each of these lambdas holds repeat by reference, so repeat must outlive the table.
    std::function<std::string(int)> text;  // nested n deep
    std::string out;                       // what the deepest accepted one writes
  };
  const Case cases[] = {
      {"if", [&](int n) { return repeat("{{ if 1 }}", n) + "x" + repeat("{{ end }}", n); }, "x"},
      {"with", [&](int n) { return repeat("{{ with 1 }}", n) + "x" + repeat("{{ end }}", n); }, "x"},
      {"range", [&](int n) { return repeat("{{ range $.l }}", n) + "x" + repeat("{{ end }}", n); }, "x"},
      {"else", [&](int n) { return repeat("{{ if 0 }}{{ else }}", n) + "x" + repeat("{{ end }}", n); }, "x"},
      {"parentheses", [&](int n) { return "{{ " + repeat("(", n) + "1" + repeat(")", n) + " }}"; }, "1"},
  };
  // Builds the object {"l": [1]}. The single item matters: a thousand nested ranges then run the
  // innermost body once and write one "x", where two items would ask for 2^1000 runs. The template
  // reads $.l rather than .l because inside a range dot is the item, the number 1.
  const Json data = {{"l", {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string at_limit, beyond;
    // The strings are written through references, so the reads below rely on the lambda having
    // finished when RunOnThread returns. A false result stops here, before empty strings are
    // compared.
    ASSERT_TRUE(stack::RunOnThread(
        [&] {
          // t is local to the lambda, so its hold on the deeply nested tree is released on the
          // small stack as well.
          auto t = Template::Parse("deep", c.text(kMaxNesting));
          auto out = t ? t->Execute(data) : errors::Result<std::string>(std::unexpected(t.error()));
          // An error becomes text with a prefix, so the comparison below shows its message instead
          // of an unexplained mismatch.
          at_limit = out ? *out : "error: " + out.error().Message();
          auto over = Template::Parse("deep", c.text(kMaxNesting + 1));
          // Only Parse is called here, because the extra level must be refused before anything
          // runs. The word "parsed" cannot match the expected message, so an accepted template
          // fails the test.
          beyond = over ? "parsed" : over.error().Message();
        },
        std::size_t{1} << 20));
    EXPECT_EQ(at_limit, c.out);
    EXPECT_EQ(beyond, "template: deep:1: exceeded maximum template depth");
  }
}

TEST(TemplateTest, OutputIsBounded) {
  // Four ranges over 50 items ask for 50^4 lines of 12 bytes (75 MB; a few more items would ask
  // for terabytes): the run stops at the bound instead.
  Json data = {{"l", Json::array()}};
  // Fifty items keep the step limit out of the way. The innermost level runs 50^4 = 6,250,000
  // times at two steps each, the body and its text, so about 12.5 million steps, below the
  // 16,777,216 allowed. With more items or more nodes in the body the step error could come first.
  for (int i = 0; i < 50; ++i) data["l"].push_back(i);
  auto t = Template::Parse("bomb", "{{ range .l }}{{ range $.l }}{{ range $.l }}{{ range $.l }}0123456789a\n{{ end }}{{ end }}{{ end }}{{ end }}");
  ASSERT_TRUE(t);
  auto out = t->Execute(data);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "template: bomb:1: executing \"bomb\": output larger than 67108864 bytes");
  // Printed values count too.
  t = Template::Parse("wide", "{{ range .l }}{{ printf \"%*d\" 1000000 . }}{{ printf \"%*d\" 1000000 . }}{{ end }}");
  // The * takes the width 1000000 from the arguments, so each printf makes 1,000,000 bytes, which
  // fits by itself. Two for each of 50 items ask for 100,000,000, which does not.
  ASSERT_TRUE(t);
  out = t->Execute(data);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "template: wide:1: executing \"wide\": output larger than 67108864 bytes");
  // So do texts only made, never printed: each doubling its variable.
  std::string doubling = "{{ $x := printf \"%*d\" 1000000 1 }}";
  // Alternates printf and print so that both are held to the bound. Neither puts a space between
  // two strings, so each step exactly doubles the text: from 1,000,000 bytes, six doublings give
  // 64,000,000, still under 67,108,864, and the seventh would give 128,000,000. Assignments write
  // nothing, so the output itself stays empty.
  for (int i = 0; i < 8; ++i) doubling += i % 2 ? "{{ $x = print $x $x }}" : "{{ $x = printf \"%s%s\" $x $x }}";
  t = Template::Parse("doubling", doubling);
  ASSERT_TRUE(t);
  out = t->Execute(data);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "template: doubling:1: executing \"doubling\": output larger than 67108864 bytes");
}

TEST(TemplateTest, StepsAreBounded) {
  // Four ranges over 100 items with nothing to print: 10^8 bodies run and no output grows (a few
  // more items or ranges would run for hours); the run stops at the bound instead.
  Json data = {{"l", Json::array()}};
  // 100^4 is 10^8 against a limit of 2^24 = 16,777,216. The innermost body is empty, so this also
  // requires that walking an empty body counts as a step; counting only the nodes run would miss
  // those iterations.
  for (int i = 0; i < 100; ++i) data["l"].push_back(i);
  auto t = Template::Parse("spin", "{{ range .l }}{{ range $.l }}{{ range $.l }}{{ range $.l }}{{ end }}{{ end }}{{ end }}{{ end }}");
  ASSERT_TRUE(t);
  auto out = t->Execute(data);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "template: spin:1: executing \"spin\": more than 16777216 steps");
}

TEST(TemplateTest, SprintfFloatsAndIntegers) {
  // 100000.0 has exponent 5 and prints plainly, while 1234567.0 in kData has exponent 6 and prints
  // with one. 2.25 is exact in binary, so %.1f meets a true tie and rounds to the even digit,
  // giving 2.2.
  EXPECT_EQ(Sprintf("%v %v %v %g %e %.1f %+d %5s|%-5d|", {0.1, 100000.0, 1e21, 2.5, 1234.5, 2.25, 3, "ab", -4}),
            "0.1 100000 1e+21 2.5 1.234500e+03 2.2 +3    ab|-4   |");
  // Called directly, Sprintf shows null as Go shows nil. In a template the same null given to
  // printf prints as empty text, as the row "missing key in print and printf" expects, so that
  // difference must not be moved into Sprintf.
  EXPECT_EQ(Sprintf("%t %t %s %v", {true, "x", nullptr, nullptr}), "true %!t(string=x) %!s(<nil>) <nil>");
  EXPECT_EQ(Sprintf("100%%", {}), "100%");
}

// The bound is inclusive: after "ab", a width of 8 makes exactly 10 bytes and passes with max 10,
// while 9 makes 11 and fails. A precision on %s only cuts, so %.10s of "abc" passes with max 5,
// but on %d it asks for digits, so %.10d fails with max 9. Widths such as 5000000000, its negative
// and the largest uint64_t do not fit 32 bits and must fail rather than wrap to a small number.
TEST(TemplateTest, SprintfWidthAndPrecisionWithinTheBound) {
  // A width or precision is honoured up to the room the bound leaves; one beyond it fails before
  // anything is padded, from the format and from the arguments alike. From an argument a
  // negative width pads on the right and a negative precision is none.
  const struct {
    const char* format;
    std::vector<Json> args;
    size_t max;
    std::string want;  ///< the text, or its size as "<n> bytes", or "error"
  } cases[] = {
      {"%*d", {Json(-3), Json(1)}, 100, "1  "},
      {"%.*d", {Json(-3), Json(1)}, 100, "1"},
      {"%.*d|%.d", {Json(3), Json(1), Json(5)}, 100, "001|5"},
      {"%.*d", {Json("x"), Json(1)}, 100, "%!(BADPREC)1"},
      {"%*d", {Json(int64_t{3000000}), Json(1)}, kMaxOutput, "3000000 bytes"},
      {"ab%8d", {Json(1)}, 10, "ab       1"},
      {"ab%9d", {Json(1)}, 10, "error"},
      {"%.10d", {Json(1)}, 9, "error"},
      {"%.10s", {Json("abc")}, 5, "abc"},
      {"%99999999999d", {Json(1)}, kMaxOutput, "error"},
      {"%*d", {Json(int64_t{-5000000000}), Json(1)}, kMaxOutput, "error"},
      {"%*d", {Json(uint64_t{18446744073709551615u}), Json(1)}, kMaxOutput, "error"},
      {"%.*f", {Json(int64_t{5000000000}), Json(1.5)}, kMaxOutput, "error"},
      {"%s%s", {Json(std::string(6, 'x')), Json(std::string(6, 'y'))}, 10, "error"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the format and its arguments as JSON identify the failing one.
    SCOPED_TRACE(std::string(c.format) + " " + Json(c.args).dump());
    auto out = Sprintf(c.format, c.args, c.max);
    // The word "error" and the ending " bytes" select the kind of check, so no row can expect
    // either as literal output.
    if (c.want == "error") {
      // Prints the size rather than the text, which could run to megabytes.
      ASSERT_FALSE(out) << out->size();
      EXPECT_EQ(out.error().Message(), fmt::format("output larger than {} bytes", c.max));
    } else if (c.want.ends_with(" bytes")) {
      ASSERT_TRUE(out) << out.error().Message();
      // Only the size is compared here, which keeps a 3,000,000 byte text out of both the table
      // and a failure message.
      EXPECT_EQ(fmt::format("{} bytes", out->size()), c.want);
    } else {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

}  // namespace
}  // namespace platform::gotemplate
