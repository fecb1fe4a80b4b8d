/*
 * Walks a YAML text character by character in the UTF encoding its first bytes indicate. Both
 * public functions ask StreamEncoding and read wide code units through Unit, so they agree on
 * where characters start. One returns a changed copy, or nothing if no change is needed; the other
 * stops at the first offence and reports its line. Lines are counted by line feeds alone, so lone
 * carriage returns count only if they were replaced beforehand.
 */
#include "platform/goyaml/printable.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/gocompat/utf8.h"

namespace platform::goyaml {

namespace {

enum class Encoding { kUTF8, kUTF16LE, kUTF16BE, kUTF32LE, kUTF32BE };

// A YAML stream's encoding, from its first bytes: a byte-order mark, or the zero bytes that an
// ASCII character at the start has in UTF-16 and UTF-32.
Encoding StreamEncoding(std::string_view t) {
  // Past the end this gives -1, which equals no byte, so short texts simply fail the tests below.
  const auto b = [&](std::size_t i) { return i < t.size() ? static_cast<int>(static_cast<unsigned char>(t[i])) : -1; };
  if (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) return Encoding::kUTF32BE;
  if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) != -1) return Encoding::kUTF32BE;
  // FF FE 00 00 also starts with the UTF-16 mark FF FE, so the four-byte tests must come before
  // the two-byte ones.
  if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) return Encoding::kUTF32LE;
  if (b(0) != -1 && b(1) == 0 && b(2) == 0 && b(3) == 0) return Encoding::kUTF32LE;
  if (b(0) == 0xFE && b(1) == 0xFF) return Encoding::kUTF16BE;
  if (b(0) == 0 && b(1) != -1) return Encoding::kUTF16BE;
  if (b(0) == 0xFF && b(1) == 0xFE) return Encoding::kUTF16LE;
  if (b(0) != -1 && b(1) == 0) return Encoding::kUTF16LE;
  return Encoding::kUTF8;
}

bool Printable(char32_t r) {
  // The byte-order mark U+FEFF falls in the range up to U+FFFD and needs no case of its own.
  return r == '\t' || r == '\n' || r == '\r' || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
         (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

bool Surrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

// The code unit of `bytes` bytes at i, in the byte order given; -1 when the text ends first.
int64_t Unit(std::string_view t, std::size_t i, std::size_t bytes, bool big_endian) {
  // The subtraction is unsigned, so i must not exceed the size. Callers look ahead only after the
  // unit before was read in full.
  if (t.size() - i < bytes) return -1;
  int64_t u = 0;
  for (std::size_t k = 0; k < bytes; ++k) {
    // Takes the most significant byte first: for 0D 00 in little-endian order it reads 00, then
    // 0D, giving 0x0D.
    const auto b = static_cast<unsigned char>(t[i + (big_endian ? k : bytes - 1 - k)]);
    u = (u << 8) | b;
  }
  return u;
}

}  // namespace

std::optional<std::string> LoneCarriageReturnsAsLineFeeds(std::string_view text) {
  const Encoding encoding = StreamEncoding(text);
  const bool big_endian = encoding == Encoding::kUTF16BE || encoding == Encoding::kUTF32BE;
  const std::size_t width = encoding == Encoding::kUTF8                                        ? 1
                            : encoding == Encoding::kUTF16LE || encoding == Encoding::kUTF16BE ? 2
                                                                                               : 4;
  // A carriage return and a line feed are one code unit each in every encoding, never a part of
  // another character's units: the units are compared, and the one of a lone return replaced.
  std::optional<std::string> out;
  // UTF-8 jumps from one carriage return to the next; npos is not below the size and ends the
  // loop.
  for (std::size_t i = width == 1 ? text.find('\r') : 0; i < text.size();) {
    // At the end of the text the second call gives -1, so a final carriage return counts as lone.
    if (Unit(text, i, width, big_endian) == '\r' &&
        Unit(text, i + width, width, big_endian) != '\n') {
      if (!out) out.emplace(text);
      (*out)[big_endian ? i + width - 1 : i] = '\n';
    }
    i += width;
    if (width == 1) i = text.find('\r', i);
  }
  return out;
}

errors::Status CheckPrintable(std::string_view text) {
  const Encoding encoding = StreamEncoding(text);
  const bool big_endian = encoding == Encoding::kUTF16BE || encoding == Encoding::kUTF32BE;
  int line = 1;
  const auto fail = [&](const std::string& what) {
    return errors::Fail(errors::New(fmt::format("yaml: line {}: {}", line, what)));
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t r = 0;
    std::size_t width = 0;
    switch (encoding) {
      case Encoding::kUTF8: {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
          r = byte;
          width = 1;
          break;
        }
        std::tie(r, width) = gocompat::DecodeRune(text.substr(i));
        // The width matters: a genuine U+FFFD takes three bytes and is allowed.
        if (r == gocompat::kRuneError && width == 1) return fail(fmt::format("invalid UTF-8 byte 0x{:02x}", byte));
        break;
      }
      case Encoding::kUTF16LE:
      case Encoding::kUTF16BE: {
        const int64_t unit = Unit(text, i, 2, big_endian);
        if (unit < 0) return fail("invalid UTF-16: the text ends inside a character");
        r = static_cast<char32_t>(unit);
        width = 2;
        if (r >= 0xD800 && r <= 0xDBFF) {
          const int64_t low = Unit(text, i + 2, 2, big_endian);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            r = 0x10000 + ((r - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
            width = 4;
          } else if (low < 0 && i + 2 < text.size()) {
            // One stray byte follows the high surrogate. With nothing at all after it, the check
            // below reports it as unpaired.
            return fail("invalid UTF-16: the text ends inside a character");
          }
        }
        if (Surrogate(r)) return fail(fmt::format("invalid UTF-16: unpaired surrogate U+{:04X}", static_cast<uint32_t>(r)));
        break;
      }
      case Encoding::kUTF32LE:
      case Encoding::kUTF32BE: {
        const int64_t unit = Unit(text, i, 4, big_endian);
        if (unit < 0) return fail("invalid UTF-32: the text ends inside a character");
        // Compared as 64 bits, before narrowing, so that large units keep their value.
        if (unit > 0x10FFFF || Surrogate(static_cast<char32_t>(unit)))
          return fail(fmt::format("invalid UTF-32: 0x{:08x} is not a character", unit));
        r = static_cast<char32_t>(unit);
        width = 4;
        break;
      }
    }
    i += width;
    // Lines are counted as the parser counts them in its messages: by their line feeds.
    if (r == '\n') ++line;
    if (!Printable(r)) {
      // U+0085 lies in this range but is printable, so it does not get here.
      const bool control = r < 0x20 || (r >= 0x7F && r <= 0x9F);
      return fail(fmt::format("{} U+{:04X} is not allowed", control ? "control character" : "character",
                              static_cast<uint32_t>(r)));
    }
  }
  return {};
}

}  // namespace platform::goyaml
