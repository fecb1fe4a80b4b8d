// Package lists, the package-text check, repository lifecycles and repository slugs.

#include "internal/docker/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/log.h"

namespace internal::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pkg::types::List;
using pkg::types::Package;

// The merges share the baseline and the present list but differ in separator, so the expected
// install lists differ just in the versioned entry: htop-1.2-3 against htop=1.2-3. The unversioned
// vim takes no separator.
TEST(MergePackagesTest, BaselineThenPresentAndRemoveListOnlyWithAbsentPackages) {
  const std::vector<std::string> baseline = {"curl", "jq"};
  const List<Package> present = {{"vim", ""}, {"htop", "1.2-3"}};

  auto dash = MergePackages(baseline, present, {}, "-");
  EXPECT_THAT(dash.install, ElementsAre("curl", "jq", "vim", "htop-1.2-3"));
  EXPECT_FALSE(dash.remove.has_value());  // no removal step at all
  // An explicitly empty list must count as no absent packages, just like the {} passed above.
  EXPECT_FALSE(MergePackages(baseline, present, List<Package>::Empty(), "-").remove.has_value());

  auto eq = MergePackages(baseline, present, {{"nano", "7"}, {"ed", ""}}, "=");
  EXPECT_THAT(eq.install, ElementsAre("curl", "jq", "vim", "htop=1.2-3"));
  ASSERT_TRUE(eq.remove.has_value());
  EXPECT_THAT(*eq.remove, ElementsAre("nano", "ed"));  // versions ignored
  // MergePackages copies the baseline before appending, so the caller's vector must be unchanged
  // after three merges.
  EXPECT_THAT(baseline, ElementsAre("curl", "jq"));

  EXPECT_EQ(FormatPackage("kernel", "", "="), "kernel");
  EXPECT_EQ(FormatPackage("kernel", "5.14", "-"), "kernel-5.14");
}

TEST(MergePackagesTest, LogsOnlyWhenCustomPackagesAreInstalled) {
  // Captures the log from here on, so the empty text after a count of 0 shows that no line was
  // written, not even one with a zero.
  platform::testing::CapturedLog log;
  LogCustomPackagesInfo("Ubuntu", 0);
  EXPECT_EQ(log.str(), "");
  LogCustomPackagesInfo("Ubuntu", 2);
  EXPECT_EQ(log.str(), "level=INFO msg=\"Installing baseline + custom packages for Ubuntu\" custom_packages=2\n");
}

// Runs one package per case through CheckPackageSpecs. The table covers both lists and both
// fields, since the message names the list and tells a bad name from a bad version.
TEST(CheckPackageSpecsTest, RefusesTextsThatAreNotOneArgument) {
  struct Case {
    Package pkg;
    bool absent;
    std::string want;  // empty: accepted
  };
  // Accepted texts include characters that real versions need, such as ":", "+" and "~". Refusals
  // cover blanks, quotes, backslashes, shell characters and a leading dash, which a package
  // manager would read as an option; a dash inside a name passes.
  const Case cases[] = {
      {{"libssl3", "3.0.2-0ubuntu1.15"}, false, ""},
      {{"kernel-core", "5.14.0-1:el9"}, false, ""},
      {{"g++", "4:12.2.0-3"}, true, ""},
      {{"python3.11", "~rc1+dfsg"}, false, ""},
      {{"vim nano", ""}, false, "docker: present package name \"vim nano\" holds white space or a control character"},
      {{"vim\tnano", ""}, false, "holds white space or a control character"},
      {{"vim\nrm", ""}, true, "docker: absent package name \"vim\\nrm\" holds white space or a control character"},
      {{"vim\x7f", ""}, false, "holds white space or a control character"},
      {{"vim\xc2\xa0x", ""}, false, "holds white space or a control character"},   // no-break space
      {{"vim\xe2\x80\xa8x", ""}, false, "holds white space or a control character"},  // line separator
      {{"vim'", ""}, false, "holds a quote"},
      {{"a\"b", ""}, false, "holds a quote"},
      {{"a`id`", ""}, false, "holds a quote"},
      {{"a\\b", ""}, false, "holds a backslash"},
      {{"$(id)", ""}, false, "docker: present package name \"$(id)\" holds \"$\""},
      {{"vim", "1;2"}, true, "docker: version \"1;2\" of absent package \"vim\" holds \";\""},
      {{"perl(Data::Dumper)", ""}, false, ""},
      {{"--allow-unauthenticated", ""}, false, "docker: present package name \"--allow-unauthenticated\" starts with \"-\""},
      {{"-y", ""}, true, "starts with \"-\""},
      {{"vim", "1.0 --force"}, false,
       "docker: version \"1.0 --force\" of present package \"vim\" holds white space or a control character"},
      {{"vim", "-1"}, true, "docker: version \"-1\" of absent package \"vim\" starts with \"-\""},
      {{"vim", "1'"}, false, "holds a quote"},
      {{"caf\xc3\xa9", ""}, false, ""},  // other non-ASCII letters pass
  };
  for (const auto& c : cases) {
    // A fresh specification for each case keeps the other list empty, so an error can come only
    // from the package under test.
    pkg::types::PackageSpecs specs;
    (c.absent ? specs.Absent : specs.Present).push_back(c.pkg);
    auto st = CheckPackageSpecs(specs);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.pkg.Name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.pkg.Name;
      // A substring match lets some cases give the whole message and others just the fault.
      EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
    }
  }
}

