#include "tools/vmdkconvert/converter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileio/unixsocket.h"
#include "platform/gocompat/binary.h"
#include "platform/gocompat/strconv.h"
#include "platform/process/process.h"
#include "platform/testing/hostile_names.h"
#include "platform/testing/program_rows.h"
#include "platform/testing/testing.h"
#include "tools/vmdkconvert/vmdk_format.h"

namespace tools::vmdkconvert {
namespace {

using ::platform::testing::RunShell;
using CommandResult = ::platform::testing::ShellResult;

namespace fs = std::filesystem;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

const std::string kTool = std::string(OZV_BINARY_DIR) + "/bin/vmdk-convert";

CommandResult Convert(const fs::path& src, const fs::path& dst, int threads) {
  return RunShell(fmt::format("VMDK_CONVERT_THREADS={} {} {} {}", threads, kTool, Q(src), Q(dst)));
}

std::string Sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::vector<uint8_t> TextBytes(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += fmt::format("line {} of a compressible text block\n", i);
  return std::vector<uint8_t>(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

struct Write {
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

// A sparse raw disk of `size` bytes holding `writes`.
void MakeRaw(const fs::path& path, uint64_t size, const std::vector<Write>& writes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const Write& w : writes) {
    ASSERT_EQ(::pwrite(fd, w.bytes.data(), w.bytes.size(), static_cast<off_t>(w.offset)),
              static_cast<ssize_t>(w.bytes.size()));
  }
  ::close(fd);
}

// The checks of an independent reader: the image is consistent, is stream-optimised, and reads
// back as the raw disk.
void ExpectValidCopy(const fs::path& raw, const fs::path& vmdk) {
  CommandResult check = RunShell("qemu-img check -f vmdk " + Q(vmdk));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("No errors were found"), std::string::npos) << check.output;

  CommandResult info = RunShell("qemu-img info --output=json -f vmdk " + Q(vmdk));
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("\"create-type\": \"streamOptimized\""), std::string::npos)
      << info.output;
  uint64_t virtual_size = (fs::file_size(raw) + kSectorSize - 1) / kSectorSize * kSectorSize;
  EXPECT_NE(info.output.find(fmt::format("\"virtual-size\": {},", virtual_size)), std::string::npos)
      << info.output;

  CommandResult compare = RunShell("qemu-img compare -f raw -F vmdk " + Q(raw) + " " + Q(vmdk));
  EXPECT_EQ(compare.status, 0) << compare.output;
}

std::string ContentId(const fs::path& vmdk) {
  std::ifstream in(vmdk, std::ios::binary);
  std::string descriptor(kDescriptorSectors * kSectorSize, '\0');
  in.seekg(kDescriptorOffset * kSectorSize);
  in.read(descriptor.data(), static_cast<std::streamsize>(descriptor.size()));
  auto at = descriptor.find("\nCID=");
  return at == std::string::npos ? "" : descriptor.substr(at + 5, 8);
}

namespace le = platform::gocompat::little_endian;

// Through the stream buffer at once: a character iterator costs seconds per disk in a test
// built unoptimised.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return std::move(all).str();
}

bool Zero(const std::string& s, size_t from, size_t to) {
  return s.find_first_not_of('\0', from) >= to;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The header, or the footer that repeats it with the grain directory's place.
void ExpectHeader(const std::string& f, size_t at, uint64_t capacity, uint64_t directory) {
  SCOPED_TRACE(fmt::format("header at byte {}", at));
  const char* h = f.data() + at;
  EXPECT_EQ(std::string(h, 4), "KDMV");
  EXPECT_EQ(le::Uint32(h + 4), 3u);                        // version
  EXPECT_EQ(le::Uint32(h + 8), 1u | 1u << 16 | 1u << 17);  // newline test, deflate, markers
  EXPECT_EQ(le::Uint64(h + 12), capacity);                 // sectors
  EXPECT_EQ(le::Uint64(h + 20), 128u);                     // grain sectors
  EXPECT_EQ(le::Uint64(h + 28), 1u);                       // descriptor sector
  EXPECT_EQ(le::Uint64(h + 36), 20u);                      // descriptor sectors
  EXPECT_EQ(le::Uint32(h + 44), 512u);                     // entries per grain table
  EXPECT_EQ(le::Uint64(h + 48), 0u);                       // no redundant directory
  EXPECT_EQ(le::Uint64(h + 56), directory);
  EXPECT_EQ(le::Uint64(h + 64), 128u);  // overhead sectors
  EXPECT_EQ(h[72], 0);                  // closed cleanly
  EXPECT_EQ(std::string(h + 73, 4), "\n \r\n");
  EXPECT_EQ(le::Uint16(h + 77), 1u);  // deflate
  EXPECT_TRUE(Zero(f, at + 79, at + 512));
}

// Reads a stream-optimised VMDK record by record as another reader would and checks every byte
// of its structure: header, descriptor, grain markers with their deflate data and padding, each
// grain table after its grains and pointing at them, the grain directory pointing at the
// tables, the footer and the end-of-stream marker that ends the file. Returns the disk the
// grains describe, as many bytes as the capacity; empty when the structure is broken.
std::string ReadStream(const fs::path& vmdk, const std::string& extent_name) {
  const std::string f = ReadAll(vmdk);
  if (f.size() < 128 * 512) {
    ADD_FAILURE() << "only " << f.size() << " bytes";
    return "";
  }
  const uint64_t capacity = le::Uint64(f.data() + 12);
  ExpectHeader(f, 0, capacity, ~uint64_t{0});

  const std::string descriptor = f.substr(512, 20 * 512);
  const size_t text_end = descriptor.find('\0');
  EXPECT_TRUE(Zero(descriptor, text_end, descriptor.size()));
  EXPECT_NE(descriptor.find("createType=\"streamOptimized\"\n"), std::string::npos);
  EXPECT_NE(descriptor.find(fmt::format("\nRW {} SPARSE \"{}\"\n", capacity, extent_name)),
            std::string::npos)
      << descriptor.substr(0, text_end);
  EXPECT_TRUE(Zero(f, 21 * 512, 128 * 512));

  const uint64_t tables = std::max<uint64_t>(1, CeilDiv(CeilDiv(capacity, 128), 512));
  std::vector<uint32_t> directory(tables, 0);
  std::map<uint64_t, uint32_t> pending;  // grains since the last table: index -> marker sector
  uint64_t next_grain = 0, directory_sector = 0;
  std::string disk(capacity * 512, '\0');
  size_t pos = 128 * 512;
  for (;;) {
    if (pos % 512 != 0 || pos + 512 > f.size()) {
      ADD_FAILURE() << "no end-of-stream marker; record at byte " << pos;
      return "";
    }
    const uint64_t value = le::Uint64(f.data() + pos);
    const uint32_t size = le::Uint32(f.data() + pos + 8);
    if (size != 0) {  // a grain
      const uint64_t grain = value / 128;
      if (value % 128 != 0 || value >= capacity || grain < next_grain) {
        ADD_FAILURE() << "grain at sector " << value << " (byte " << pos << ")";
        return "";
      }
      if (!pending.empty() && pending.begin()->first / 512 != grain / 512) {
        ADD_FAILURE() << "grain " << grain << " before the table of grain "
                      << pending.begin()->first;
        return "";
      }
      std::string out(128 * 512, '\0');
      uLongf out_size = out.size();
      if (pos + 12 + size > f.size() ||
          uncompress(reinterpret_cast<Bytef*>(out.data()), &out_size,
                     reinterpret_cast<const Bytef*>(f.data() + pos + 12), size) != Z_OK ||
          out_size != out.size()) {
        ADD_FAILURE() << "grain at sector " << value << " does not inflate to one grain";
        return "";
      }
      EXPECT_FALSE(Zero(out, 0, out.size())) << "zero grain stored at sector " << value;
      const size_t in_disk = std::min<size_t>(out.size(), disk.size() - value * 512);
      disk.replace(value * 512, in_disk, out, 0, in_disk);
      EXPECT_TRUE(Zero(out, in_disk, out.size())) << "data past the capacity";
      const size_t end = pos + CeilDiv(12 + size, 512) * 512;
      EXPECT_TRUE(Zero(f, pos + 12 + size, end)) << "grain padding at byte " << pos;
      pending[grain] = static_cast<uint32_t>(pos / 512);
      next_grain = grain + 1;
      pos = end;
      continue;
    }
    const uint32_t type = le::Uint32(f.data() + pos + 12);
    EXPECT_TRUE(Zero(f, pos + 16, pos + 512)) << "marker at byte " << pos;
    pos += 512;
    if (type == 1) {  // grain table
      EXPECT_EQ(value, 4u);
      if (pending.empty() || pos + 4 * 512 > f.size()) {
        ADD_FAILURE() << "grain table without grains at byte " << pos;
        return "";
      }
      const uint64_t table = pending.begin()->first / 512;
      EXPECT_EQ(directory[table], 0u) << "second table " << table;
      std::vector<uint32_t> want(512, 0);
      for (auto [grain, sector] : pending) want[grain % 512] = sector;
      std::vector<uint32_t> got(512);
      for (size_t i = 0; i < 512; ++i) got[i] = le::Uint32(f.data() + pos + 4 * i);
      EXPECT_EQ(got, want) << "table " << table;
      directory[table] = static_cast<uint32_t>(pos / 512);
      pending.clear();
      pos += 4 * 512;
    } else if (type == 2) {  // grain directory
      EXPECT_TRUE(pending.empty()) << "grains without a table";
      EXPECT_EQ(value, CeilDiv(tables * 4, 512));
      if (pos + value * 512 > f.size()) {
        ADD_FAILURE() << "short grain directory";
        return "";
      }
      std::vector<uint32_t> got(tables);
      for (size_t i = 0; i < tables; ++i) got[i] = le::Uint32(f.data() + pos + 4 * i);
      EXPECT_EQ(got, directory);
      EXPECT_TRUE(Zero(f, pos + tables * 4, pos + value * 512));
      directory_sector = pos / 512;
      pos += value * 512;
    } else if (type == 3) {  // footer
      EXPECT_EQ(value, 1u);
      EXPECT_NE(directory_sector, 0u) << "footer before the directory";
      if (pos + 512 > f.size()) break;
      ExpectHeader(f, pos, capacity, directory_sector);
      pos += 512;
    } else if (type == 0) {  // end of stream
      EXPECT_EQ(value, 0u);
      EXPECT_EQ(pos, f.size()) << "bytes after the end-of-stream marker";
      EXPECT_NE(directory_sector, 0u);
      return disk;
    } else {
      ADD_FAILURE() << "marker of type " << type << " at byte " << pos - 512;
      return "";
    }
  }
  ADD_FAILURE() << "truncated stream";
  return "";
}

// What a disk of raw's bytes reads as: its bytes, then zeros to a whole sector.
std::string PaddedDisk(const fs::path& raw) {
  std::string bytes = ReadAll(raw);
  bytes.resize(CeilDiv(bytes.size(), 512) * 512, '\0');
  return bytes;
}

class VmdkConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vmdkconvert-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

struct DiskCase {
  std::string name;
  uint64_t size;
  std::vector<Write> writes;
};

TEST_F(VmdkConvertTest, ReadsBackAsTheRawDisk) {
  const std::vector<DiskCase> cases = {
      {"empty", 64 * kMiB, {}},
      {"scattered",
       200 * kMiB,
       {
           {0, RandomBytes(4 * kKiB, 1)},                       // partly filled first grain
           {kMiB + 100, TextBytes(3000)},                       // unaligned text
           {32 * kMiB - 10 * kKiB, RandomBytes(20 * kKiB, 2)},  // across a grain-table boundary
           {50 * kMiB, std::vector<uint8_t>(kMiB, 0)},          // allocated but zero
           {77 * kMiB, RandomBytes(kMiB, 3)},                   // incompressible
           {120 * kMiB, TextBytes(5 * kMiB)},                   // many compressible grains
           {200 * kMiB - 1, {0xff}},                            // the very last byte
       }},
      {"size_not_grain_multiple",
       10 * kMiB + 3 * kSectorSize,
       {
           {kMiB, TextBytes(100 * kKiB)},
           {10 * kMiB, RandomBytes(3 * kSectorSize, 4)},  // the partial last grain
       }},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path raw = dir_ / (c.name + ".img");
    fs::path vmdk = dir_ / (c.name + ".vmdk");
    MakeRaw(raw, c.size, c.writes);
    CommandResult r = Convert(raw, vmdk, 4);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    ExpectValidCopy(raw, vmdk);
    EXPECT_TRUE(ReadStream(vmdk, vmdk.filename()) == PaddedDisk(raw));
  }
}

// Disks of a few bytes, of a partial sector, of a partial grain and around one grain, all data.
TEST_F(VmdkConvertTest, OddSizesReadBack) {
  for (uint64_t size : {uint64_t{1}, uint64_t{511}, uint64_t{1000003}, kGrainSize - 1, kGrainSize,
                        kGrainSize + 1}) {
    SCOPED_TRACE(size);
    fs::path raw = dir_ / fmt::format("{}.img", size);
    fs::path vmdk = dir_ / fmt::format("{}.vmdk", size);
    std::vector<uint8_t> data = RandomBytes(size, static_cast<uint32_t>(size));
    data[0] = 0x5a;  // never an all-zero disk
    MakeRaw(raw, size, {{0, data}});
    CommandResult r = Convert(raw, vmdk, 2);
    ASSERT_EQ(r.status, 0) << r.output;
    ExpectValidCopy(raw, vmdk);
    EXPECT_TRUE(ReadStream(vmdk, vmdk.filename()) == PaddedDisk(raw));
  }
}

// A multi-GiB sparse disk with a real file system on it, the same with 8 threads and with 1.
TEST_F(VmdkConvertTest, Ext4DiskOfRealFiles) {
  fs::path files = "/usr/include";
  ASSERT_TRUE(fs::is_directory(files));
  fs::path raw = dir_ / "ext4.img";
  MakeRaw(raw, 4 * kGiB, {});
  CommandResult mkfs = RunShell("PATH=$PATH:/usr/sbin:/sbin mkfs.ext4 -q -F -E nodiscard -d " +
                                Q(files) + " " + Q(raw));
  ASSERT_EQ(mkfs.status, 0) << mkfs.output;

  fs::path vmdk = dir_ / "ext4.vmdk";
  CommandResult r = Convert(raw, vmdk, 8);
  ASSERT_EQ(r.status, 0) << r.output;
  ExpectValidCopy(raw, vmdk);

  fs::path one = dir_ / "one" / "ext4.vmdk";
  fs::create_directory(one.parent_path());
  r = Convert(raw, one, 1);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Sha256(one), Sha256(vmdk));
}

TEST_F(VmdkConvertTest, SameBytesForAnyThreadCountAndRun) {
  // Enough batches for the compressors to finish out of order.
  std::vector<Write> writes;
  for (uint64_t i = 0; i < 24; ++i) {
    writes.push_back({i * 2 * kMiB, i % 3 == 0 ? RandomBytes(kMiB + i * 4 * kKiB, 10 + i)
                                               : TextBytes(kMiB + i * 4 * kKiB)});
  }
  fs::path raw = dir_ / "disk.img";
  MakeRaw(raw, 48 * kMiB, writes);

  std::string first;
  int run = 0;
  for (int threads : {1, 2, 8, 8}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    fs::path vmdk = dir_ / fmt::format("run{}", run++) / "disk.vmdk";
    fs::create_directory(vmdk.parent_path());
    CommandResult r = Convert(raw, vmdk, threads);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string sum = Sha256(vmdk);
    if (first.empty()) {
      first = sum;
      ExpectValidCopy(raw, vmdk);
    }
    EXPECT_EQ(sum, first);
  }
}

// The content ID follows what the disk reads as: holes and written zeros are the same content,
// one changed byte is not.
TEST_F(VmdkConvertTest, ContentIdFollowsContent) {
  std::vector<uint8_t> data = TextBytes(kMiB);
  MakeRaw(dir_ / "a.img", 16 * kMiB, {{kMiB, data}});
  MakeRaw(dir_ / "b.img", 16 * kMiB, {{kMiB, data}, {8 * kMiB, std::vector<uint8_t>(kMiB, 0)}});
  data[12345] ^= 1;
  MakeRaw(dir_ / "c.img", 16 * kMiB, {{kMiB, data}});
  for (std::string n : {"a", "b", "c"}) {
    fs::create_directory(dir_ / n);
    CommandResult r = Convert(dir_ / (n + ".img"), dir_ / n / "disk.vmdk", 2);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  EXPECT_EQ(Sha256(dir_ / "a" / "disk.vmdk"), Sha256(dir_ / "b" / "disk.vmdk"));
  std::string a = ContentId(dir_ / "a" / "disk.vmdk");
  EXPECT_EQ(a.size(), 8u);
  EXPECT_NE(a, ContentId(dir_ / "c" / "disk.vmdk"));
}

TEST_F(VmdkConvertTest, FailsWithMessageAndLeavesNoTarget) {
  fs::path raw = dir_ / "disk.img";
  MakeRaw(raw, 4 * kMiB, {{0, TextBytes(kMiB)}});
  MakeRaw(dir_ / "zero.img", 0, {});
  fs::path out = dir_ / "out";
  fs::create_directory(out);
  fs::path existing = out / "existing.vmdk";
  { std::ofstream(existing) << "keep me"; }
  // Sources that are no disk: opening a FIFO would wait for a writer for ever.
  fs::path fifo = dir_ / "fifo", socket_path = dir_ / "socket";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto bound = platform::fileio::BindUnix(sock, socket_path.string());
  ASSERT_TRUE(bound) << bound.error().Message();
  fs::create_symlink(fifo, dir_ / "fifo-link");
  // A link planted at the target is not followed to write elsewhere.
  fs::create_symlink(dir_ / "elsewhere.vmdk", out / "planted.vmdk");

  struct Case {
    std::string name;
    std::string command;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing source", fmt::format("{} {} {}", kTool, Q(dir_ / "nope.img"), Q(out / "a.vmdk")), 1,
       "vmdk-convert: open " + (dir_ / "nope.img").string() + ": No such file or directory"},
      {"source is a directory", fmt::format("{} {} {}", kTool, Q(dir_), Q(out / "a.vmdk")), 1,
       "not a regular file or block device"},
      {"empty source", fmt::format("{} {} {}", kTool, Q(dir_ / "zero.img"), Q(out / "a.vmdk")), 1,
       "zero.img: empty disk image"},
      {"existing target", fmt::format("{} {} {}", kTool, Q(raw), Q(existing)), 1,
       "vmdk-convert: " + existing.string() + " already exists"},
      {"dangling link at the target",
       fmt::format("{} {} {}", kTool, Q(raw), Q(out / "planted.vmdk")), 1,
       "vmdk-convert: " + (out / "planted.vmdk").string() + " already exists"},
      {"target directory missing", fmt::format("{} {} {}", kTool, Q(raw), Q(out / "no" / "a.vmdk")),
       1,
       "vmdk-convert: create " + (out / "no" / "a.vmdk").string() + ": No such file or directory"},
      {"FIFO source", fmt::format("timeout 10 {} {} {}", kTool, Q(fifo), Q(out / "a.vmdk")), 1,
       "vmdk-convert: " + fifo.string() + ": a FIFO, not a regular file or block device"},
      {"link to a FIFO",
       fmt::format("timeout 10 {} {} {}", kTool, Q(dir_ / "fifo-link"), Q(out / "a.vmdk")), 1,
       (dir_ / "fifo-link").string() + ": a FIFO, not a regular file or block device"},
      {"socket source",
       fmt::format("timeout 10 {} {} {}", kTool, Q(socket_path), Q(out / "a.vmdk")), 1,
       socket_path.string() + ": a socket, not a regular file or block device"},
      {"character device source",
       fmt::format("timeout 10 {} /dev/null {}", kTool, Q(out / "a.vmdk")), 1,
       "vmdk-convert: /dev/null: a character device, not a regular file or block device"},
      // The descriptor quotes the name on one line: such a name would make a disk other readers
      // refuse.
      {"newline in the target name", fmt::format("{} {} {}", kTool, Q(raw), Q(out / "a\nb.vmdk")),
       1,
       "vmdk-convert: target file name \"a\\nb.vmdk\" holds a control character: the VMDK's "
       "descriptor names its file, so the name must be valid UTF-8 without double quotes or "
       "control characters"},
      {"target names a directory", fmt::format("{} {} {}/", kTool, Q(raw), Q(out)), 1,
       "vmdk-convert: target file name \"\" is empty"},
      // Names as given are shown quoted where they hold what a terminal would act on.
      {"escape sequence in a missing source",
       fmt::format("{} {} {}", kTool, Q(dir_ / "\x1b]0;owned\a.img"), Q(out / "a.vmdk")), 1,
       "vmdk-convert: open \"" + dir_.string() + "/\\x1b]0;owned\\a.img\": No such file or directory\n"},
      {"one argument", fmt::format("{} {}", kTool, Q(raw)), 2, "usage: vmdk-convert [--] SRC DST"},
      {"three arguments", fmt::format("{} {} {} x", kTool, Q(raw), Q(out / "a.vmdk")), 2,
       "usage: vmdk-convert [--] SRC DST"},
      {"bad thread count",
       fmt::format("VMDK_CONVERT_THREADS=0 {} {} {}", kTool, Q(raw), Q(out / "a.vmdk")), 2,
       "VMDK_CONVERT_THREADS=\"0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = RunShell(c.command);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(Entries(out), (std::vector<std::string>{"existing.vmdk", "planted.vmdk"}));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "elsewhere.vmdk")));
  ::close(sock);
  std::ifstream in(existing);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep me");
}

// A source or target named with what is not printable is named quoted, once: no line of what it
// prints is one the name began, and nothing of the name reaches the terminal raw.
TEST_F(VmdkConvertTest, AHostileNameMakesNoLineOfItsOwn) {
  const fs::path raw = dir_ / "disk.img";
  MakeRaw(raw, 4 * kMiB, {{0, TextBytes(kMiB)}});
  for (const auto& hostile : platform::testing::HostileNames()) {
    const fs::path out = dir_ / "out";
    fs::remove_all(out);
    fs::create_directory(out);
    const fs::path folder = out / hostile.name;
    fs::create_directory(folder);
    const std::string missing = (out / ("no-" + hostile.name)).string();
    const std::string unmade = (folder / "no" / "a.vmdk").string();
    struct Row {
      std::string what;
      std::vector<std::string> args;
      std::string named;  // what the message names, quoted when the name is not printable
    } rows[] = {
        {"missing source", {missing, (out / "a.vmdk").string()}, missing},
        {"source a folder", {folder.string(), (out / "a.vmdk").string()}, folder.string()},
        {"target in a missing folder", {raw.string(), unmade}, unmade},
        // A target the descriptor cannot name is refused by its file name; one it can is made.
        {"target named so", {raw.string(), (out / hostile.name).string()}, hostile.name},
    };
    for (auto& row : rows) {
      SCOPED_TRACE(hostile.label + ": " + row.what);
      std::vector<std::string> argv{"vmdk-convert"};
      argv.insert(argv.end(), row.args.begin(), row.args.end());
      platform::process::Options opts;
      opts.path = kTool;
      opts.timeout = std::chrono::seconds(60);
      auto r = platform::process::Run(argv, opts);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->out, "");
      EXPECT_EQ(platform::testing::RawHostileText(r->err), "") << r->err;
      if (hostile.quoted) {
        EXPECT_EQ(r->exit_code, 1);
        EXPECT_NE(r->err.find(platform::gocompat::Quote(row.named)), std::string::npos) << r->err;
      }
    }
  }
}

// Its arguments are read as other tools read theirs: a help request anywhere among them is
// answered and converts nothing, "--" ends the options so that a file name may begin with "-",
// and an option it does not take is refused by name.
TEST_F(VmdkConvertTest, ReadsItsArgumentsAsOtherToolsDo) {
  MakeRaw(dir_ / "disk.img", 4 * kMiB, {{kMiB, TextBytes(kMiB)}});
  fs::copy_file(dir_ / "disk.img", dir_ / "-a");
  const std::string usage = "usage: vmdk-convert [--] SRC DST\n";
  struct Case {
    std::string name;
    std::string args;  // run in dir_
    int status;
    std::string printed;      // the start of what was printed
    std::string made;         // the file converted into; "" for none
    std::string source = "";  // what it was converted from
  };
  const std::vector<Case> cases = {
      {"help after the source", "disk.img --help 2>/dev/null", 0, usage, ""},
      {"help after both names", "disk.img out.vmdk -h 2>/dev/null", 0, usage, ""},
      {"help first", "-h disk.img out.vmdk 2>/dev/null", 0, usage, ""},
      {"help beside an unknown option", "--bogus --help disk.img out.vmdk 2>/dev/null", 0, usage,
       ""},
      {"names after --", "-- -a -b", 0, "", "-b", "-a"},
      {"a help request's words after --", "-- disk.img --help", 0, "", "--help", "disk.img"},
      {"an unknown option", "--bogus disk.img out.vmdk >/dev/null", 2,
       "vmdk-convert: unknown option --bogus\n" + usage, ""},
      {"an unknown option with a value", "disk.img out.vmdk --threads=2 >/dev/null", 2,
       "vmdk-convert: unknown option --threads=2\n" + usage, ""},
      {"a name that begins with - without --", "-a -b >/dev/null", 2,
       "vmdk-convert: unknown option -a\n" + usage, ""},
      {"an unknown option named unprintably",
       "\"$(printf '\\055\\033]0;x\\007')\" disk.img out.vmdk >/dev/null", 2,
       "vmdk-convert: unknown option \"-\\x1b]0;x\\a\"\n", ""},
      {"one name after --", "-- disk.img >/dev/null", 2, usage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = RunShell(fmt::format("cd {} && {{ {} {}; }}", Q(dir_), kTool, c.args));
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(r.output.starts_with(c.printed)) << r.output;
    std::vector<std::string> expected = {"-a", "disk.img"};
    if (!c.made.empty()) expected.push_back(c.made);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(dir_), expected);
    if (!c.made.empty()) {
      ExpectValidCopy(dir_ / c.source, dir_ / c.made);
      fs::remove(dir_ / c.made);
    }
  }
}

// A help request is answered on standard output with status 0, and a failure to write it is
// the program's failure; a wrong number of arguments prints the usage on standard error.
TEST(VmdkConvertProgram, AnswersHelpOnStandardOutput) {
  const std::string usage = "usage: vmdk-convert [--] SRC DST\nWrites the raw disk image SRC";
  const std::string lost = "vmdk-convert: error writing to standard output: ";
  platform::testing::ExpectProgramRows(
      kTool, {
                 {"--help 2>/dev/null", 0, usage},
                 {"-h 2>/dev/null", 0, usage},
                 {"--help >/dev/null", 0, ""},
                 {"--help >/dev/full", 1, lost + "No space left on device\n"},
                 {"--help >&-", 1, lost + "Bad file descriptor\n"},
                 {"2>/dev/null", 2, ""},
                 {">/dev/null", 2, usage},
                 {"--help x 2>/dev/null", 0, usage},
             });
}

TEST(ExtentNameTest, RefusesWhatTheDescriptorCannotHold) {
  struct Case {
    std::string name;
    std::string broken;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"node-a-disk1.vmdk", ""},
      {"disk with blanks 'and' (brackets).vmdk", ""},
      {"диск-é-\u00a0.vmdk", ""},
      {"\U0001F600.vmdk", ""},
      {"", "is empty"},
      {"a\"b.vmdk", "holds a double quote"},
      {"a\nb.vmdk", "holds a control character"},
      {"a\rb.vmdk", "holds a control character"},
      {"a\tb.vmdk", "holds a control character"},
      {std::string("a\0b", 3), "holds a control character"},
      {"a\x7f.vmdk", "holds a control character"},
      {"a\u0085.vmdk", "holds a control character"},  // NEL, a line break to some readers
      {"a\xff.vmdk", "is not valid UTF-8"},
      {"a\xc0\xaf.vmdk", "is not valid UTF-8"},      // overlong "/"
      {"a\xed\xa0\x80.vmdk", "is not valid UTF-8"},  // a surrogate
      {"a\xe2\x82.vmdk", "is not valid UTF-8"},      // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckExtentName(c.name);
    if (c.broken.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.broken + ": the VMDK's descriptor"), std::string::npos)
        << st.error().Message();
  }
}

