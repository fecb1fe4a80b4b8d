/*
 * Checks the gates through their public functions: deciding them for pairs of version and OS, the
 * null pointer, and the exact summary JSON and log text. Expected output is compared as whole
 * strings, so changing a key, a message or the gate order breaks these tests.
 */
#include "pkg/versiongate/versiongate.h"

#include <gtest/gtest.h>

#include "platform/testing/log.h"

namespace pkg::versiongate {
namespace {

// The test framework builds a fresh fixture for each test, so log lines captured in one test are
// not seen by the next.
class VersionGatesTest : public ::testing::Test {
 protected:
  platform::testing::CapturedLog log_;
};

// The cases cover both sides of each lower bound: 1.35.9 turns on neither gate, 1.36.0 just the
// first, and 1.37.x both. The others vary the OS name, its letter case, the source and the
// version's syntax.
TEST_F(VersionGatesTest, GatesFollowVersionAndOS) {
  struct Case {
    std::string raw;
    std::string source;
    std::string os;
    bool readonly, erofs;
    std::string log;  // what construction logs
  } cases[] = {
      {"v1.36.0", SourceAnnotation, "lumora", true, false, ""},
      {"v1.36.0", SourceAnnotation, "ubuntu", false, false, ""},
      {"v1.35.9", SourceAnnotation, "lumora", false, false, ""},
      {"v1.37.2+corvan.1", SourceAnnotation, "lumora", true, true, ""},
      {"1.37.0-rc.1", SourceFallback, "lumora", true, true, ""},  // cut to 1.37.0
      {"v1.37.0", SourceAnnotation, "Lumora", false, false, ""},
      {"v1.40.0", SourceUnknown, "lumora", false, false, ""},
      {"v1.36.0_corvan.1", SourceFallback, "lumora", false, false,
       "level=WARN msg=\"resolved kubernetes version is not valid semver — every version gate "
       "defaults to "
       "disabled\" raw=v1.36.0_corvan.1 error=\"invalid semantic version\"\n"},
      {"not a version", SourceAnnotation, "lumora", false, false,
       "level=WARN msg=\"resolved kubernetes version is not valid semver — every version gate "
       "defaults to "
       "disabled\" raw=\"not a version\" error=\"invalid semantic version\"\n"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, since the log is compared in full and would otherwise still hold an
    // earlier case's warning.
    log_.str("");
    auto gates = NewVersionGates({c.raw, c.source}, {WithOSName(c.os)});
    const std::string what = c.raw + "/" + c.source + "/" + c.os;
    // Counts the table's entries, even where all are off; registering another gate means raising
    // this number.
    EXPECT_EQ(gates->Resolved().size(), 2u) << what;
    EXPECT_EQ(IsEnabled(gates.get(), LumoraUsrReadOnly), c.readonly) << what;
    EXPECT_EQ(IsEnabled(gates.get(), LumoraUsrErofs), c.erofs) << what;
    EXPECT_FALSE(IsEnabled(gates.get(), "no-such-gate")) << what;
    EXPECT_EQ(log_.str(), c.log) << what;
  }
}

TEST_F(VersionGatesTest, AbsentGates) {
  EXPECT_FALSE(IsEnabled(nullptr, LumoraUsrReadOnly));
  EXPECT_EQ(
      Summary(nullptr).ToJSON().dump(),
      R"({"kubernetes_version":"","version_source":"unknown","os_name":"","os_version":"","gates":[]})");
  LogAll(nullptr);
  EXPECT_EQ(log_.str(), "level=INFO msg=\"version gates: none active (nil VersionGates)\"\n");
}

TEST_F(VersionGatesTest, SummaryAndLogListEveryGate) {
  // 1.36.0 lies between the two lower bounds, so the output shows one gate on and one off.
  auto gates = NewVersionGates({"v1.36.0+corvan.1", SourceAnnotation}, {WithOSName("lumora")});
  EXPECT_EQ(
      Summary(gates.get()).ToJSON().dump(),
      R"({"kubernetes_version":"v1.36.0+corvan.1","version_source":"annotation","os_name":"","os_version":"",)"
      R"("gates":[{"id":"lumora-usr-erofs","constraint":">= 1.37.0","applies_to":["lumora"],"enabled":false},)"
      R"({"id":"lumora-usr-readonly","constraint":">= 1.36.0","applies_to":["lumora"],"enabled":true}]})");
  // Construction and Summary log nothing for a valid version, so the capture below holds LogAll's
  // lines alone.
  LogAll(gates.get());
  EXPECT_EQ(
      log_.str(),
      "level=INFO msg=\"kubernetes version resolved\" raw=v1.36.0+corvan.1 source=annotation\n"
      "level=INFO msg=\"version gate\" gate=lumora-usr-erofs enabled=false\n"
      "level=INFO msg=\"version gate\" gate=lumora-usr-readonly enabled=true\n");
}

}  // namespace
}  // namespace pkg::versiongate
