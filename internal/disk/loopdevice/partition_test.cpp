/*
 * Checks the table write and the two partx calls against FakeHost, including which failures end
 * the work and which are only logged. The fake's run callback plays partx, and the fixture
 * captures the log so that its text can be compared.
 */
#include "internal/disk/loopdevice/partition.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "internal/disk/gpt/gpt.h"
#include "internal/disk/loopdevice/fake_host.h"
#include "platform/slog/handler.h"
#include "platform/slog/logger.h"

namespace internal::disk::loopdevice {
namespace {

namespace errors = platform::errors;
namespace slog = platform::slog;

// Sends the process-wide default logger to log_ during a test. TearDown must put the saved logger
// back, or later code would log into a stream that is gone with the fixture.
class PartitionTest : public ::testing::Test {
 protected:
  const platform::context::Context bg_ = platform::context::Context::Background();
  void SetUp() override {
    saved_.emplace(slog::Default());
    // Debug level is needed, since the failed partx -d is logged at that level.
    slog::SetDefault(slog::Logger(
        slog::NewJSONHandler({.level = slog::LevelDebug, .writer = slog::NewStreamWriter(log_)}),
        {}));
  }
  void TearDown() override { slog::SetDefault(*saved_); }

  std::ostringstream log_;
  std::optional<slog::Logger> saved_;
};

TEST_F(PartitionTest, WritesTheTableThroughTheDeviceThenRefreshesThePartitionDevices) {
  struct Case {
    std::string name;
    bool immutable;
    std::string partx_d_error;  // empty: partx -d succeeds
  };
  for (const auto& c : std::vector<Case>{{"standard", false, ""},
                                         {"immutable, partx -d fails", true, "exit status 1"}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one stream, so the text of the case before is cleared.
    log_.str("");
    FakeHost host;
    host.run = [&](const std::string&, const std::vector<std::string>& args) -> errors::Status {
      // The first argument tells the two partx calls apart; only the delete can fail here.
      if (args[0] == "-d" && !c.partx_d_error.empty())
        return errors::Fail(errors::New(c.partx_d_error));
      return {};
    };
    auto s = c.immutable
                 ? PartitionWithUsr(bg_, host, "/dev/loop5", gpt::BootSizeBytes, gpt::ESPSizeBytes)
                 : Partition(bg_, host, "/dev/loop5", gpt::BootSizeBytes, gpt::ESPSizeBytes);
    ASSERT_TRUE(s) << s.error().Message();
    // The call list is the same in both cases apart from the layout: partx -a must still run after
    // a failed partx -d.
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{
                  fmt::format("write {} table to /dev/loop5", c.immutable ? "immutable" : "standard"),
                  "quiet partx -d /dev/loop5", "quiet partx -a /dev/loop5"}));
    EXPECT_EQ(log_.str(),
              c.partx_d_error.empty()
                  ? ""
                  : R"({"level":"DEBUG","msg":"loopdevice: partx -d failed, continuing",)"
                    R"("path":"/dev/loop5","error":"exit status 1"})"
                    "\n");
  }
}

TEST_F(PartitionTest, Failures) {
  FakeHost host;
  // 9848866 sectors of 512 bytes are numbered 0 to 9848865. The root would start at 9848832,
  // leaving 34 sectors, which is too few for the layout.
  host.device_bytes = 9848866ll * 512;
  auto s = PartitionWithUsr(bg_, host, "/dev/loop5", gpt::BootSizeBytes, gpt::ESPSizeBytes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "error writing GPT table: disk too small for 4-partition layout: root would start at "
            "sector 9848832, disk "
            "ends at sector 9848865");
  // When no table was written, partx must not run at all.
  EXPECT_EQ(host.calls, std::vector<std::string>{"write immutable table to /dev/loop5"});

  FakeHost failing;
  failing.run = [](const std::string&, const std::vector<std::string>& args) -> errors::Status {
    // The delete succeeds and only the add fails, so the error below can come from nowhere else.
    if (args[0] == "-a") return errors::Fail(errors::New("exit status 1"));
    return {};
  };
  s = Partition(bg_, failing, "/dev/loop5", gpt::BootSizeBytes, gpt::ESPSizeBytes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "error running command: exit status 1");
}

}  // namespace
}  // namespace internal::disk::loopdevice
