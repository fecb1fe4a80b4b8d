/*
 * Runs the table writer against real files in a temporary directory and reads the result back in
 * two ways: through sfdisk and sgdisk, which judge it independently of this code, and as raw
 * sectors. Layout tests go through Write, while the encoder test calls WriteTable and EncodeTable
 * directly to reach fixed GUIDs, attributes and bad ranges. Tests that need the host tools skip
 * themselves when either is absent; the raw-sector and GUID tests run regardless.
 */
#include "internal/disk/gpt/table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/disk/gpt/gpt.h"
#include "pkg/cmd/cmd.h"
#include "platform/gocompat/binary.h"

namespace internal::disk::gpt {
namespace {

namespace fs = std::filesystem;
namespace cmd = pkg::cmd;

// Gives each test its own directory, made before the body runs and removed with everything in it
// afterwards.
class DiskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "gpt-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template is a mutable string
    // and is stored only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A sparse file of the given size.
  std::string Disk(const std::string& name, uint64_t bytes) {
    std::string path = (dir_ / name).string();
    // Creates the file, since resize_file needs an existing one. Opening also truncates, so a name
    // used again in a loop starts out as zeros instead of keeping the previous table.
    std::ofstream(path).close();
    fs::resize_file(path, bytes);
    return path;
  }

  static std::string Read(const std::string& path, uint64_t offset, size_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    // Bytes past the end of the file stay zero. The refusal test relies on this when it reads
    // 17408 bytes from a file of 17407.
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    return data;
  }

  // Both tools have to start successfully, because the tests use sfdisk for the fields and sgdisk
  // for the consistency check.
  static bool HaveTools() {
    return cmd::RunDiscard(platform::context::Context::Background(), "sfdisk", {"--version"}) &&
           cmd::RunDiscard(platform::context::Context::Background(), "sgdisk", {"--version"});
  }