// Base and custom values set separate flags, so each row can pair one of either side.
// reenableAfterBake must switch on both default-repository flags, because enabling again
// presupposes the disabling.
TEST(RepositoryLifecycleTest, EveryValueOfBothTables) {
  struct Case {
    std::string base, custom;
    bool disable, reenable, remove;
  };
  const Case cases[] = {
      {"remove", "", true, false, false},
      {"reenableAfterBake", "alwaysKeep", true, true, false},
      {"alwaysKeep", "remove", false, false, true},
      {"", "", false, false, false},
      {"reenableAfterBake", "remove", true, true, true},
  };
  for (const auto& c : cases) {
    // The call takes custom before base, the reverse of the table's columns. The two package
    // sources have different types, a string and an int, and both must arrive.
    auto cfg = generateRepositoryLifecycleFlags({std::string("repo-a"), 7}, {}, {}, {}, c.custom, c.base);
    ASSERT_TRUE(cfg) << c.base << "/" << c.custom << ": " << cfg.error().Message();
    EXPECT_EQ((*cfg)->DisableDefaultRepos, c.disable) << c.base;
    EXPECT_EQ((*cfg)->ReenableDefaultRepos, c.reenable) << c.base;
    EXPECT_EQ((*cfg)->RemoveCustomRepos, c.remove) << c.custom;
    ASSERT_EQ((*cfg)->PackageSrcs.size(), 2u);
    EXPECT_EQ(std::any_cast<std::string>((*cfg)->PackageSrcs[0]), "repo-a");
  }
}

TEST(RepositoryLifecycleTest, RefusesUnknownValuesBaseFirstAndLogsTheFlags) {
  // Shared by two cases: with base "Remove" and custom "bogus" both values are wrong, and the base
  // error must win.
  const std::string base_err =
      "unknown repository lifecycle state for Base Repos: Remove (valid values: remove, reenableAfterBake, alwaysKeep)";
  struct Case {
    std::string base, custom, want;
  };
  // Capital letters and a leading blank are refused because values are compared exactly;
  // reenableAfterBake is valid for the base but not for custom repositories.
  const Case cases[] = {
      {"Remove", "", base_err},
      {"Remove", "bogus", base_err},
      {"remove", "Remove", "unknown lifecycle state for custom repos: Remove (valid values: remove, alwaysKeep)"},
      {"remove", "reenableAfterBake",
       "unknown lifecycle state for custom repos: reenableAfterBake (valid values: remove, alwaysKeep)"},
      {" remove", "", "unknown repository lifecycle state for Base Repos:  remove (valid values: remove, "
                      "reenableAfterBake, alwaysKeep)"},
  };
  for (const auto& c : cases) {
    auto cfg = generateRepositoryLifecycleFlags({}, {}, {}, {}, c.custom, c.base);
    ASSERT_FALSE(cfg) << c.base << "/" << c.custom;
    EXPECT_EQ(cfg.error().Message(), c.want);
  }

  // Starts after the refused calls, so that just the two lines of the accepted call are compared,
  // base first.
  platform::testing::CapturedLog log;
  ASSERT_TRUE(generateRepositoryLifecycleFlags({}, {}, {}, {}, "remove", "reenableAfterBake"));
  EXPECT_EQ(log.str(),
            "level=DEBUG msg=\"Base Repo lifecycle set to reenableAfterBake, so setting DisableDefaultRepos=true and "
            "ReenableDefaultRepos=true\"\n"
            "level=DEBUG msg=\"Custom Repo lifecycle set to remove, so setting removeCustomRepos=true\"\n");
}

// A run of spaces, tabs or newlines gives one dash, while slashes, underscores and dots stay.
// Input of blanks alone gives an empty slug.
TEST(SlugTest, LowerCaseWithSpacingFolded) {
  const std::pair<std::string, std::string> cases[] = {
      {"  My \t Repo ", "my-repo"},
      {"My Repo/Extra", "my-repo/extra"},
      {"my   repo", "my-repo"},
      {"MY\nREPO", "my-repo"},
      {"Already-Slug_1.2", "already-slug_1.2"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(toSlugCase(in), want) << "\"" << in << "\"";
}

}  // namespace
}  // namespace internal::docker
