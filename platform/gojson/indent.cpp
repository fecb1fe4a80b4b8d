/*
 * Rewrites JSON text byte by byte without building a value tree. Indent and Compact feed the bytes
 * to a scanner and decide from the code it returns whether a byte is copied, dropped or given a
 * line break. Both append to dst as they go and cut it back to its original length on a syntax
 * error. HTMLEscape uses no scanner and so does not check its input. In all three, src must not be
 * a view into dst, since appending may reallocate it.
 */
#include "platform/gojson/indent.h"

#include "platform/gojson/scanner.h"

namespace platform::gojson {
namespace {

constexpr char kLowerHexDigits[] = "0123456789abcdef";

void Newline(std::string& dst, std::string_view prefix, std::string_view indent, int depth) {
  dst += '\n';
  dst += prefix;
  for (int i = 0; i < depth; ++i) dst += indent;
}

// Whether src[i..] starts the UTF-8 form of U+2028 or U+2029.
bool IsLineSeparator(std::string_view src, std::size_t i) {
  // The two characters are the bytes E2 80 A8 and E2 80 A9, so clearing the lowest bit of the last
  // byte matches both. The length test keeps src[i + 2] in range.
  return i + 2 < src.size() && static_cast<unsigned char>(src[i]) == 0xE2 &&
         static_cast<unsigned char>(src[i + 1]) == 0x80 && (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xA8;
}

// Escapes one HTML-unsafe character at src[i], flushing the run before it; returns whether it did.
bool EscapeAt(std::string& dst, std::string_view src, std::size_t& i, std::size_t& start) {
  // On success start is just past the escaped character while i is left alone, so callers must
  // continue from start.
  const char c = src[i];
  if (c == '<' || c == '>' || c == '&') {
    dst.append(src.substr(start, i - start));
    dst += "\\u00";
    dst += kLowerHexDigits[static_cast<unsigned char>(c) >> 4];
    dst += kLowerHexDigits[c & 0xF];
    start = i + 1;
    return true;
  }
  if (IsLineSeparator(src, i)) {
    dst.append(src.substr(start, i - start));
    dst += "\\u202";
    dst += kLowerHexDigits[src[i + 2] & 0xF];
    start = i + 3;
    return true;
  }
  return false;
}

}  // namespace

errors::Status Indent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent) {
  const std::size_t orig = dst.size();
  PooledScanner scan = NewScanner();
  bool need_indent = false;
  int depth = 0;
  for (const char ch : src) {
    const auto c = static_cast<unsigned char>(ch);
    ++scan->bytes;
    const int v = scan->Step(c);
    if (v == kScanSkipSpace) continue;
    if (v == kScanError) break;
    // The line break after an opening bracket waits for the next token. If that token closes the
    // container, depth has not been raised yet and the result stays {} or [].
    if (need_indent && v != kScanEndObject && v != kScanEndArray) {
      need_indent = false;
      ++depth;
      Newline(dst, prefix, indent, depth);
    }
    // Must come before the switch: these bytes continue a token, so a comma or brace inside a
    // string is copied and not taken for structure.
    if (v == kScanContinue) {
      dst += ch;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        dst += ch;
        break;
      case ',':
        dst += ch;
        Newline(dst, prefix, indent, depth);
        break;
      case ':':
        dst += ch;
        dst += ' ';
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // an empty object or list stays on its line
        } else {
          --depth;
          Newline(dst, prefix, indent, depth);
        }
        dst += ch;
        break;
      default:
        dst += ch;
    }
  }
  // Reached both after a break on a bad byte and at the normal end of the input, so this one check
  // also reports text that stops too early.
  if (scan->Eof() == kScanError) {
    dst.resize(orig);
    return errors::Fail(errors::Error(scan->err));
  }
  return {};
}

errors::Status Compact(std::string& dst, std::string_view src, bool escape) {
  const std::size_t orig = dst.size();
  PooledScanner scan = NewScanner();
  std::size_t start = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (escape) {
      std::size_t at = i;
      if (EscapeAt(dst, src, at, start)) {
        // Punctuation escaped this way sits inside strings; the scanner still sees every byte.
        for (std::size_t j = i; j < start; ++j) scan->Step(static_cast<unsigned char>(src[j]));
        // The loop's own increment then lands on start, the first byte after the escaped
        // character, which may be three bytes long.
        i = start - 1;
        continue;
      }
    }
    const int v = scan->Step(static_cast<unsigned char>(src[i]));
    // Codes from kScanSkipSpace on mean that the byte is left out: the run before it is flushed
    // and start moves past it. For "[1, 2]" the run "[1," is written at the space, and "2]" after
    // the loop.
    if (v >= kScanSkipSpace) {
      if (v == kScanError) break;
      dst.append(src.substr(start, i - start));
      start = i + 1;
    }
  }
  if (scan->Eof() == kScanError) {
    dst.resize(orig);
    return errors::Fail(errors::Error(scan->err));
  }
  if (start < src.size()) dst.append(src.substr(start));
  return {};
}

void HTMLEscape(std::string& dst, std::string_view src) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    std::size_t at = i;
    if (EscapeAt(dst, src, at, start)) i = start - 1;
  }
  dst.append(src.substr(start));
}

}  // namespace platform::gojson
