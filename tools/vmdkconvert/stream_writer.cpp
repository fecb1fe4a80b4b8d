/*
 * Writes the VMDK front to back through one descriptor, counting bytes in position_ so that tables
 * can refer to sectors already laid down. Begin comes first, then Append with batches in ascending
 * grain order, then Finish. Append notes where each grain lands in the current table; when a grain
 * belongs to another table, the current one is written and its sector recorded in the directory,
 * which Finish writes last of all tables. A running hash over the capacity and the grains gives
 * the content ID, so the descriptor can be filled in only at the end, in space reserved at the
 * start.
 */
#include "tools/vmdkconvert/stream_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/gocompat/binary.h"
#include "tools/vmdkconvert/vmdk_format.h"

namespace tools::vmdkconvert {

namespace errors = platform::errors;
namespace little_endian = platform::gocompat::little_endian;

namespace {

// Table entries as little-endian bytes, padded to whole sectors.
std::vector<uint8_t> EncodeEntries(const std::vector<uint32_t>& entries) {
  // Rounds up to whole sectors: 16 entries take 64 bytes and become 512, while 129 entries take
  // 516 and become 1024.
  size_t size = (entries.size() * 4 + kSectorSize - 1) / kSectorSize * kSectorSize;
  std::vector<uint8_t> out(std::max<size_t>(size, kSectorSize), 0);
  for (size_t i = 0; i < entries.size(); ++i) little_endian::PutUint32(&out[i * 4], entries[i]);
  return out;
}

}  // namespace

StreamWriter::StreamWriter(int fd, std::string name, uint64_t capacity_sectors)
    : fd_(fd),
      name_(std::move(name)),
      capacity_sectors_(capacity_sectors),
      table_(kGrainTableEntries, 0),
      content_hash_(EVP_MD_CTX_new()) {
  // Both divisions round up, so a partial last grain or table still gets its entry. A disk of
  // 1,000,000 sectors has 7813 grains and needs 16 tables. The directory's size is fixed here, so
  // grain numbers passed to Append must lie within the capacity.
  uint64_t grains = (capacity_sectors + kGrainSectors - 1) / kGrainSectors;
  directory_.assign(std::max<uint64_t>(1, (grains + kGrainTableEntries - 1) / kGrainTableEntries),
                    0);
}

StreamWriter::~StreamWriter() { EVP_MD_CTX_free(content_hash_); }

errors::Status StreamWriter::Write(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Errorf("write {}: {}", name_, std::strerror(errno)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  position_ += size;
  // Table and directory entries are 32-bit sector numbers, so a position beyond them could not be
  // recorded without being cut off.
  if (position_ / kSectorSize > std::numeric_limits<uint32_t>::max()) {
    return errors::Fail(errors::Errorf("write {}: the VMDK would exceed 2 TiB", name_));
  }
  return {};
}

errors::Status StreamWriter::Begin() {
  if (content_hash_ == nullptr || EVP_DigestInit_ex(content_hash_, EVP_sha256(), nullptr) != 1) {
    return errors::Fail(errors::New("SHA-256 is not available"));
  }
  // Hashing the capacity first makes disks of different sizes with the same grains feed different
  // input to the content ID.
  uint8_t capacity[8];
  little_endian::PutUint64(capacity, capacity_sectors_);
  EVP_DigestUpdate(content_hash_, capacity, sizeof capacity);

  Sector header = EncodeHeader(capacity_sectors_, kGrainDirectoryAtEnd);
  if (auto st = Write(header.data(), header.size()); !st) return st;
  // Fills the sectors up to the first grain with zeros; Finish later overwrites the start of them
  // with the descriptor.
  std::vector<uint8_t> reserved((kOverheadSectors - 1) * kSectorSize, 0);
  return Write(reserved.data(), reserved.size());
}

errors::Status StreamWriter::FlushGrainTable() {
  // A table without grains takes no space, and its directory entry stays 0.
  if (!table_used_) return {};
  Sector marker = EncodeMarker(kGrainTableSectors, MarkerType::kGrainTable);
  if (auto st = Write(marker.data(), marker.size()); !st) return st;
  // Taken after the marker is written, so the entry points at the table itself rather than at its
  // marker.
  directory_[table_index_] = static_cast<uint32_t>(position_ / kSectorSize);
  std::vector<uint8_t> bytes = EncodeEntries(table_);
  if (auto st = Write(bytes.data(), bytes.size()); !st) return st;
  std::fill(table_.begin(), table_.end(), 0);
  table_used_ = false;
  return {};
}

errors::Status StreamWriter::Append(const EncodedBatch& batch) {
  // Grain tables come after their grains, so the batch is written in pieces, split where a
  // grain falls into a new table.
  size_t written = 0;
  for (const EncodedGrain& g : batch.grains) {
    uint64_t table = g.index / kGrainTableEntries;
    // Once flushed, a table is closed: going back to it would write a second one lacking the
    // earlier entries and redirect the directory to it. This is why grains must arrive in
    // ascending order.
    if (table != table_index_) {
      if (g.offset > written) {
        if (auto st = Write(batch.bytes.data() + written, g.offset - written); !st) return st;
        written = g.offset;
      }
      if (auto st = FlushGrainTable(); !st) return st;
      table_index_ = table;
    }
    // The bytes from written onwards are still pending, so the grain's place is position_ plus its
    // distance from there. With position_ at 65536 and a distance of 1024, the entry is sector
    // 130.
    table_[g.index % kGrainTableEntries] =
        static_cast<uint32_t>((position_ + (g.offset - written)) / kSectorSize);
    table_used_ = true;

    // The index is hashed along with the digest, so the same content at another place on the disk
    // changes the content ID. Compressed bytes are not hashed, which keeps the ID independent of
    // the compression level.
    uint8_t index[8];
    little_endian::PutUint64(index, g.index);
    EVP_DigestUpdate(content_hash_, index, sizeof index);
    EVP_DigestUpdate(content_hash_, g.digest.data(), g.digest.size());
  }
  if (batch.bytes.size() > written) {
    return Write(batch.bytes.data() + written, batch.bytes.size() - written);
  }
  return {};
}

errors::Status StreamWriter::Finish(const std::string& extent_name) {
  if (auto st = FlushGrainTable(); !st) return st;

  std::vector<uint8_t> directory = EncodeEntries(directory_);
  Sector marker = EncodeMarker(directory.size() / kSectorSize, MarkerType::kGrainDirectory);
  if (auto st = Write(marker.data(), marker.size()); !st) return st;
  // Noted between marker and directory, because the footer has to locate the directory itself.
  uint64_t directory_sector = position_ / kSectorSize;
  if (auto st = Write(directory.data(), directory.size()); !st) return st;

  marker = EncodeMarker(1, MarkerType::kFooter);
  if (auto st = Write(marker.data(), marker.size()); !st) return st;
  Sector footer = EncodeHeader(capacity_sectors_, directory_sector);
  if (auto st = Write(footer.data(), footer.size()); !st) return st;
  marker = EncodeMarker(0, MarkerType::kEndOfStream);
  if (auto st = Write(marker.data(), marker.size()); !st) return st;

  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(content_hash_, digest, &len) != 1) {
    return errors::Fail(errors::New("SHA-256 of the content failed"));
  }
  // The first four digest bytes, most significant first: 12 34 56 78 gives 0x12345678.
  uint32_t cid = uint32_t{digest[0]} << 24 | uint32_t{digest[1]} << 16 | uint32_t{digest[2]} << 8 |
                 uint32_t{digest[3]};
  if (cid == 0xffffffff) cid = 0xfffffffe;  // all ones means "no parent"

  std::string text = Descriptor(cid, capacity_sectors_, extent_name);
  if (text.size() > kDescriptorSectors * kSectorSize) {
    return errors::Fail(errors::Errorf("descriptor of {} bytes does not fit", text.size()));
  }
  size_t done = 0;
  while (done < text.size()) {
    // A positioned write leaves the file offset and position_ alone; a short write resumes at
    // done.
    ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done,
                         static_cast<off_t>(kDescriptorOffset * kSectorSize + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Errorf("write {}: {}", name_, std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tools::vmdkconvert