  fs::path dir_;
};

using WriteTest = DiskFileTest;

// Every layout and size reads back with the host's partitioning tools as laid out.
TEST_F(WriteTest, ReadsBackWithHostTools) {
  if (!HaveTools()) GTEST_SKIP() << "sfdisk or sgdisk not installed";
  struct Part {
    std::string name, type;
    uint64_t start, size;
  };
  struct Case {
    std::string name;
    uint64_t sectors;
    bool immutable;
    std::vector<Part> parts;
  };
  const std::string esp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
                    linux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4",
                    usr = "8484680C-9521-48C6-9C11-B0720656F69E";
  // Sizes here are sector counts as sfdisk reports them, not last sectors. In the 3 TiB case the
  // root size is the last usable sector, count - 34, less its start plus one, hence count - 33 -
  // 9848832.
  const std::vector<Case> cases = {
      {"20 GiB standard",
       41943040,
       false,
       {{"EFI System Partition", esp, 2048, 409600},
        {"Boot Partition", linux, 411648, 1048576},
        {"Root Partition", linux, 1460224, 37748736}}},
      {"20 GiB immutable",
       41943040,
       true,
       {{"EFI System Partition", esp, 2048, 409600},
        {"Boot", linux, 411648, 1048576},
        {"Usr", usr, 1460224, 8388608},
        {"Root", linux, 9848832, 32094175}}},
      {"smallest immutable",
       9848867,
       true,
       {{"EFI System Partition", esp, 2048, 409600},
        {"Boot", linux, 411648, 1048576},
        {"Usr", usr, 1460224, 8388608},
        {"Root", linux, 9848832, 2}}},
      {"smallest standard",
       39208993,
       false,
       {{"EFI System Partition", esp, 2048, 409600},
        {"Boot Partition", linux, 411648, 1048576},
        {"Root Partition", linux, 1460224, 37748736}}},
      {"3 TiB immutable (protective MBR capped at 2 TiB)",
       6442450944,
       true,
       {{"EFI System Partition", esp, 2048, 409600},
        {"Boot", linux, 411648, 1048576},
        {"Usr", usr, 1460224, 8388608},
        {"Root", linux, 9848832, 6442450944 - 33 - 9848832}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Disk("disk.img", c.sectors * 512);
    auto layout = Write(path, BootSizeBytes, ESPSizeBytes, c.immutable);
    ASSERT_TRUE(layout) << layout.error().Message();
    EXPECT_EQ(layout->HasUsr(), c.immutable);

    auto out = cmd::OutputRun(platform::context::Context::Background(), "sfdisk", {"--json", path});
    ASSERT_TRUE(out) << out.error().Message();
    auto table = nlohmann::json::parse(*out)["partitiontable"];
    EXPECT_EQ(table["label"], "gpt");
    EXPECT_EQ(table["firstlba"], 34);
    // 32 sectors of backup array and one of header follow the last usable sector, and numbering
    // starts at 0, which makes 34.
    EXPECT_EQ(table["lastlba"], c.sectors - 34);
    EXPECT_EQ(table["sectorsize"], 512);
    ASSERT_EQ(table["partitions"].size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      auto p = table["partitions"][i];
      // The number follows the path directly because the file name ends in a letter; sfdisk puts a
      // "p" between them after a digit.
      EXPECT_EQ(p["node"], path + std::to_string(i + 1));
      EXPECT_EQ(p["name"], c.parts[i].name);
      EXPECT_EQ(p["type"], c.parts[i].type);
      EXPECT_EQ(p["start"], c.parts[i].start);
      EXPECT_EQ(p["size"], c.parts[i].size);
      // The layouts set no attributes, and sfdisk leaves the key out in that case.
      EXPECT_FALSE(p.contains("attrs"));
    }

    // Field values alone would not show a bad checksum or a backup that disagrees with the
    // primary; sgdisk verifies those.
    auto verify = cmd::OutputRun(platform::context::Context::Background(), "sgdisk", {"-v", path});
    ASSERT_TRUE(verify) << verify.error().Message();
    EXPECT_NE(verify->find("No problems found."), std::string::npos) << *verify;

    // The first MBR partition entry is 16 bytes at offset 446, with its type at byte 4 and its
    // sector count at byte 12.
    std::string mbr = Read(path, 446, 16);
    EXPECT_EQ(static_cast<uint8_t>(mbr[4]), 0xEE);
    const uint32_t mbr_size = platform::gocompat::little_endian::Uint32(mbr.data() + 12);
    EXPECT_EQ(mbr_size, c.sectors - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : c.sectors - 1);
    fs::remove(path);
  }
}

// Blanks the fields that hold random GUIDs and the checksums over them.
std::string WithoutRandomFields(std::string sectors, size_t header_offset, size_t array_offset) {
  // Replaces bytes one for one, so the length and all later offsets stay as they were.
  auto blank = [&](size_t off, size_t len) { sectors.replace(off, len, len, '\0'); };
  blank(header_offset + 16, 4);                                             // header CRC
  blank(header_offset + 56, 16);                                            // disk GUID
  blank(header_offset + 88, 4);                                             // entry array CRC
  for (size_t e = 0; e < 128; ++e) blank(array_offset + e * 128 + 16, 16);  // unique GUIDs
  return sectors;
}

// Random GUIDs also change the checksums computed over them, so both are blanked before comparing.
// What remains must match byte for byte in the primary and the backup copy.
TEST_F(WriteTest, TwoWritesDifferOnlyInRandomGUIDs) {
  const uint64_t sectors = 41943040;
  std::string a = Disk("a.img", sectors * 512), b = Disk("b.img", sectors * 512);
  ASSERT_TRUE(Write(a, BootSizeBytes, ESPSizeBytes, true));
  ASSERT_TRUE(Write(b, BootSizeBytes, ESPSizeBytes, true));
  // The backup copy is the last 33 sectors, here starting at sector 41943007.
  const uint64_t tail = (sectors - 33) * 512;
  std::string head_a = Read(a, 0, 34 * 512), head_b = Read(b, 0, 34 * 512);
  std::string tail_a = Read(a, tail, 33 * 512), tail_b = Read(b, tail, 33 * 512);
  EXPECT_NE(head_a, head_b);
  // At the start of the disk the header follows the MBR at byte 512 and the array begins at byte
  // 1024.
  EXPECT_EQ(WithoutRandomFields(head_a, 512, 1024), WithoutRandomFields(head_b, 512, 1024));
  // The backup is the other way round: the array comes first and the header follows its 32
  // sectors.
  EXPECT_EQ(WithoutRandomFields(tail_a, 32 * 512, 0), WithoutRandomFields(tail_b, 32 * 512, 0));
  // Disk GUID and the four partition GUIDs all changed.
  EXPECT_NE(head_a.substr(512 + 56, 16), head_b.substr(512 + 56, 16));
  // Four entries, because these disks use the immutable layout. The unique GUID is at byte 16 of
  // each 128-byte entry.
  for (size_t e = 0; e < 4; ++e)
    EXPECT_NE(head_a.substr(1024 + e * 128 + 16, 16), head_b.substr(1024 + e * 128 + 16, 16));
  // Only the table's sectors were written.
  EXPECT_EQ(Read(a, 34 * 512, 4096), std::string(4096, '\0'));
}

TEST_F(WriteTest, RefusedLayoutsWriteNothing) {
  struct Case {
    uint64_t bytes;
    bool immutable;
    std::string error;
  };
  // The last two disks are one sector short of the smallest accepted ones, 39208993 and 9848867
  // sectors.
  const std::vector<Case> cases = {
      {17407, false, "disk size 17407 is too small for GPT layout"},
      {39208992ull * 512, false,
       "disk too small for 3-partition layout: root would end at sector 39208959, last usable "
       "sector is 39208958"},
      {9848866ull * 512, true,
       "disk too small for 4-partition layout: root would start at sector 9848832, disk ends at "
       "sector 9848865"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string path = Disk("small.img", c.bytes);
    auto got = Write(path, BootSizeBytes, ESPSizeBytes, c.immutable);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    // The file was created as zeros, so any byte of an MBR, primary header or array would show up
    // here.
    EXPECT_EQ(Read(path, 0, 34 * 512), std::string(34 * 512, '\0'));
  }
  // A path that does not exist is an error, not a request to create the disk, and the message
  // names the path.
  auto missing = Write((dir_ / "missing.img").string(), BootSizeBytes, ESPSizeBytes, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "error partitioning vmdk: open " +
                                           (dir_ / "missing.img").string() +
                                           ": No such file or directory");
}

// The encoder on its own: fixed GUIDs, names, attributes and entries outside the disk.
TEST_F(WriteTest, EncoderFields) {
  if (!HaveTools()) GTEST_SKIP() << "sfdisk or sgdisk not installed";
  Table t;
  // Given in lower case on purpose; the expected id below is upper case, as sfdisk prints it.
  t.DiskGUID = *ParseGUID("01234567-89ab-cdef-0123-456789abcdef");
  // The name has 39 UTF-16 units but 41 UTF-8 bytes, as two letters take two bytes each. Cutting
  // by units keeps the 36 that end in "36-un"; cutting by bytes would stop two characters earlier.
  // The attributes set bits 0 and 60, the lowest and a high one, so a 64-bit value written short
  // would be noticed.
  t.Partitions.push_back(Partition{.Name = "ünïcode-and-a-name-longer-than-36-units",
                                   .Type = *ParseGUID(TypeLinuxFilesystem),
                                   .Unique = *ParseGUID("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"),
                                   .FirstSector = 34,
                                   .LastSector = 100,
                                   .Attributes = 1ull << 60 | 1});
  // 1 MiB is 2048 sectors, which puts the last usable one at 2048 - 34 = 2014.
  std::string path = Disk("enc.img", 1 << 20);
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteTable(fd, 1 << 20, t));
  close(fd);
  auto table = nlohmann::json::parse(
      cmd::OutputRun(platform::context::Context::Background(), "sfdisk", {"--json", path})
          .value())["partitiontable"];
  EXPECT_EQ(table["id"], "01234567-89AB-CDEF-0123-456789ABCDEF");
  auto p = table["partitions"][0];
  EXPECT_EQ(p["uuid"], "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  EXPECT_EQ(p["name"], "ünïcode-and-a-name-longer-than-36-un");
  EXPECT_EQ(p["start"], 34);
  // Both ends count: 100 - 34 + 1 = 67.
  EXPECT_EQ(p["size"], 67);
  EXPECT_EQ(p["attrs"], "RequiredPartition GUID:60");
  EXPECT_NE(cmd::OutputRun(platform::context::Context::Background(), "sgdisk", {"-v", path})
                .value()
                .find("No problems found."),
            std::string::npos);

  struct Bad {
    uint64_t first, last;
  };
  // One case per condition: a start inside the primary array, an end at 2015, one past the last
  // usable sector, and an end before the start.
  for (auto [first, last] : std::vector<Bad>{{33, 100}, {34, 2048 - 33}, {100, 99}}) {
    // Works on a copy, so just the range differs from the table accepted above.
    Table bad = t;
    bad.Partitions[0].FirstSector = first;
    bad.Partitions[0].LastSector = last;
    auto got = EncodeTable(bad, 2048);
    ASSERT_FALSE(got);
    // The message shows the name as given, uncut, because shortening happens only while an entry
    // is encoded.
    EXPECT_EQ(got.error().Message(),
              fmt::format("partition 1 (ünïcode-and-a-name-longer-than-36-units) spans sectors {} "
                          "to {}, outside the "
                          "usable sectors 34 to 2014",
                          first, last));
  }
  EXPECT_EQ(EncodeTable(t, 66).error().Message(),
            "disk of 66 sectors cannot hold a GUID partition table (67 needed)");
}

// In the disk form each of the first three groups is reversed on its own: C12A7328 becomes 28 73
// 2A C1, F81F becomes 1F F8 and 11D2 becomes D2 11.
TEST(GUIDTest, TextAndDiskForms) {
  auto g = ParseGUID("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->String(), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  auto disk = g->DiskBytes();
  EXPECT_EQ(std::vector<uint8_t>(disk.begin(), disk.begin() + 8),
            (std::vector<uint8_t>{0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11}));
  // The first two fail on length, the third on the digit G, and the fourth on an underscore where
  // the last hyphen belongs.
  for (const char* bad :
       {"", "C12A7328F81F11D2BA4B00A0C93EC93B", "C12A7328-F81F-11D2-BA4B-00A0C93EC93G",
        "C12A7328-F81F-11D2-BA4B_00A0C93EC93B"})
    EXPECT_FALSE(ParseGUID(bad)) << bad;
  GUID r1 = RandomGUID(), r2 = RandomGUID();
  EXPECT_NE(r1, r2);
  // Index 14 is the first digit of the third group, where the version stands.
  EXPECT_EQ(r1.String()[14], '4');
}

}  // namespace
}  // namespace internal::disk::gpt
