/*
 * Checks the formatting steps against a FakeHost that records each program call as a line of text,
 * so neither a loop device nor root is needed. The fixture points TMPDIR at a fresh directory and
 * the default logger at a string stream, which lets tests inspect the scratch file and the
 * warnings, and it restores both afterwards. Configure decides which runs fail, and Formats takes
 * the dry runs out of the record so that the real formats can be compared.
 */
#include "internal/disk/loopdevice/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "internal/disk/loopdevice/fake_host.h"
#include "platform/slog/handler.h"
#include "platform/slog/logger.h"

namespace internal::disk::loopdevice {
namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;
namespace slog = platform::slog;

// Its first eight digits come back as the FAT volume ID in the expected mkfs.vfat call. The four
// UUIDs differ, so swapped arguments show up in the comparisons.
const std::string kEFI = "3f2a9c1e-0000-4000-8000-000000000001";
const std::string kBoot = "b0000000-0000-4000-8000-000000000002";
const std::string kUsr = "c0000000-0000-4000-8000-000000000003";
const std::string kRoot = "d0000000-0000-4000-8000-000000000004";

// The pinned options less "-m metadir=0", which the stand-in's mkfs.xfs rejects.
const std::string kXfsOptions =
    "-m crc=1 -m finobt=1 -m reflink=1 -m bigtime=1 -m inobtcount=1 -m rmapbt=0 -i nrext64=0 -i "
    "exchange=0 "
    "-n parent=0 -b size=4096";

class FormatTest : public ::testing::Test {
 protected:
  const platform::context::Context bg_ = platform::context::Context::Background();
  void SetUp() override {
    // mkdtemp puts the real name into tmpl, so tmp_ is set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "format-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    // If the variable was unset, the optional stays empty and TearDown unsets it again.
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
    saved_logger_.emplace(slog::Default());
    slog::SetDefault(slog::Logger(
        slog::NewJSONHandler({.level = slog::LevelDebug, .writer = slog::NewStreamWriter(log_)}),
        {}));
  }
  void TearDown() override {
    // The test logger writes to log_, which dies with the fixture, so the saved logger has to be
    // back before then.
    slog::SetDefault(*saved_logger_);
    if (saved_tmpdir_)
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
    fs::remove_all(tmp_);
  }

  // A host whose mkfs.xfs dry runs reject metadir=0 and whose programs fail when fail_on says so.
  static void Configure(
      FakeHost& host,
      std::function<bool(const std::string&, const std::vector<std::string>&)> fail_on,
      int* probe_runs = nullptr) {
    // Captures by value, so fail_on lives on in the host. probe_runs is copied only as a pointer:
    // the caller's counter must outlive the host's runs.
    host.run = [=](const std::string& program,
                   const std::vector<std::string>& args) -> errors::Status {
      // Dry runs start with "-N" and real XFS formats with "-L". Returning here keeps the dry runs
      // away from fail_on.
      if (program == "mkfs.xfs" && args[0] == "-N") {
        if (probe_runs) ++*probe_runs;
        // The arguments are -N, -f, option, value, file, so index 3 is the value.
        if (args[3] == "metadir=0") return errors::Fail(errors::New("exit status 1"));
        return {};
      }
      if (fail_on && fail_on(program, args)) return errors::Fail(errors::New("exit status 1"));
      return {};
    };
  }
  // The recorded calls without the dry runs, in their order. Tests on formats can then ignore
  // when, and how often, the host was probed.
  static std::vector<std::string> Formats(const FakeHost& host) {
    std::vector<std::string> out;
    for (const auto& c : host.calls)
      if (c.find(" -N -f ") == std::string::npos) out.push_back(c);
    return out;
  }

  fs::path tmp_;
  std::ostringstream log_;

