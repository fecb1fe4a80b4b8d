#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "internal/goss/goss.h"
#include "internal/limaops/stand_in.h"
#include "platform/servertest/suite.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::goss {
namespace {

namespace errors = platform::errors;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()_+-=[]{}|;:,.<>?";

std::array<int, 88> Counts(const std::string& text) {
  std::array<int, 88> counts{};
  for (char c : text) {
    auto at = kAlphabet.find(c);
    EXPECT_NE(at, std::string_view::npos) << c;
    if (at != std::string_view::npos) ++counts[at];
  }
  return counts;
}

TEST(GenerateRandomPassword, LengthAndAlphabet) {
  for (int length : {0, 1, 24, 200}) {
    auto p = GenerateRandomPassword(length);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->size(), static_cast<size_t>(length));
    Counts(*p);
  }
  EXPECT_NE(*GenerateRandomPassword(24), *GenerateRandomPassword(24));
}

TEST(GenerateRandomPassword, EvenOverAMillionDraws) {
  auto p = GenerateRandomPassword(1'000'000);
  ASSERT_TRUE(p.has_value());
  auto counts = Counts(*p);
  const double expected = 1'000'000.0 / 88;
  double chi2 = 0;
  for (int n : counts) chi2 += (n - expected) * (n - expected) / expected;
  // 87 degrees of freedom: above 160 happens by chance less than once in a million runs, while
  // taking bytes modulo 88 puts it in the thousands.
  EXPECT_LT(chi2, 160.0);
}

TEST(GenerateRandomPassword, RejectsTheBytesThatWouldBias) {
  // Every byte value once per round: only the 176 values below the largest multiple of 88 may
  // be used, which gives each character exactly twice per round.
  uint8_t next = 0;
  RandomSource cycling = [&](std::span<uint8_t> out) -> errors::Status {
    for (auto& b : out) b = next++;
    return {};
  };
  auto p = generateRandomPassword(176 * 10, cycling);
  ASSERT_TRUE(p.has_value());
  for (int n : Counts(*p)) EXPECT_EQ(n, 20);
}

TEST(GenerateRandomPassword, FailingSource) {
  auto cause = errors::New("entropy pool on fire");
  auto p = generateRandomPassword(24, [&](std::span<uint8_t>) -> errors::Status { return errors::Fail(cause); });
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "failed to generate random password: entropy pool on fire");
  EXPECT_TRUE(errors::Is(p.error(), cause));
}

// The checks below end before any machine is made; the programs they would run are found first.
class CheckImageTest : public internal::limaops::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    std::filesystem::create_symlink(std::filesystem::path(OZV_SOURCE_DIR) / "internal/limaops/testdata/virt-copy-out",
                                    bin() / "virt-copy-out");
  }
};

// A source URL's password reaches neither the log nor the error.
TEST_F(CheckImageTest, SourcePasswordsAreNotShown) {
  platform::testing::TempDir dir{"goss-check"};
  platform::testing::CapturedLog log;
  struct Row {
    const char* what;
    std::string image, suite;
  };
  internal::limaops::testing::Spit(dir.path() + "/i.img", "x");
  const Row rows[] = {
      {"image", "http://u:s3cret@127.0.0.1:1/i.ova", dir.path() + "/s.yaml"},
      {"suite", dir.path() + "/i.img", "http://u:s3cret@127.0.0.1:1/s.yaml"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    pkg::types::ImageGossCheckSpecs specs;
    specs.ImagePath = row.image;
    specs.GossSpecPath = row.suite;
    specs.OSType = "rhel-9";
    specs.VMName = "vm";
    specs.OutputDir = dir.path() + "/out";
    auto r = CheckImage(&specs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos) << r.error().Message();
    EXPECT_NE(log.str().find("u:xxxxx@127.0.0.1:1"), std::string::npos) << log.str();
  }
  EXPECT_EQ(log.str().find("s3cret"), std::string::npos) << log.str();
}

// A suite embedded in the machine's template is read whole: one past a suite file's size is
// refused before any machine is made.
TEST_F(CheckImageTest, EmbeddedSuiteIsBounded) {
  platform::testing::TempDir dir{"goss-check"};
  platform::testing::CapturedLog log;
  auto made = platform::testing::RunShell("qemu-img create -q -f raw " + dir.path() + "/i.img 1M");
  ASSERT_EQ(made.status, 0) << made.output;
  internal::limaops::testing::Spit(dir.path() + "/s.yaml", "package: {}\n");
  std::filesystem::resize_file(dir.path() + "/s.yaml", platform::servertest::kMaxFileSize + 1);
  pkg::types::ImageGossCheckSpecs specs;
  specs.ImagePath = dir.path() + "/i.img";
  specs.GossSpecPath = dir.path() + "/s.yaml";
  specs.OSType = "rhel-9";
  specs.VMName = "vm";
  specs.OutputDir = dir.path() + "/out";
  specs.QEMUValidation = true;
  auto r = CheckImage(&specs);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("failed to read goss spec: read " + dir.path() + "/s.yaml: file too large"),
            std::string::npos)
      << r.error().Message();
}

}  // namespace
}  // namespace internal::goss
