/*
 * Checks the pure arithmetic behind the disk layout; no disk or file is touched. ComputeLayout
 * turns a byte count into sector ranges, and the tables here pin both the accepted geometry and
 * the exact text of each refusal. The entry test then carries an accepted layout on into Table(),
 * where a start and size become a first and an inclusive last sector. The expected numbers are
 * written out as literals, so a change to a size constant has to be repeated here.
 */
#include "internal/disk/gpt/gpt.h"

#include <gtest/gtest.h>

namespace internal::disk::gpt {
namespace {

// Signed because ComputeLayout takes the disk size as int64_t, which lets the refusal cases pass
// -1.
constexpr int64_t Sectors(uint64_t n) { return static_cast<int64_t>(n * 512); }

TEST(ComputeLayoutTest, Geometry) {
  struct Case {
    std::string name;
    int64_t disk_bytes;
    bool immutable;
    uint64_t esp_bytes = ESPSizeBytes;
    uint64_t boot_bytes = BootSizeBytes;
    Layout want;
  };
  // Each start is the previous start plus size: 2048 + 409600 = 411648, then + 1048576 = 1460224,
  // and past /usr 9848832. The last usable sector is the disk's sector count less 34, so the
  // smallest standard disk is 39208959 + 34 = 39208993 sectors. An immutable root on 41943040
  // sectors gets 41943006 - 9848832 + 1 = 32094175. With a boot size of 1000 bytes, boot is one
  // sector and /usr moves to 411649.
  const std::vector<Case> cases = {
      {"20 GiB standard",
       Sectors(41943040),
       false,
       ESPSizeBytes,
       BootSizeBytes,
       {{2048, 409600}, {411648, 1048576}, {0, 0}, {1460224, 37748736}}},
      {"20 GiB immutable",
       Sectors(41943040),
       true,
       ESPSizeBytes,
       BootSizeBytes,
       {{2048, 409600}, {411648, 1048576}, {1460224, 8388608}, {9848832, 32094175}}},
      {"smallest standard disk",
       Sectors(39208993),
       false,
       ESPSizeBytes,
       BootSizeBytes,
       {{2048, 409600}, {411648, 1048576}, {0, 0}, {1460224, 37748736}}},
      {"smallest immutable disk",
       Sectors(9848867),
       true,
       ESPSizeBytes,
       BootSizeBytes,
       {{2048, 409600}, {411648, 1048576}, {1460224, 8388608}, {9848832, 2}}},
      {"a partial last sector is ignored",
       Sectors(9848867) + 511,
       true,
       ESPSizeBytes,
       BootSizeBytes,
       {{2048, 409600}, {411648, 1048576}, {1460224, 8388608}, {9848832, 2}}},
      {"sizes cut to whole sectors",
       Sectors(41943040),
       true,
       ESPSizeBytes + 511,
       1000,
       {{2048, 409600}, {411648, 1}, {411649, 8388608}, {8800257, 33142750}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The boot size goes before the EFI size, the reverse of the fields in Case. Both are
    // uint64_t, so a swap would still compile.
    auto got = ComputeLayout(c.disk_bytes, c.boot_bytes, c.esp_bytes, c.immutable);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->HasUsr(), c.immutable);
    // The root partition is last and ends by the last usable sector.
    uint64_t last_usable = static_cast<uint64_t>(c.disk_bytes) / 512 - 34;
    EXPECT_LE(got->Root.StartSector + got->Root.SizeSectors - 1, last_usable);
    if (c.immutable) {
      // Only the immutable root grows to the end. The standard root has a fixed size and may leave
      // sectors unused behind it.
      EXPECT_EQ(got->Root.StartSector + got->Root.SizeSectors - 1, last_usable);
    }
  }
}

TEST(ComputeLayoutTest, Refusals) {
  struct Case {
    int64_t disk_bytes;
    bool immutable;
    std::string error;
    // The sizes come last with defaults, so a case names them only when the size itself is what
    // gets refused.
    uint64_t esp_bytes = ESPSizeBytes;
    uint64_t boot_bytes = BootSizeBytes;
  };
  // In the last case the boot size is the largest uint64_t. Cut to sectors it is
  // 36028797018963967, and adding 411648 and 8388608 gives the 36028797027764223 in the message,
  // so the sum still fits in 64 bits.
  const std::vector<Case> cases = {
      {0, false, "disk size 0 is too small for GPT layout"},
      {-1, true, "disk size -1 is too small for GPT layout"},
      {17407, false, "disk size 17407 is too small for GPT layout"},
      // 34 sectors hold the tables but no partition.
      {17408, false,
       "disk too small for 3-partition layout: root would end at sector 39208959, last usable "
       "sector is 0"},
      {17408, true,
       "disk too small for 4-partition layout: root would start at sector 9848832, disk ends at "
       "sector 33"},
      {Sectors(39208992), false,
       "disk too small for 3-partition layout: root would end at sector 39208959, last usable "
       "sector is 39208958"},
      {Sectors(9848866), true,
       "disk too small for 4-partition layout: root would start at sector 9848832, disk ends at "
       "sector 9848865"},
      // A partition under one sector would be an entry that ends before it starts.
      {Sectors(41943040), false, "EFI system partition size 511 bytes is less than one sector",
       511},
      {Sectors(41943040), true, "EFI system partition size 0 bytes is less than one sector", 0},
      {Sectors(41943040), false, "boot partition size 0 bytes is less than one sector",
       ESPSizeBytes, 0},
      {Sectors(41943040), true, "boot partition size 100 bytes is less than one sector",
       ESPSizeBytes, 100},
      // Sizes past the end of the disk, without overflowing the sector arithmetic.
      {Sectors(41943040), true,
       "disk too small for 4-partition layout: root would start at sector 36028797027764223, disk "
       "ends at sector 41943039",
       ESPSizeBytes, ~uint64_t{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = ComputeLayout(c.disk_bytes, c.boot_bytes, c.esp_bytes, c.immutable);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(LayoutTest, TableEntries) {
  struct Want {
    std::string name, type;
    uint64_t first, last;
  };
  struct Case {
    bool immutable;
    std::vector<Want> entries;
  };
  const std::string esp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
                    linux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4",
                    usr = "8484680C-9521-48C6-9C11-B0720656F69E";
  const std::vector<Case> cases = {
      {false,
       {{"EFI System Partition", esp, 2048, 411647},
        {"Boot Partition", linux, 411648, 1460223},
        {"Root Partition", linux, 1460224, 39208959}}},
      {true,
       {{"EFI System Partition", esp, 2048, 411647},
        {"Boot", linux, 411648, 1460223},
        {"Usr", usr, 1460224, 9848831},
        {"Root", linux, 9848832, 41943006}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.immutable);
    // The result is dereferenced without a check, which relies on the Geometry cases accepting
    // this same 20 GiB disk in both layouts.
    Table t = ComputeLayout(Sectors(41943040), BootSizeBytes, ESPSizeBytes, c.immutable)->Table();
    // Table() leaves the disk and partition GUIDs at zero, and EncodeTable takes zero as the
    // request to draw a random one.
    EXPECT_TRUE(t.DiskGUID.IsZero());
    ASSERT_EQ(t.Partitions.size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const auto& p = t.Partitions[i];
      EXPECT_EQ(p.Name, c.entries[i].name);
      EXPECT_EQ(p.Type.String(), c.entries[i].type);
      EXPECT_EQ(p.FirstSector, c.entries[i].first);
      // The last sector is inclusive: 2048 + 409600 - 1 = 411647, one before boot starts.
      EXPECT_EQ(p.LastSector, c.entries[i].last);
      EXPECT_EQ(p.Attributes, 0u);
      EXPECT_TRUE(p.Unique.IsZero());
    }
  }
}

TEST(RangeTest, Bytes) {
  // Sector 2048 is the 1 MiB mark, and 409600 sectors of 512 bytes are 200 MiB.
  Range r{2048, 409600};
  EXPECT_EQ(r.StartByte(), 1048576u);
  EXPECT_EQ(r.SizeBytes(), 209715200u);
}

}  // namespace
}  // namespace internal::disk::gpt
