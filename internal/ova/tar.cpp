/*
 * Streams files into a tar archive on an open descriptor and hashes every byte on the way, so the
 * archive's digest is known without reading it again. AddFile sends the header blocks, then the
 * file's data in chunks, then zeros up to the next block boundary, all through Write, which is the
 * one place that hashes and writes. The caller adds its members, calls Close once and then asks
 * for Sum. CalculateSHA256 stands apart and hashes a single file with the same style of reading.
 */
#include "internal/ova/tar.h"
#include "platform/gocompat/strconv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <vector>

namespace internal::ova {

namespace errors = platform::errors;

namespace {

constexpr std::size_t kBlock = 512;
// 8^11 - 1 = 8,589,934,591 bytes, one short of 8 GiB; a larger member needs a PAX size record.
constexpr uint64_t kMaxUstarSize = 077777777777ULL;  // eleven octal digits
// Also the most data handled between two checks for cancellation.
constexpr std::size_t kCopyBuffer = 1 << 20;

// The value must fit in width - 1 octal digits, as the copy would keep only the leading ones. Mode
// 0644 in a field of 8 becomes 0000644 and NUL.
void Octal(char* field, std::size_t width, uint64_t value) {
  // width - 1 digits with leading zeros, then NUL.
  const std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

std::string UstarBlock(std::string_view name, uint64_t size, uint32_t mode, char type) {
  std::string b(kBlock, '\0');
  std::memcpy(b.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  Octal(&b[100], 8, mode);
  Octal(&b[108], 8, 0);  // uid
  Octal(&b[116], 8, 0);  // gid
  Octal(&b[124], 12, size);
  Octal(&b[136], 12, 0);  // mtime
  b[156] = type;
  // The literal is split because \000 in one piece would be read as a single octal escape and lose
  // the two version digits.
  std::memcpy(&b[257], "ustar\0" "00", 8);
  Octal(&b[329], 8, 0);  // device major
  Octal(&b[337], 8, 0);  // device minor
  // The checksum is defined over the block with its own field as spaces, so they go in before the
  // sum and the digits after it.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  // Bytes count as unsigned, so non-ASCII names add up correctly. The largest possible sum, 512 *
  // 255, is 377000 in octal and fits the six digits.
  for (unsigned char c : b) sum += c;
  const std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(&b[148], chk.data(), 6);
  b[154] = '\0';
  b[155] = ' ';
  return b;
}

// "<len> key=value\n", where len counts the whole record.
std::string PaxRecord(std::string_view key, std::string_view value) {
  // The 3 stands for the space, the equals sign and the newline.
  const std::size_t base = key.size() + value.size() + 3;
  // The length counts its own digits, so it is corrected until it agrees: with base 997 it goes
  // from 998 to 1000 to 1001 and stays there.
  std::size_t len = base + 1;
  while (std::to_string(len).size() + base != len) len = std::to_string(len).size() + base;
  return fmt::format("{} {}={}\n", len, key, value);
}

std::string Padding(uint64_t size) {
  // The outer remainder turns a full block of padding into none: size 700 needs 324 bytes, size
  // 1024 needs 0.
  return std::string((kBlock - size % kBlock) % kBlock, '\0');
}

std::string Hex(std::string digest) {
  const std::size_t colon = digest.find(':');
  return colon == std::string::npos ? digest : digest.substr(colon + 1);
}

}  // namespace

std::string TarWriter::Header(std::string_view name, uint64_t size, uint32_t mode) {
  std::string records;
  if (name.size() > 100) records += PaxRecord("path", name);
  if (size > kMaxUstarSize) records += PaxRecord("size", std::to_string(size));
  std::string out;
  if (!records.empty()) {
    // The prefix is 13 characters long, so 87 more fill the name field of 100 exactly.
    const std::string pax_name = fmt::format("PaxHeaders.0/{}", name.substr(0, std::min<std::size_t>(name.size(), 87)));
    out += UstarBlock(pax_name, records.size(), 0644, 'x');
    out += records;
    out += Padding(records.size());
  }
  // The PAX records before this block override its cut-off name and its zero size.
  out += UstarBlock(name, size > kMaxUstarSize ? 0 : size, mode, '0');
  return out;
}

errors::Status TarWriter::Write(std::string_view bytes) {
  // Hashes the whole text up front, so after a failed write the digest no longer matches the
  // descriptor's content.
  hasher_.Update(bytes);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::New(fmt::format("write: {}", std::strerror(errno))));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// An error may come after part of the member has been written, and nothing is rolled back, so the
// archive cannot be continued after a failure.
errors::Status TarWriter::AddFile(const platform::context::Context& ctx, const std::string& path,
                                  std::string_view name) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the type is checked
  // afterwards on the descriptor, so it is the opened file that is judged, not whatever the path
  // names later.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return errors::Fail(errors::Errorf("failed to open file: {}",
                                       errors::New(fmt::format("open {}: {}", platform::gocompat::QuoteIfUnprintable(path), std::strerror(errno)))));
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return errors::Fail(errors::Errorf("failed to stat file: {}",
                                       errors::New(fmt::format("stat {}: {}", platform::gocompat::QuoteIfUnprintable(path), std::strerror(errno)))));
  if (!S_ISREG(st.st_mode))
    return errors::Fail(errors::Errorf("failed to stat file: {}",
                                       errors::New(fmt::format("{}: not a regular file", platform::gocompat::QuoteIfUnprintable(path)))));
  // Taken once and used for header, copy and padding alike. If the file grows meanwhile, the extra
  // bytes are left out.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (auto w = Write(Header(name, size, st.st_mode & 07777)); !w)
    return errors::Fail(errors::Errorf("failed to write tar header: {}", w.error()));
  std::vector<char> buf(kCopyBuffer);
  uint64_t left = size;
  while (left > 0) {
    if (auto live = ctx.Err(); !live)
      return errors::Fail(errors::Errorf("failed to copy file to tar: {}", live.error()));
    const ssize_t n = read(fd, buf.data(), std::min<uint64_t>(buf.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that shrank or cannot be read would leave a header that lies about its data.
      const std::string why = n == 0 ? "file changed size while being archived" : std::strerror(errno);
      return errors::Fail(errors::Errorf("failed to copy file to tar: {}",
                                         errors::New(fmt::format("read {}: {}", platform::gocompat::QuoteIfUnprintable(path), why))));
    }
    bytes_read_ += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
    if (auto w = Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w)
      return errors::Fail(errors::Errorf("failed to copy file to tar: {}", w.error()));
  }
  if (auto w = Write(Padding(size)); !w)
    return errors::Fail(errors::Errorf("failed to copy file to tar: {}", w.error()));
  return {};
}

// Ends the archive but leaves the descriptor open for its owner.
errors::Status TarWriter::Close() { return Write(std::string(2 * kBlock, '\0')); }

std::string TarWriter::Sum() { return Hex(hasher_.Digest()); }

errors::Result<std::string> CalculateSHA256(const platform::context::Context& ctx,
                                            const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return errors::Fail(errors::Errorf("failed to open file: {}",
                                       errors::New(fmt::format("open {}: {}", platform::gocompat::QuoteIfUnprintable(path), std::strerror(errno)))));
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  // A failed fstat and a wrong file type give the same message.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return errors::Fail(errors::Errorf("failed to read file: {}",
                                       errors::New(fmt::format("read {}: not a regular file", platform::gocompat::QuoteIfUnprintable(path)))));
  platform::buildengine::definition::Hasher hasher;
  std::vector<char> buf(kCopyBuffer);
  // Reads to the end of the file and not to a size noted beforehand; a cancelled context is
  // reported even for an empty file.
  for (;;) {
    if (auto live = ctx.Err(); !live)
      return errors::Fail(errors::Errorf("failed to read file: {}", live.error()));
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return errors::Fail(errors::Errorf("failed to read file: {}",
                                         errors::New(fmt::format("read {}: {}", platform::gocompat::QuoteIfUnprintable(path), std::strerror(errno)))));
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return Hex(hasher.Digest());
}

}  // namespace internal::ova