 private:
  std::optional<std::string> saved_tmpdir_;
  std::optional<slog::Logger> saved_logger_;
};

TEST_F(FormatTest, ProgramsAndArguments) {
  // The record joins arguments with spaces, so the single argument "EFI System" appears without
  // quotes.
  const std::string vfat = "run mkfs.vfat -F32 -i 3f2a9c1e -n EFI System /dev/loop2p1";
  const std::string ext4_boot =
      "run mkfs.ext4 -L Boot -O ^inline_data,^metadata_csum_seed -U " + kBoot + " /dev/loop2p2";
  const std::string xfs_boot =
      "run mkfs.xfs -L Boot -m uuid=" + kBoot + " " + kXfsOptions + " /dev/loop2p2";
  const std::string xfs_root =
      "run mkfs.xfs -L Root -m uuid=" + kRoot + " " + kXfsOptions + " /dev/loop2p3";
  const std::string ext4_usr =
      "run mkfs.ext4 -L Usr -O ^has_journal -O ^inline_data,^metadata_csum_seed -U " + kUsr +
      " /dev/loop2p3";
  const std::string ext4_root =
      "run mkfs.ext4 -L Root -O ^inline_data,^metadata_csum_seed -U " + kRoot + " /dev/loop2p4";
  struct Case {
    std::string os;
    bool immutable;
    std::string usr_fs;
    std::vector<std::string> want;
  };
  // The last two rows differ in the case of the name: "Erofs" leaves p3 unformatted while root
  // stays on p4, but "erofs" is formatted as ext4. Standard rows leave usr_fs empty because Format
  // takes no such argument.
  const std::vector<Case> cases = {
      {"ubuntu", false, "", {vfat, ext4_boot, xfs_root}},
      {"lumora", false, "", {vfat, ext4_boot, xfs_root}},
      {"rhel", false, "", {vfat, xfs_boot, xfs_root}},
      {"lumora", true, "Ext4", {vfat, ext4_boot, ext4_usr, ext4_root}},
      {"lumora", true, "Erofs", {vfat, ext4_boot, ext4_root}},
      {"rhel", true, "erofs", {vfat, xfs_boot, ext4_usr, ext4_root}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + (c.immutable ? " immutable " + c.usr_fs : " standard"));
    FakeHost host;
    Configure(host, nullptr);
    auto s = c.immutable
                 ? FormatWithUsr(bg_, host, "/dev/loop2", c.os, c.usr_fs, kEFI, kBoot, kUsr, kRoot)
                 : Format(bg_, host, "/dev/loop2", c.os, kEFI, kBoot, kUsr, kRoot);
    ASSERT_TRUE(s) << s.error().Message();
    // Comparing the whole list also catches a wrong order or an extra format.
    EXPECT_EQ(Formats(host), c.want);
  }
}

TEST_F(FormatTest, StopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    bool immutable;
    std::string os;
    std::string failing;  // device whose mkfs fails
    std::string error;
    // Formats started, the failing one included: a failure on p2 gives 2.
    size_t runs;
  };
  // Only the two ext4 formats of the immutable layout name their partition in the error; the
  // others share one general text.
  const std::vector<Case> cases = {
      {"ESP", false, "ubuntu", "/dev/loop2p1", "error running command: exit status 1", 1},
      {"ext4 boot", false, "ubuntu", "/dev/loop2p2", "error running command: exit status 1", 2},
      {"xfs boot", true, "rhel", "/dev/loop2p2", "error running command: exit status 1", 2},
      {"standard root", false, "rhel", "/dev/loop2p3", "error running command: exit status 1", 3},
      {"usr", true, "lumora", "/dev/loop2p3", "error formatting Usr partition: exit status 1", 3},
      {"immutable root", true, "lumora", "/dev/loop2p4",
       "error formatting Root partition: exit status 1", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    Configure(host, [&](const std::string&, const std::vector<std::string>& args) {
      // Relies on the device being the last argument of each mkfs call. Dry runs, which end in the
      // scratch file, don't reach this check.
      return args.back() == c.failing;
    });
    auto s = FormatPartitions(bg_, host, "/dev/loop2", c.os, c.immutable, "Ext4", kEFI, kBoot, kUsr,
                              kRoot);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_EQ(Formats(host).size(), c.runs);
  }
}

TEST_F(FormatTest, XfsOptionsProbedOncePerHost) {
  FakeHost host;
  int probe_runs = 0;
  std::vector<std::string> probe_files;
  Configure(host, nullptr, &probe_runs);
  // A copy taken before host.run is replaced; calling host.run from inside the new function would
  // recurse without end.
  auto inner = host.run;
  host.run = [&](const std::string& program, const std::vector<std::string>& args) {
    if (args[0] == "-N") {
      probe_files.push_back(args[4]);
      // Has to be checked during the run, since the scratch file is gone once the probe returns.
      // The size is 512 << 20.
      EXPECT_EQ(fs::file_size(args[4]), 536870912u);
    }
    return inner(program, args);
  };
  // With rhel both boot and root are XFS, so this one call asks for the options twice.
  ASSERT_TRUE(Format(bg_, host, "/dev/loop2", "rhel", kEFI, kBoot, kUsr, kRoot));
  // Eleven pairs are tried and metadir=0 is rejected, which leaves 10 pairs, or 20 strings. This
  // is the third request on the same host.
  EXPECT_EQ(host.XfsOptions().size(), 20u);
  // Still one dry run for each pair after three requests; probing again each time would give 33.
  EXPECT_EQ(probe_runs, 11);
  // Probed when the first xfs format needs the options: after the ESP, before the boot partition.
  EXPECT_EQ(host.calls[0], "run mkfs.vfat -F32 -i 3f2a9c1e -n EFI System /dev/loop2p1");
  EXPECT_EQ(host.calls[1], "run mkfs.xfs -N -f -m crc=1 " + probe_files[0]);
  EXPECT_EQ(fs::path(probe_files[0]).parent_path(), tmp_);
  EXPECT_TRUE(fs::path(probe_files[0]).filename().string().starts_with("mkfs-xfs-probe-"));
  EXPECT_TRUE(fs::path(probe_files[0]).filename().string().ends_with(".img"));
  EXPECT_TRUE(fs::is_empty(tmp_));  // the scratch file is gone
  // The whole log is compared, so a second warning would fail the test as well.
  EXPECT_EQ(
      log_.str(),
      R"({"level":"WARN","msg":"xfs: host mkfs.xfs does not support a pinned option, leaving it to the tool )"
      R"(default","option":"-m metadir=0"})"
      "\n");
}

