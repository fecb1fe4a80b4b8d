#include "tools/vmdkconvert/converter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tools/vmdkconvert/vmdk_format.h"
#include "platform/testing/testing.h"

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
      {"target directory missing", fmt::format("{} {} {}", kTool, Q(raw), Q(out / "no" / "a.vmdk")),
       1,
       "vmdk-convert: create " + (out / "no" / "a.vmdk").string() + ": No such file or directory"},
      {"one argument", fmt::format("{} {}", kTool, Q(raw)), 2, "usage: vmdk-convert SRC DST"},
      {"three arguments", fmt::format("{} {} {} x", kTool, Q(raw), Q(out / "a.vmdk")), 2,
       "usage: vmdk-convert SRC DST"},
      {"bad thread count",
       fmt::format("VMDK_CONVERT_THREADS=0 {} {} {}", kTool, Q(raw), Q(out / "a.vmdk")), 2,
       "VMDK_CONVERT_THREADS=\"0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = RunShell(c.command);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(Entries(out), std::vector<std::string>{"existing.vmdk"});
  }
  std::ifstream in(existing);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep me");
}

TEST_F(VmdkConvertTest, FullDiskLeavesNothingBehind) {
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
