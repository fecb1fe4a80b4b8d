/*
 * Checks how a FlagSet turns command-line words into values, error texts and a usage listing.
 * Flags are bound to local variables through pointers; after Parse the tests look at those
 * variables, at the leftover arguments or at the flag objects found with Lookup. The table tests
 * build new variables and a new set for each case, so nothing carries over. Listings are compared
 * whole, so a change of spacing fails here.
 */
#include "platform/cli/flag.h"

#include <gtest/gtest.h>

namespace platform::cli {
namespace {

struct Opts {
  bool all = false;
  bool verbose = false;
  std::string output;
  int32_t level = 0;
  std::vector<std::string> tags;
};

// The set keeps pointers into o, so o has to outlive the returned set. An empty shorthand, as for
// "level", leaves the flag with its long form only.
FlagSet MakeSet(Opts& o) {
  FlagSet fs("test");
  fs.BoolVarP(&o.all, "all", "a", false, "show all");
  fs.BoolVarP(&o.verbose, "verbose", "v", false, "be verbose");
  fs.StringVarP(&o.output, "output", "o", "", "output format");
  fs.Int32VarP(&o.level, "level", "", 0, "log level");
  fs.StringSliceVarP(&o.tags, "tag", "t", {}, "tags");
  return fs;
}

// In "-avojson" the booleans a and v take no value, so reading goes on letter by letter until o,
// which takes the rest, "json". A string flag takes the next argument even when it looks like a
// flag: "-o", "-a" gives output "-a" and leaves all false.
TEST(FlagParse, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    bool all;
    int32_t level;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-o", "json"}, "json", false, 0, {}},
      {{"-ojson"}, "json", false, 0, {}},
      {{"-o=json"}, "json", false, 0, {}},
      {{"--output=json"}, "json", false, 0, {}},
      {{"--output", "json"}, "json", false, 0, {}},
      {{"--output="}, "", false, 0, {}},
      {{"x", "--all", "y"}, "", true, 0, {"x", "y"}},
      {{"-a"}, "", true, 0, {}},
      {{"-avojson"}, "json", true, 0, {}},
      {{"--all=false"}, "", false, 0, {}},
      {{"--level", "0x10"}, "", false, 16, {}},
      {{"a", "--", "-o", "b"}, "", false, 0, {"a", "-o", "b"}},
      {{"-"}, "", false, 0, {"-"}},
      {{"-o", "-a"}, "-a", false, 0, {}},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet fs = MakeSet(o);
    auto st = fs.Parse(c.args);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.all, c.all);
    EXPECT_EQ(o.level, c.level);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

// In "-ax" the a is already consumed, so the text shows what is left of the group, "-x". A value
// error names the flag by the forms it has, "-a, --all" but just "--level" without a shorthand.
// 99999999999 is a well-formed number above the int32 maximum of 2147483647, hence out of range
// rather than invalid syntax.
TEST(FlagParse, ErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-ax"}, "unknown shorthand flag: 'x' in -x"},
      {{"--output"}, "flag needs an argument: --output"},
      {{"-o"}, "flag needs an argument: 'o' in -o"},
      {{"--level=abc"},
       R"(invalid argument "abc" for "--level" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--level=99999999999"},
       R"(invalid argument "99999999999" for "--level" flag: strconv.ParseInt: parsing "99999999999": value out of range)"},
      {{"--all=maybe"},
       R"(invalid argument "maybe" for "-a, --all" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet fs = MakeSet(o);
    auto st = fs.Parse(c.args);
    ASSERT_FALSE(st) << c.args[0];
    EXPECT_EQ(st.error().Message(), c.err);
  }
}

// A path option given empty is refused, naming the option, in every form of giving it; not
// given, it keeps its default, empty or not.
TEST(FlagParse, PathOptionsRefuseAnEmptyValue) {
  const std::string refused =
      R"(invalid argument "" for "-p, --path" flag: a path cannot be empty)";
  struct Case {
    std::vector<std::string> args;
    std::string def, path, err;  // err empty: parsed
  } cases[] = {
      {{"-p", ""}, "", "", refused},
      {{"--path", ""}, "", "", refused},
      {{"--path="}, "", "", refused},
      {{"-p="}, "", "=", ""},  // the shorthand's value is "=", as in the option library
      {{"-p", ""}, "artifacts", "artifacts", refused},
      {{"-p", "out"}, "artifacts", "out", ""},
      {{"--path=a b"}, "", "a b", ""},
      {{}, "artifacts", "artifacts", ""},
      {{}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " default " + c.def);
    // No case expects "unset", so with no arguments a match proves that registering the flag wrote
    // the default into the variable.
    std::string path = "unset";
    FlagSet fs("test");
    fs.PathVarP(&path, "path", "p", c.def, "where");
    EXPECT_EQ(fs.Lookup("path")->value->Type(), "string");
    EXPECT_EQ(fs.Lookup("path")->def_value, c.def);
    auto st = fs.Parse(c.args);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
    }
    // Checked after a refusal too: a refused "" leaves the default, such as "artifacts", in place.
    EXPECT_EQ(path, c.path);
  }
}

