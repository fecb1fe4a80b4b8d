#include "internal/disk/loopdevice/partition.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/disk/gpt/gpt.h"
#include "internal/disk/loopdevice/fake_host.h"
#include "platform/slog/handler.h"
#include "platform/slog/logger.h"

namespace internal::disk::loopdevice {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
namespace slog = platform::slog;

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "partition-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    saved_.emplace(slog::Default());
    slog::SetDefault(slog::Logger(
        slog::NewJSONHandler({.level = slog::LevelDebug, .writer = slog::NewStreamWriter(log_)}),
        {}));
  }
  void TearDown() override {
    slog::SetDefault(*saved_);
    fs::remove_all(dir_);
  }
  std::string Disk(uint64_t bytes) {
    std::string path = (dir_ / "raw-disk.img").string();
    std::ofstream(path).close();
    fs::resize_file(path, bytes);
    return path;
  }
  static bool HasTable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(512);
    std::string sig(8, '\0');
    in.read(sig.data(), 8);
    return sig == "EFI PART";
  }

  fs::path dir_;
  std::ostringstream log_;
  std::optional<slog::Logger> saved_;
};

TEST_F(PartitionTest, WritesTheTableThenRefreshesThePartitionDevices) {
  struct Case {
    std::string name;
    bool immutable;
    std::string partx_d_error;  // empty: partx -d succeeds
  };
  for (const auto& c : std::vector<Case>{{"standard", false, ""},
                                         {"immutable, partx -d fails", true, "exit status 1"}}) {
    SCOPED_TRACE(c.name);
    log_.str("");
    FakeHost host;
    host.run = [&](const std::string&, const std::vector<std::string>& args) -> errors::Status {
      if (args[0] == "-d" && !c.partx_d_error.empty())
        return errors::Fail(errors::New(c.partx_d_error));
      return {};
    };
    std::string disk = Disk(41943040ull * 512);
    auto s = c.immutable
                 ? PartitionWithUsr(host, "/dev/loop5", gpt::BootSizeBytes, gpt::ESPSizeBytes, disk)
                 : Partition(host, "/dev/loop5", gpt::BootSizeBytes, gpt::ESPSizeBytes, disk);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(HasTable(disk));
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"quiet partx -d /dev/loop5", "quiet partx -a /dev/loop5"}));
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
  std::string small = Disk(9848866ull * 512);
  auto s = PartitionWithUsr(host, "/dev/loop5", gpt::BootSizeBytes, gpt::ESPSizeBytes, small);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "error writing GPT table: disk too small for 4-partition layout: root would start at "
            "sector 9848832, disk "
            "ends at sector 9848865");
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(HasTable(small));

  host.run = [](const std::string&, const std::vector<std::string>& args) -> errors::Status {
    if (args[0] == "-a") return errors::Fail(errors::New("exit status 1"));
    return {};
  };
  s = Partition(host, "/dev/loop5", gpt::BootSizeBytes, gpt::ESPSizeBytes, Disk(41943040ull * 512));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "error running command: exit status 1");
}

}  // namespace
}  // namespace internal::disk::loopdevice