TEST_F(FormatTest, ProbeWithoutScratchFile) {
  // A directory that doesn't exist makes mkstemps fail. TearDown puts TMPDIR back.
  setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  FakeHost host;
  EXPECT_TRUE(ProbeXfsCompatArgs(host).empty());
  // Without a scratch file no dry run may start.
  EXPECT_TRUE(host.calls.empty());
  // Matches only up to "open ", because the path that follows depends on the temporary directory.
  EXPECT_NE(
      log_.str().find(
          R"("msg":"xfs: cannot create probe file, formatting with mkfs defaults","error":"open )"),
      std::string::npos)
      << log_.str();
}

TEST_F(FormatTest, FilterDropsAnUnpairedTail) {
  FakeHost host;
  // probe.img need not exist, as the fake host runs no real program. The lone "-b" has no value
  // and must cause no run.
  auto kept = FilterSupportedXfsArgs(host, {"-m", "crc=1", "-b"}, "probe.img");
  EXPECT_EQ(kept, (std::vector<std::string>{"-m", "crc=1"}));
  EXPECT_EQ(host.calls, std::vector<std::string>{"run mkfs.xfs -N -f -m crc=1 probe.img"});
}

TEST_F(FormatTest, GetDiskUUID) {
  struct Case {
    std::string output;
    // Whether blkid itself fails. The blank-output row has false here and still expects an error
    // text, since the command succeeds and GetDiskUUID rejects what it printed.
    bool fails;
    std::string want;  // UUID or error text
  };
  const std::vector<Case> cases = {
      {"3F2A-9C1E\n", false, "3F2A-9C1E"},
      {"  d0000000-0000-4000-8000-000000000004 \n", false, "d0000000-0000-4000-8000-000000000004"},
      {"\n", false, "UUID not found in blkid output for /dev/loop2p1"},
      {"", true, "error running blkid command: exit status 2"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.combined_output = c.output;
    if (c.fails)
      host.run = [](auto&, auto&) -> errors::Status {
        return errors::Fail(errors::New("exit status 2"));
      };
    auto got = GetDiskUUID(bg_, host, "/dev/loop2p1");
    // Puts the UUID or the error message into one string, so a single column covers both outcomes.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
    // Also holds for the error rows: blkid is run once and not tried again.
    EXPECT_EQ(host.calls, std::vector<std::string>{"output blkid -s UUID -o value /dev/loop2p1"});
  }
}

}  // namespace
}  // namespace internal::disk::loopdevice