TEST(FlagParse, HelpWithoutHelpOptionAndSlices) {
  Opts o;
  FlagSet fs = MakeSet(o);
  // This set defines no help flag, yet both spellings give ErrHelp instead of an unknown flag
  // error.
  EXPECT_TRUE(errors::Is(fs.Parse({"--help"}).error(), ErrHelp));
  EXPECT_TRUE(errors::Is(fs.Parse({"-h"}).error(), ErrHelp));

  Opts p;
  FlagSet fs2 = MakeSet(p);
  // Values split at commas as in CSV, and repeated flags add up: "a,b" gives two tags and the
  // quoted "c,d" stays one, three in all.
  ASSERT_TRUE(fs2.Parse({"-t", "a,b", "--tag", "\"c,d\""}));
  EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "b", "c,d"}));
  // String() joins without quoting, so three tags print like four.
  EXPECT_EQ(fs2.Lookup("tag")->value->String(), "[a,b,c,d]");
  EXPECT_TRUE(fs2.Lookup("tag")->changed);
  EXPECT_FALSE(fs2.Lookup("all")->changed);
}

// Rows come sorted by long name, not in the order of definition. The word in backquotes replaces
// the type name, defaults of "", false and 0 are not shown, and a second line of help starts at
// the description column.
TEST(FlagUsages, AlignmentDefaultsAndHidden) {
  FlagSet fs("x");
  std::string file, fmt_, name;
  bool keep = false, debug = false;
  int32_t verbose = 0;
  fs.StringVarP(&file, "file", "f", "", "Path to the `config` file");
  fs.StringVarP(&fmt_, "log-format", "", "json", "Log format");
  fs.BoolVarP(&keep, "keepCache", "s", false, "Keep the cache");
  fs.BoolVarP(&debug, "debug", "", true, "Debug output");
  fs.Int32VarP(&verbose, "verbose", "", 0, "Sets the level\nsecond line");
  fs.StringVarP(&name, "secret", "", "", "hidden one");
  ASSERT_TRUE(fs.MarkHidden("secret"));
  EXPECT_EQ(fs.FlagUsages(),
            "      --debug               Debug output (default true)\n"
            "  -f, --file config         Path to the config file\n"
            "  -s, --keepCache           Keep the cache\n"
            "      --log-format string   Log format (default \"json\")\n"
            "      --verbose int32       Sets the level\n"
            "                            second line\n");
}

TEST(FlagSet, SharedFlagsAndRedefinition) {
  FlagSet a("a"), b("b");
  std::string out;
  a.StringVarP(&out, "output", "o", "", "fmt");
  b.AddFlagSet(a);
  ASSERT_TRUE(b.Parse({"-o", "yaml"}));
  EXPECT_EQ(out, "yaml");
  EXPECT_TRUE(a.Lookup("output")->changed) << "the flag object is shared";
  // A copy is a different object with the same name, which AddFlag refuses.
  auto again = std::make_shared<Flag>(*a.LookupShared("output"));
  EXPECT_EQ(a.AddFlag(again).error().Message(), "a flag redefined: output");
  auto clash = std::make_shared<Flag>(*a.LookupShared("output"));
  // With a new name the check of long names passes, and the copied shorthand 'o' is what clashes.
  clash->name = "other";
  EXPECT_EQ(a.AddFlag(clash).error().Message(),
            R"(unable to redefine 'o' shorthand in "a" flagset: it's already used for "output" flag)");
}

TEST(FlagSet, DurationFlag) {
  FlagSet fs("d");
  std::chrono::nanoseconds wait{0}, poll{0};
  fs.DurationVarP(&wait, "wait", "w", std::chrono::nanoseconds(0), "how long to wait");
  fs.DurationVarP(&poll, "poll", "", std::chrono::seconds(90), "poll interval");
  EXPECT_EQ(poll, std::chrono::seconds(90));
  EXPECT_EQ(fs.FlagUsages(),
            "      --poll duration   poll interval (default 1m30s)\n"
            "  -w, --wait duration   how long to wait\n");
  ASSERT_TRUE(fs.Parse({"--wait=1h30m", "--poll", "1.5s"}));
  EXPECT_EQ(wait, std::chrono::minutes(90));
  EXPECT_EQ(*fs.GetDuration("poll"), std::chrono::milliseconds(1500));
  // The text is rebuilt from the stored value, not kept from the input: "1h30m" comes back with
  // its seconds.
  EXPECT_EQ(fs.Lookup("wait")->value->String(), "1h30m0s");
  EXPECT_TRUE(fs.Lookup("wait")->changed);
  // A bare number has no unit, so "10" is refused rather than read in some default unit.
  auto bad = fs.Parse({"-w", "10"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(invalid argument "10" for "-w, --wait" flag: time: missing unit in duration "10")");
  EXPECT_EQ(fs.GetDuration("missing").error().Message(), "flag accessed but not defined: missing");
}

}  // namespace
}  // namespace platform::cli