// A name outside ASCII goes into the descriptor as it is, and other readers find the extent.
TEST_F(VmdkConvertTest, NonAsciiTargetName) {
  fs::path raw = dir_ / "disk.img";
  MakeRaw(raw, 4 * kMiB, {{kMiB, TextBytes(kMiB)}});
  fs::path vmdk = dir_ / "диск é.vmdk";
  CommandResult r = Convert(raw, vmdk, 2);
  ASSERT_EQ(r.status, 0) << r.output;
  ExpectValidCopy(raw, vmdk);
  EXPECT_TRUE(ReadStream(vmdk, vmdk.filename()) == PaddedDisk(raw));
}

TEST_F(VmdkConvertTest, FullDiskAndHugeSourcesLeaveNothingBehind) {
  fs::path small = dir_ / "small";
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs (needs root)";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount(at.c_str()); }
  } unmount{small};
  fs::path raw = dir_ / "disk.img";
  MakeRaw(raw, 16 * kMiB, {{0, RandomBytes(8 * kMiB, 5)}});
  for (int threads : {1, 4}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    CommandResult r = Convert(raw, small / "disk.vmdk", threads);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output;
    EXPECT_TRUE(Entries(small).empty());
  }

  // Sparse sources beyond what a VMDK holds are refused before any work: the largest file a
  // tmpfs takes would otherwise want a grain directory of a terabyte.
  for (uint64_t size : {kMaxCapacityBytes + kSectorSize, uint64_t{INT64_MAX}}) {
    SCOPED_TRACE(size);
    fs::path huge = small / "huge.img";
    MakeRaw(huge, size, {});
    CommandResult r = Convert(huge, dir_ / "huge.vmdk", 2);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(fmt::format("huge.img: a disk of {} bytes is larger than the "
                                        "68169720922112 bytes (62 TiB) a VMDK may hold",
                                        size)),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(dir_ / "huge.vmdk"));
    fs::remove(huge);
  }
}

