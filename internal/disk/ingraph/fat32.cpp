/*
 * Writes a FAT32 file system straight into an image file, without mounting anything. The
 * allocation table and all directories are kept in memory, while file data goes to disk as it is
 * flushed; Fat32Image::Close then writes the directories, both FATs and the boot sectors. Clusters
 * are handed out in rising order from next_free_, so the layout follows the order of calls.
 * Parents must be made before their children, one file may be open at a time, and it must be
 * closed before the image is. An image that is dropped without Close is not a usable volume.
 */
#include "internal/disk/ingraph/fat32.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/file/oserror.h"
#include "platform/gocompat/utf8.h"

namespace internal::disk::ingraph {

namespace errors = platform::errors;

namespace {

constexpr uint32_t kEndOfChain = 0x0FFFFFFF;
constexpr uint32_t kMinClusters = 65525;  // fewer would make readers take it for FAT16
// Clusters are numbered from 2, so the highest number is kMaxClusters + 1 = 0x0FFFFFF4, which
// stays below the FAT values for bad clusters and chain ends.
constexpr uint32_t kMaxClusters = 0x0FFFFFF5 - 2;
// The same date goes into every entry so that an image does not depend on the clock. The year
// field counts from 1980.
constexpr uint16_t kFixedDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// The long-name value combines read-only, hidden, system and volume label, a mix that readers
// without long-name support skip.
constexpr uint8_t kAttrDir = 0x10, kAttrArchive = 0x20, kAttrLabel = 0x08, kAttrLongName = 0x0F;
constexpr std::size_t kFlushBytes = 1 << 20;

// FAT fields are little-endian; writing them byte by byte works on any host order and at unaligned
// offsets such as 11 or 67.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = v & 0xff;
  p[1] = v >> 8;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xff;
}

// Sectors per cluster by volume size, after the common FAT32 table.
uint32_t ClusterSectorsFor(uint64_t size) {
  constexpr uint64_t MiB = 1 << 20, GiB = MiB << 10;
  // One-sector clusters keep small volumes above kMinClusters: 40 MiB has 81920 sectors, but at
  // eight sectors each that would be at most 10240 clusters.
  if (size <= 260 * MiB) return 1;
  if (size <= 8 * GiB) return 8;
  if (size <= 16 * GiB) return 16;
  if (size <= 32 * GiB) return 32;
  return 64;
}

bool ShortChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also matches the terminating zero of its string, hence the extra test for c.
  return std::strchr("$%'-_@~`!(){}^#&", c) != nullptr && c != 0;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256. For a name starting "A ",
// the sum goes 0x41, then 0x80 + 0x20 + 0x20 = 0xC0. Long-name records carry the result, which
// ties them to their short entry.
uint8_t ShortChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// The 8.3 form of a name when it is one exactly (upper case, valid characters), else empty.
std::string ExactShortName(std::string_view name) {
  // The result is 11 bytes, space-padded and without the dot: "GRUB.CFG" gives "GRUB    CFG".
  // "grub.cfg" gives empty, so AddEntry stores it with long-name records. "A.B.C" is refused too,
  // since its base "A.B" still holds a dot.
  if (name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return {};
  if (dot != std::string_view::npos && ext.empty()) return {};
  for (char c : base)
    if (!ShortChar(static_cast<unsigned char>(c))) return {};
  for (char c : ext)
    if (!ShortChar(static_cast<unsigned char>(c))) return {};
  std::string out(11, ' ');
  std::copy(base.begin(), base.end(), out.begin());
  std::copy(ext.begin(), ext.end(), out.begin() + 8);
  return out;
}

// Upper-cased characters of `s` that may stand in a short name; others become '_'.
std::string ShortPart(std::string_view s) {
  // Works on bytes, so a two-byte UTF-8 character yields two underscores: "ünïcode" becomes
  // "__N__CODE". The result may be empty, which AddEntry handles for the base.
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ' || c == '.') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    out += ShortChar(c) ? static_cast<char>(c) : '_';
  }
  return out;
}

// Folds ASCII letters only; bytes of longer UTF-8 sequences pass through unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// `short_name` must hold at least 11 bytes. Bytes not set here, such as the time fields, rely on
// the caller's freshly zeroed record. The cluster number is split, high half at 20 and low half at
// 26.
void FillEntry(uint8_t* e, std::string_view short_name, uint8_t attr, uint32_t cluster, uint32_t size) {
  std::memcpy(e, short_name.data(), 11);
  e[11] = attr;
  Put16(e + 16, kFixedDate);  // creation date (time fields stay 0)
  Put16(e + 18, kFixedDate);  // access date
  Put16(e + 20, static_cast<uint16_t>(cluster >> 16));
  Put16(e + 24, kFixedDate);  // modification date
  Put16(e + 26, static_cast<uint16_t>(cluster & 0xffff));
  Put32(e + 28, size);
}

// `path` must contain a slash, which AddEntry checks first. "/EFI" splits into "/" and "EFI",
// "/EFI/BOOT" into "/EFI" and "BOOT".
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

errors::Result<std::unique_ptr<Fat32Image>> Fat32Image::Create(const std::string& path, uint64_t size_bytes,
                                                               std::string_view label, uint32_t serial) {
  if (label.size() > 11) return errors::Fail(errors::Errorf("volume label {:?} longer than 11 bytes", label));
  std::unique_ptr<Fat32Image> fs(new Fat32Image());
  fs->path_ = path;
  fs->label_ = std::string(label);
  fs->serial_ = serial;
  // Rounds down, so a trailing part of a sector belongs to the file but not to the volume.
  uint64_t sectors = size_bytes / kSector;
  if (sectors > 0xFFFFFFFFull) return errors::Fail(errors::Errorf("image of {} bytes is too large for FAT32", size_bytes));
  fs->total_sectors_ = static_cast<uint32_t>(sectors);
  fs->cluster_sectors_ = ClusterSectorsFor(size_bytes);
  // The FAT must hold an entry per data cluster plus two; the data area is what the FATs leave.
  uint32_t fat = 1;
  // A larger FAT leaves fewer clusters, so the size is raised until it covers what remains. At 40
  // MiB the first pass asks for about 640 sectors; the second then finds about 1280 fewer
  // clusters, needs about 630 sectors and stops.
  for (;;) {
    uint64_t used = fs->reserved_sectors_ + 2ull * fat;
    if (used >= sectors) break;
    uint64_t clusters = (sectors - used) / fs->cluster_sectors_;
    uint64_t need = ((clusters + 2) * 4 + kSector - 1) / kSector;
    if (need <= fat) {
      fs->clusters_ = static_cast<uint32_t>(std::min<uint64_t>(clusters, kMaxClusters));
      break;
    }
    fat = static_cast<uint32_t>(need);
  }
  fs->fat_sectors_ = fat;
  if (fs->clusters_ < kMinClusters)
    return errors::Fail(errors::Errorf("image of {} bytes is too small for FAT32", size_bytes));

  // All size checks come before this, so a refused size leaves no file behind. O_EXCL makes an
  // existing file an error, so the caller has to remove an old image.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Fail(pkg::file::NewPathError("open", path, errno));
  // Stored at once so that the destructor closes the descriptor if a later step fails.
  fs->fd_ = fd;
  // Extends the new file with zeros. Later writes rely on this: the unwritten rest of a directory
  // cluster reads as the zero record that ends the directory.
  if (::ftruncate(fd, static_cast<off_t>(size_bytes)) != 0)
    return errors::Fail(pkg::file::NewPathError("truncate", path, errno));
  fs->fat_.assign(static_cast<std::size_t>(fs->clusters_) + 2, 0);
  // Entries 0 and 1 stand for no cluster. The low byte of entry 0 repeats the media byte 0xF8 from
  // the boot sector, and cluster 2 is the root directory's first.
  fs->fat_[0] = 0x0FFFFF00 | 0xF8;
  fs->fat_[1] = kEndOfChain;
  fs->fat_[2] = kEndOfChain;
  Dir& root = fs->dirs_["/"];
  root.first_cluster = 2;
  // The label is kept twice, here as a root directory record and in the boot sector that Close
  // writes.
  if (!label.empty()) {
    std::string name(fs->label_);
    name.resize(11, ' ');
    root.entries.resize(32);
    FillEntry(root.entries.data(), name, kAttrLabel, 0, 0);
  }
  return fs;
}

Fat32Image::~Fat32Image() {
  if (fd_ >= 0) ::close(fd_);
}

// Cluster 2 is the first of the data area, right after the reserved sectors and two FATs.
// `cluster` must be at least 2, or the unsigned subtraction wraps.
uint64_t Fat32Image::ClusterOffset(uint32_t cluster) const {
  return (uint64_t{reserved_sectors_} + 2ull * fat_sectors_ + uint64_t{cluster - 2} * cluster_sectors_) * kSector;
}

// Repeats after short writes and interrupted calls until all `n` bytes are written or an error
// occurs.
errors::Status Fat32Image::WriteAt(uint64_t offset, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(pkg::file::NewPathError("write", path_, errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return {};
}

// Takes one contiguous run and links it. With next_free_ at 5 and a count of 3, entries 5 and 6
// point onward, 7 ends the chain, and next_free_ becomes 8. `count` must be at least 1, since zero
// would overwrite the entry before the run. Valid numbers end at clusters_ + 1, so `end` may equal
// clusters_ + 2.
errors::Result<uint32_t> Fat32Image::Allocate(uint32_t count) {
  uint64_t end = uint64_t{next_free_} + count;
  if (end > uint64_t{clusters_} + 2)
    return errors::Fail(errors::Errorf("no space left in FAT image {}", path_));
  uint32_t first = next_free_;
  for (uint32_t c = first; c + 1 < end; ++c) fat_[c] = c + 1;
  fat_[end - 1] = kEndOfChain;
  next_free_ = static_cast<uint32_t>(end);
  return first;
}

// Returns the byte offset of the short record within the parent's entries. An offset stays valid
// when later additions move the buffer, where a pointer would not. The name sets and entries
// change only after every check has passed, so a refused name leaves no partial record.
errors::Result<std::size_t> Fat32Image::AddEntry(std::string_view path, uint8_t attr, uint32_t cluster,
                                                 std::string* parent_out) {
  if (fd_ < 0) return errors::Fail(errors::New("FAT image is closed"));
  if (path.empty() || path[0] != '/' || path == "/")
    return errors::Fail(errors::Errorf("{:?} is not an absolute file path", path));
  auto [parent, name] = SplitPath(path);
  bool bad = name.empty() || name == "." || name == "..";
  for (unsigned char c : name) bad = bad || c < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr;
  if (bad) return errors::Fail(errors::Errorf("{:?}: invalid name", path));
  auto it = dirs_.find(std::string(parent));
  if (it == dirs_.end()) return errors::Fail(errors::Errorf("{}: parent directory does not exist", path));
  Dir& dir = it->second;
  // FAT names ignore case, so "Grub.cfg" and "grub.cfg" fold to the same key and the second is
  // refused.
  std::string folded = Upper(name);
  if (dir.folded_names.contains(folded)) return errors::Fail(errors::Errorf("{}: file exists", path));

  std::string short_name = ExactShortName(name);
  // Stays empty for an exact 8.3 name, which then needs no long-name records.
  std::u16string units;
  if (short_name.empty()) {
    if (!platform::gocompat::ValidUTF8(name))
      return errors::Fail(errors::Errorf("{:?}: name is not valid UTF-8", path));
    for (std::string_view rest = name; !rest.empty();) {
      auto [r, n] = platform::gocompat::DecodeRune(rest);
      rest.remove_prefix(n);
      // Long names are UTF-16, so runes beyond 16 bits become a surrogate pair: U+1F600 leaves
      // 0xF600 and gives 0xD83D, 0xDE00.
      if (r >= 0x10000) {
        r -= 0x10000;
        units += static_cast<char16_t>(0xD800 + (r >> 10));
        units += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
      } else {
        units += static_cast<char16_t>(r);
      }
    }
    if (units.size() > 255) return errors::Fail(errors::Errorf("{:?}: name too long", path));
    auto dot = name.rfind('.');
    // A leading dot does not start an extension: ".bashrc" gives the base "BASHRC" and no
    // extension.
    std::string base = ShortPart(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
    std::string ext = dot == std::string_view::npos || dot == 0 ? "" : ShortPart(name.substr(dot + 1));
    if (base.empty()) base = "_";
    if (ext.size() > 3) ext.resize(3);
    // Numbering resumes where the last name of the same basis stopped.
    uint32_t& next = dir.next_tail[base.substr(0, 6) + "." + ext];
    // The key holds six base characters, what fits before "~1". Longer tails cut the base further,
    // so "ABCDEF" and "ABCDEG" can both reach "ABCDE~10"; the lookup in short_names is still
    // needed.
    for (uint32_t n = next + 1;; ++n) {
      std::string tail = "~" + std::to_string(n);
      // The base gives way to the tail within eight characters: "A-NAME-LONGER" becomes
      // "A-NAME~1", then "A-NAM~10" at ten.
      std::string b = base.substr(0, std::min<std::size_t>(base.size(), 8 - tail.size())) + tail;
      std::string candidate(11, ' ');
      std::copy(b.begin(), b.end(), candidate.begin());
      std::copy(ext.begin(), ext.end(), candidate.begin() + 8);
      if (!dir.short_names.contains(candidate)) {
        short_name = candidate;
        next = n;
        break;
      }
      if (n == 999999) return errors::Fail(errors::Errorf("{}: no free short name", path));
    }
  } else if (dir.short_names.contains(short_name)) {
    // An exact name can equal an alias generated earlier: "Grub.cfg" takes "GRUB~1.CFG" as its
    // short name, which the folded names do not show.
    return errors::Fail(errors::Errorf("{}: file exists", path));
  }

  // A directory holds at most 65536 records; readers stop counting there.
  const std::size_t records = 1 + (units.size() + 12) / 13;
  if (dir.entries.size() / 32 + records > 65536)
    return errors::Fail(errors::Errorf("{}: directory {} is full", path, parent));
  if (!units.empty()) {
    const uint8_t sum = ShortChecksum(reinterpret_cast<const uint8_t*>(short_name.data()));
    const std::size_t count = (units.size() + 12) / 13;
    std::u16string padded = units;
    // A name that does not fill its last record ends with a zero unit and then 0xFFFF; 27 units
    // get one zero and eleven fillers to reach 39. An exact multiple of 13 has no terminator.
    if (padded.size() % 13 != 0) {
      padded += u'\0';
      while (padded.size() % 13 != 0) padded += static_cast<char16_t>(0xFFFF);
    }
    // Byte offsets of the 13 units in a record; the gaps hold the attribute, type, checksum and
    // cluster fields.
    static constexpr int kSlots[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // The pieces are stored last first, directly before the short record. Three pieces get the
    // sequence bytes 0x43, 0x02, 0x01, where 0x40 marks the end of the name.
    for (std::size_t i = count; i >= 1; --i) {
      uint8_t e[32] = {};
      e[0] = static_cast<uint8_t>(i | (i == count ? 0x40 : 0));
      e[11] = kAttrLongName;
      e[13] = sum;
      for (int k = 0; k < 13; ++k) Put16(e + kSlots[k], padded[(i - 1) * 13 + k]);
      dir.entries.insert(dir.entries.end(), e, e + 32);
    }
  }
  std::size_t at = dir.entries.size();
  dir.entries.resize(at + 32);
  FillEntry(dir.entries.data() + at, short_name, attr, cluster, 0);
  dir.short_names.insert(short_name);
  dir.folded_names.insert(folded);
  if (parent_out) *parent_out = std::string(parent);
  return at;
}

errors::Status Fat32Image::Mkdir(std::string_view path) {
  if (dirs_.contains(std::string(path))) return errors::Fail(errors::Errorf("{}: file exists", path));
  // Allocated before AddEntry because the entry stores the cluster number. If the entry is
  // refused, stepping next_free_ back is enough, as nothing else was allocated in between.
  auto cluster = Allocate(1);
  if (!cluster) return errors::Fail(cluster.error());
  std::string parent;
  auto at = AddEntry(path, kAttrDir, *cluster, &parent);
  if (!at) {
    fat_[*cluster] = 0;
    next_free_ = *cluster;
    return errors::Fail(at.error());
  }
  Dir& dir = dirs_[std::string(path)];
  dir.first_cluster = *cluster;
  // The "." and ".." records count toward the directory's 65536.
  dir.entries.resize(64);
  FillEntry(dir.entries.data(), ".          ", kAttrDir, *cluster, 0);
  // FAT32 records a parent that is the root as cluster 0, although the root really starts at
  // cluster 2.
  uint32_t up = parent == "/" ? 0 : dirs_[parent].first_cluster;
  FillEntry(dir.entries.data() + 32, "..         ", kAttrDir, up, 0);
  dir.short_names.insert(".          ");
  dir.short_names.insert("..         ");
  return {};
}

errors::Result<std::unique_ptr<Fat32Image::File>> Fat32Image::CreateFile(std::string_view path) {
  if (file_open_) return errors::Fail(errors::New("another file of the FAT image is open"));
  if (dirs_.contains(std::string(path))) return errors::Fail(errors::Errorf("{}: is a directory", path));
  std::string parent;
  // Cluster and size start at 0 and are filled in by File::Close; an empty file keeps both at 0.
  // The File works through a pointer to this image, so the image must outlive it while in use.
  auto at = AddEntry(path, kAttrArchive, 0, &parent);
  if (!at) return errors::Fail(at.error());
  file_open_ = true;
  return std::unique_ptr<File>(new File(this, parent, *at));
}

// Writes the pending bytes into a new run of clusters and links it to the file's chain. Rounding
// up means a part-filled cluster is not continued by the next run, so only the final flush may
// pass a size that is no multiple of the cluster.
errors::Status Fat32Image::File::Flush() {
  if (pending_.empty()) return {};
  const uint32_t cb = fs_->ClusterBytes();
  const auto n = static_cast<uint32_t>((pending_.size() + cb - 1) / cb);
  auto first = fs_->Allocate(n);
  if (!first) return errors::Fail(first.error());
  // 0 can stand for "no cluster yet" because real numbers start at 2.
  if (first_ == 0)
    first_ = *first;
  else
    fs_->fat_[last_] = *first;
  last_ = *first + n - 1;
  auto st = fs_->WriteAt(fs_->ClusterOffset(*first), pending_.data(), pending_.size());
  pending_.clear();
  return st;
}

errors::Status Fat32Image::File::Write(std::span<const char> data) {
  if (closed_) return errors::Fail(errors::New("write to a closed FAT file"));
  // The size field in a directory record has 32 bits, so the limit is checked before any of the
  // data is taken in.
  if (size_ + data.size() > 0xFFFFFFFFull) return errors::Fail(errors::New("file too large for FAT32"));
  const uint32_t cb = fs_->ClusterBytes();
  size_ += data.size();
  pending_.append(data.data(), data.size());
  // With 4096-byte clusters and 1 MiB + 100 bytes pending, 256 clusters are written and 100 bytes
  // wait. Flush clears pending_, so the tail is set aside and put back afterwards.
  if (pending_.size() >= kFlushBytes) {
    // Keep the tail that does not fill a cluster for the next write.
    std::size_t whole = pending_.size() / cb * cb;
    std::string tail = pending_.substr(whole);
    pending_.resize(whole);
    auto st = Flush();
    pending_ = std::move(tail);
    if (!st) return st;
  }
  return {};
}

// A second call does nothing and succeeds. The flush must come before the entry is patched,
// because for a small file it is what sets first_. The entry's address is looked up only now,
// since the parent's buffer may have moved.
errors::Status Fat32Image::File::Close() {
  if (closed_) return {};
  closed_ = true;
  fs_->file_open_ = false;
  auto st = Flush();
  uint8_t* e = fs_->dirs_[dir_].entries.data() + entry_;
  Put16(e + 20, static_cast<uint16_t>(first_ >> 16));
  Put16(e + 26, static_cast<uint16_t>(first_ & 0xffff));
  Put32(e + 28, static_cast<uint32_t>(size_));
  return st;
}

errors::Status Fat32Image::Close() {
  if (fd_ < 0) return errors::Fail(errors::New("FAT image is closed"));
  if (file_open_) return errors::Fail(errors::New("a file of the FAT image is still open"));
  const uint32_t cb = ClusterBytes();
  // Directories go first: growing them changes the chains and next_free_, which the FATs and the
  // information sector below record.
  for (auto& [path, dir] : dirs_) {
    // Mkdir and Create reserved just one cluster each. A directory of 65534 records has 2097088
    // bytes and needs 4096 clusters of 512 bytes, so 4095 more are allocated; an empty root still
    // counts as one.
    const auto need = static_cast<uint32_t>(std::max<std::size_t>(1, (dir.entries.size() + cb - 1) / cb));
    uint32_t last = dir.first_cluster;
    if (need > 1) {
      auto more = Allocate(need - 1);
      if (!more) return errors::Fail(more.error());
      fat_[last] = *more;
    }
    // The directory's clusters: its first, then the run just allocated.
    std::size_t done = 0;
    for (uint32_t c = dir.first_cluster; done < dir.entries.size(); c = fat_[c]) {
      std::size_t n = std::min<std::size_t>(cb, dir.entries.size() - done);
      if (auto st = WriteAt(ClusterOffset(c), dir.entries.data() + done, n); !st) return st;
      done += n;
    }
  }

  // Create's loop made fat_sectors_ large enough for every entry of fat_; the rest of the last
  // sector stays zero.
  std::vector<uint8_t> fat(static_cast<std::size_t>(fat_sectors_) * kSector, 0);
  for (std::size_t i = 0; i < fat_.size(); ++i) Put32(fat.data() + 4 * i, fat_[i]);
  for (uint32_t copy = 0; copy < 2; ++copy)
    if (auto st = WriteAt((uint64_t{reserved_sectors_} + uint64_t{copy} * fat_sectors_) * kSector, fat.data(),
                          fat.size());
        !st)
      return st;

  uint8_t boot[kSector] = {};
  // A short jump over the parameter fields: 2 + 0x58 = 90, the first byte after the "FAT32" type
  // text at 82.
  boot[0] = 0xEB;
  boot[1] = 0x58;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "OZV     ", 8);
  Put16(boot + 11, kSector);
  boot[13] = static_cast<uint8_t>(cluster_sectors_);
  Put16(boot + 14, static_cast<uint16_t>(reserved_sectors_));
  boot[16] = 2;
  boot[21] = 0xF8;
  Put16(boot + 24, 32);  // sectors per track
  Put16(boot + 26, 64);  // heads
  Put32(boot + 32, total_sectors_);
  Put32(boot + 36, fat_sectors_);
  Put32(boot + 44, 2);  // root directory cluster
  Put16(boot + 48, 1);  // information sector
  Put16(boot + 50, 6);  // backup boot sector
  boot[64] = 0x80;
  // The extended boot signature, which tells readers that the serial, label and type fields
  // follow.
  boot[66] = 0x29;
  // The same offset that PinFAT32VolumeID later overwrites in both copies.
  Put32(boot + 67, serial_);
  std::string label = label_.empty() ? "NO NAME" : label_;
  label.resize(11, ' ');
  std::memcpy(boot + 71, label.data(), 11);
  std::memcpy(boot + 82, "FAT32   ", 8);
  boot[510] = 0x55;
  boot[511] = 0xAA;

  uint8_t info[kSector] = {};
  Put32(info, 0x41615252);
  Put32(info + 484, 0x61417272);
  // Clusters are taken without gaps, so those from next_free_ up to clusters_ + 1 are the free
  // ones: with 80000 clusters and next_free_ at 10, that is 79992.
  Put32(info + 488, clusters_ + 2 - next_free_);
  Put32(info + 492, next_free_);
  Put32(info + 508, 0xAA550000);

  uint8_t spare[kSector] = {};
  spare[510] = 0x55;
  spare[511] = 0xAA;
  // The three sectors are written at 0 and again at 6, matching the information sector and backup
  // positions stored at boot bytes 48 and 50.
  for (uint32_t base : {0u, 6u}) {
    if (auto st = WriteAt(uint64_t{base} * kSector, boot, kSector); !st) return st;
    if (auto st = WriteAt(uint64_t{base + 1} * kSector, info, kSector); !st) return st;
    if (auto st = WriteAt(uint64_t{base + 2} * kSector, spare, kSector); !st) return st;
  }
  int fd = fd_;
  // Reset before the close so that neither the destructor nor a second Close uses the descriptor
  // again, even when close reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return errors::Fail(pkg::file::NewPathError("close", path_, errno));
  return {};
}

}  // namespace internal::disk::ingraph
