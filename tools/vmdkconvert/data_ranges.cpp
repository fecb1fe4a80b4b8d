/*
 * Alternates seeks for the next data and the next hole, merging each extent into grain ranges as
 * it arrives. The file offset of fd is left moved.
 */
#include "tools/vmdkconvert/data_ranges.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/gocompat/strconv.h"
#include "tools/vmdkconvert/vmdk_format.h"

namespace tools::vmdkconvert {

namespace errors = platform::errors;

errors::Result<std::vector<GrainRange>> DataGrains(int fd, uint64_t size, const std::string& name) {
  std::vector<GrainRange> ranges;
  auto add = [&](uint64_t begin, uint64_t end) {
    // The start rounds down and the end rounds up: with 64 KiB grains, bytes 1048586 to 1048596
    // become {16, 17}.
    GrainRange r{.first = begin / kGrainSize, .end = (end + kGrainSize - 1) / kGrainSize};
    // Extents arrive in ascending order, so only the last range can touch or overlap the new one.
    if (!ranges.empty() && r.first <= ranges.back().end) {
      ranges.back().end = std::max(ranges.back().end, r.end);
    } else {
      ranges.push_back(r);
    }
  };

  uint64_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but hole up to the end
      if (errno == EINVAL || errno == EOPNOTSUPP) {
        add(pos, size);
        break;
      }
      return errors::Fail(errors::Errorf("seek in {}: {}", platform::gocompat::QuoteIfUnprintable(name), std::strerror(errno)));
    }
    // The seek is not bounded by size, so the next data may lie wholly beyond it.
    if (static_cast<uint64_t>(data) >= size) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return errors::Fail(errors::Errorf("seek in {}: {}", platform::gocompat::QuoteIfUnprintable(name), std::strerror(errno)));
    uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
    add(static_cast<uint64_t>(data), end);
    pos = end;
  }
  return ranges;
}

}  // namespace tools::vmdkconvert