// Starts the tool on src and dst with its output thrown away; returns its process id.
pid_t Spawn(const fs::path& src, const fs::path& dst, int threads) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {fmt::format("VMDK_CONVERT_THREADS={}", threads)};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = kTool, a1 = src.string(), a2 = dst.string();
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Bytes the process has read so far, or nothing once it is gone.
std::optional<uint64_t> BytesRead(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/io", pid));
  for (std::string key; in >> key;) {
    uint64_t value = 0;
    in >> value;
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// A mount of fuse-overlayfs, a file system without unnamed files; unmounted at the end.
class FuseOverlay {
 public:
  explicit FuseOverlay(const fs::path& base) : mount_(base / "merged") {
    for (const char* d : {"lower", "upper", "work", "merged"}) fs::create_directories(base / d);
    CommandResult r =
        RunShell(fmt::format("fuse-overlayfs -o lowerdir={},upperdir={},workdir={} {}",
                             Q(base / "lower"), Q(base / "upper"), Q(base / "work"), Q(mount_)));
    mounted_ = r.status == 0;
    why_ = r.output;
  }
  ~FuseOverlay() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return mount_; }

 private:
  fs::path mount_;
  bool mounted_ = false;
  std::string why_;
};

// Killed by SIGINT, SIGTERM or SIGHUP part way through a 1 GiB disk, the tool leaves no file of
// any name beside its target, and a later run writes a correct disk. Where the file system has
// unnamed files nothing ever shows; elsewhere a hidden file shows while writing and the signal
// removes it.
TEST_F(VmdkConvertTest, KilledPartWayLeavesNothing) {
  const uint64_t size = kGiB;
  fs::path raw = dir_ / "disk.img";
  {
    // Every grain is on the disk and read; one in 64 holds text to compress and write.
    std::vector<uint8_t> text = TextBytes(kGrainSize), zero(kGrainSize, 0);
    int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (uint64_t g = 0; g < size / kGrainSize; ++g) {
      const auto& grain = g % 64 == 0 ? text : zero;
      ASSERT_EQ(::write(fd, grain.data(), grain.size()), static_cast<ssize_t>(grain.size()));
    }
    ::close(fd);
  }

  struct Target {
    std::string name;
    fs::path dir;
    bool shows_hidden_file;
  };
  std::vector<Target> targets = {{"unnamed output", dir_ / "out", false}};
  fs::create_directory(targets[0].dir);
  std::optional<FuseOverlay> fuse;
  if (RunShell("command -v fuse-overlayfs").status == 0 && ::access("/dev/fuse", R_OK) == 0) {
    fuse.emplace(dir_ / "fuse");
    if (fuse->mounted()) {
      targets.push_back({"hidden output on fuse-overlayfs", fuse->path(), true});
    } else {
      std::cerr << "fuse-overlayfs does not mount, hidden output not tried: " << fuse->why();
    }
  }

  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const fs::path vmdk = t.dir / "disk.vmdk";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      for (int percent : {10, 50}) {
        SCOPED_TRACE(fmt::format("{} at {}%", strsignal(sig), percent));
        pid_t pid = Spawn(raw, vmdk, 4);
        ASSERT_GT(pid, 0);
        bool saw_hidden = false;
        for (auto read = BytesRead(pid); read && *read < size * percent / 100;
             read = BytesRead(pid)) {
          if (t.shows_hidden_file && !saw_hidden && !Entries(t.dir).empty()) saw_hidden = true;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (t.shows_hidden_file && !saw_hidden) saw_hidden = !Entries(t.dir).empty();
        ::kill(pid, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
        EXPECT_EQ(Entries(t.dir), std::vector<std::string>{});
        EXPECT_EQ(saw_hidden, t.shows_hidden_file);
      }
    }
    {
      // A file that another writer puts at the target meanwhile is neither replaced nor joined
      // by a leftover.
      SCOPED_TRACE("target appears during the run");
      pid_t pid = Spawn(raw, vmdk, 4);
      ASSERT_GT(pid, 0);
      for (auto read = BytesRead(pid); read && *read < size / 10; read = BytesRead(pid)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      { std::ofstream(vmdk) << "another writer's"; }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
      EXPECT_EQ(Entries(t.dir), std::vector<std::string>{"disk.vmdk"});
      EXPECT_EQ(ReadAll(vmdk), "another writer's");
      fs::remove(vmdk);
    }
    CommandResult r = Convert(raw, vmdk, 4);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Entries(t.dir), std::vector<std::string>{"disk.vmdk"});
    CommandResult compare =
        RunShell("qemu-img compare -q -f raw -F vmdk " + Q(raw) + " " + Q(vmdk));
    EXPECT_EQ(compare.status, 0) << compare.output;
    fs::remove(vmdk);
  }
}

// The data reaches the disk before the target gets its name, and the name before the tool ends:
// a crash leaves either no target or a whole one, never a short file a later bake would keep.
TEST_F(VmdkConvertTest, DataOnTheDiskBeforeTheName) {
  if (RunShell("command -v strace").status != 0) GTEST_SKIP() << "strace not installed";
  fs::path raw = dir_ / "disk.img";
  MakeRaw(raw, 8 * kMiB, {{kMiB, TextBytes(2 * kMiB)}});
  fs::path out = dir_ / "out";
  fs::create_directory(out);
  struct Target {
    std::string name;
    fs::path dir;
  };
  std::vector<Target> targets = {{"unnamed output", out}};
  std::optional<FuseOverlay> fuse;
  if (RunShell("command -v fuse-overlayfs").status == 0 && ::access("/dev/fuse", R_OK) == 0) {
    fuse.emplace(dir_ / "fuse");
    if (fuse->mounted()) targets.push_back({"hidden output on fuse-overlayfs", fuse->path()});
  }
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    fs::path vmdk = t.dir / "disk.vmdk", log = dir_ / "strace.log";
    CommandResult r =
        RunShell(fmt::format("VMDK_CONVERT_THREADS=2 strace -f -qq -o {} -e "
                             "trace=openat,fdatasync,fsync,linkat,renameat2 "
                             "{} {} {}",
                             Q(log), kTool, Q(raw), Q(vmdk)));
    ASSERT_EQ(r.status, 0) << r.output;
    // The calls in order, without the process ids and the alignment strace adds.
    std::vector<std::string> calls;
    std::istringstream lines(ReadAll(log));
    for (std::string line; std::getline(lines, line);) {
      line = std::regex_replace(line, std::regex("^[0-9]+ +"), "");
      calls.push_back(std::regex_replace(line, std::regex("\\) +="), ") ="));
    }
    const std::string dir = t.dir.string();
    std::smatch m;
    std::string output_fd, dir_fd;
    size_t created = 0, synced = 0, named = 0, dir_opened = 0, dir_synced = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      const std::string& c = calls[i];
      if (std::regex_search(c, m,
                            std::regex("^openat\\(AT_FDCWD, \"" + dir +
                                       "(/\\.disk\\.vmdk\\.[0-9]+\\.0\\.tmp)?\", "
                                       "O_WRONLY\\|[^)]*(O_TMPFILE|O_CREAT)[^)]*\\) = ([0-9]+)"))) {
        created = i + 1;
        output_fd = m[3];
      } else if (!output_fd.empty() && c == "fdatasync(" + output_fd + ") = 0") {
        synced = i + 1;
      } else if ((c.starts_with("linkat(") || c.starts_with("renameat2(")) &&
                 c.find("\"" + vmdk.string() + "\"") != std::string::npos && c.ends_with("= 0")) {
        named = i + 1;
      } else if (named && std::regex_search(
                              c, m,
                              std::regex("^openat\\(AT_FDCWD, \"" + dir +
                                         "\", O_RDONLY\\|O_CLOEXEC\\|O_DIRECTORY\\) = ([0-9]+)"))) {
        dir_opened = i + 1;
        dir_fd = m[1];
      } else if (dir_opened && c == "fsync(" + dir_fd + ") = 0") {
        dir_synced = i + 1;
      }
    }
    EXPECT_TRUE(created && created < synced && synced < named && named < dir_opened &&
                dir_opened < dir_synced)
        << fmt::format("created {} synced {} named {} directory opened {} synced {}:\n{}", created,
                       synced, named, dir_opened, dir_synced, fmt::join(calls, "\n"));
    ExpectValidCopy(raw, vmdk);
  }
}

