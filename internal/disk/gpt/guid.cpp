/*
 * Converts GUIDs between text, memory and disk order, and draws random ones. Bytes stay in text
 * order in memory, so parsing and printing are straight walks and only DiskBytes reorders them.
 */
#include "internal/disk/gpt/guid.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace internal::disk::gpt {

std::string GUID::String() const {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens precede bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

std::array<uint8_t, 16> GUID::DiskBytes() const {
  const auto& b = bytes;
  return {b[3], b[2], b[1],  b[0],  b[5],  b[4],  b[7],  b[6],
          b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

bool GUID::IsZero() const {
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

std::optional<GUID> ParseGUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  GUID g;
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading i + 1 stays in bounds: the length is 36 and each group between hyphens has an even
    // number of digits.
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    g.bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return g;
}

GUID RandomGUID() {
  GUID g;
  size_t got = 0;
  while (got < g.bytes.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues after those already
    // filled.
    ssize_t n = getrandom(g.bytes.data() + got, g.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source does not fail once the system is up
    }
    got += static_cast<size_t>(n);
  }
  // Sets version 4 and the variant bits: 0xFF becomes 0x4F here and 0xBF in byte 8.
  g.bytes[6] = (g.bytes[6] & 0x0f) | 0x40;
  g.bytes[8] = (g.bytes[8] & 0x3f) | 0x80;
  return g;
}

}  // namespace internal::disk::gpt