// A target whose name is as long as its folder's file system takes is written, with unnamed
// files or with a hidden one beside it (fuse-overlayfs, whose names are shorter than most).
TEST_F(VmdkConvertTest, ATargetWithTheLongestNameItsFolderTakes) {
  fs::path raw = dir_ / "disk.img";
  MakeRaw(raw, 2 * kMiB, {{kMiB, TextBytes(kMiB)}});
  fs::path out = dir_ / "out";
  fs::create_directory(out);
  std::vector<std::pair<std::string, fs::path>> targets = {{"unnamed output", out}};
  std::optional<FuseOverlay> fuse;
  if (RunShell("command -v fuse-overlayfs").status == 0 && ::access("/dev/fuse", R_OK) == 0) {
    fuse.emplace(dir_ / "fuse");
    if (fuse->mounted()) targets.push_back({"hidden output on fuse-overlayfs", fuse->path()});
  }
  for (const auto& [what, dir] : targets) {
    SCOPED_TRACE(what);
    const long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 0);
    const std::string name(static_cast<std::size_t>(longest), 'v');
    CommandResult r = RunShell(fmt::format("{} {} {}", kTool, Q(raw), Q(dir / name)));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Entries(dir), std::vector<std::string>{name});
    ExpectValidCopy(raw, dir / name);
  }
}

// A source that ends before its data, as when the file shrinks during the conversion.
TEST_F(VmdkConvertTest, ShortReadFails) {
  fs::path raw = dir_ / "disk.img";
  MakeRaw(raw, 2 * kMiB, {{0, TextBytes(2 * kMiB)}});
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    int in = ::open(raw.c_str(), O_RDONLY);
    int out = ::open((dir_ / "out.vmdk").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    RawDisk disk{.fd = in, .size = 8 * kMiB, .name = raw.string()};
    std::vector<GrainRange> data = {{.first = 0, .end = 8 * kMiB / kGrainSize}};
    auto st = WriteStreamOptimized(disk, data, out, "out.vmdk", "out.vmdk", {.threads = threads});
    ::close(in);
    ::close(out);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("short read from " + raw.string()), std::string::npos)
        << st.error().Message();
  }
}

}  // namespace
}  // namespace tools::vmdkconvert
