#pragma once
// A byte-at-a-time JSON syntax checker: each byte is answered with an opcode telling what it did
// to the structure. Accepts exactly one value with white space around it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/gojson/parse.h"

namespace platform::gojson {

/// The answer to one byte.
enum ScanOp : int {
  kScanContinue = 0,     ///< inside a string or literal
  kScanBeginLiteral = 1, ///< first byte of a string, number, true, false or null
  kScanBeginObject = 2,
  kScanObjectKey = 3,    ///< the colon after a key
  kScanObjectValue = 4,  ///< the comma after a member's value
  kScanEndObject = 5,
  kScanBeginArray = 6,
  kScanArrayValue = 7,   ///< the comma after an element
  kScanEndArray = 8,
  kScanSkipSpace = 9,
  kScanEnd = 10,         ///< the top-level value ended before this byte
  kScanError = 11,       ///< a syntax error was found, now or before
};

/// Entries of `parse_state`.
enum ParseState : int { kParseObjectKey = 0, kParseObjectValue = 1, kParseArrayValue = 2 };

/// Most objects and lists open at once.
inline constexpr std::size_t kMaxNestingDepth = 10000;

class Scanner {
 public:
  using StepFn = int (*)(Scanner&, unsigned char);

  Scanner() { Reset(); }

  /// Back to the start of a value; the byte count is kept.
  void Reset();
  /// Feeds one byte.
  int Step(unsigned char c) { return step(*this, c); }
  /// The input ended: kScanEnd when the value is complete, else kScanError with the error set.
  int Eof();
  /// Feeds the byte that follows a value the caller read past on its own (a literal re-read
  /// without the scanner).
  int StepAfterValue(unsigned char c);

  /// The state the next byte is read in.
  StepFn step = nullptr;
  /// The top-level value is complete.
  bool end_top = false;
  /// One entry per open object or list, innermost last.
  std::vector<int> parse_state;
  /// The first syntax error found.
  std::shared_ptr<const SyntaxError> err;
  /// Bytes fed so far, kept by callers that count (error offsets).
  std::int64_t bytes = 0;

  // Helpers of the states.
  int Error(unsigned char c, std::string_view context);
  int PushParseState(unsigned char c, int new_state, int success_op);
  int PopParseState();
};

struct ScannerReturn {
  void operator()(Scanner* s) const;
};
/// A scanner from the process-wide pool; it goes back when released.
using PooledScanner = std::unique_ptr<Scanner, ScannerReturn>;

/// Takes a scanner from the pool, reset and with byte count 0.
PooledScanner NewScanner();

/// The first syntax error of `text` as one JSON value, counting bytes from 0; none when valid.
std::optional<errors::Error> CheckValid(std::string_view text);

/// What a quick reading of the value at the start of a text found.
struct QuickScan {
  enum Outcome : std::uint8_t {
    kComplete,  ///< a valid value ends at `end`
    kMore,      ///< the text ends inside a value that may be valid: more text decides
    kScanner,   ///< not valid, or past what the quick reading takes: ask the scanner
  };
  Outcome outcome = kScanner;
  /// With kComplete: the byte after the value (white space before it included). A top-level
  /// number, string or literal ends only where a byte follows it.
  std::size_t end = 0;
};

/// Reads the JSON value at the start of `text` (white space before it allowed) far faster than
/// the scanner, byte classes and strings in bulk; it agrees with the scanner on every valid value
/// and on where it ends, and leaves every error (and nesting deeper than kMaxNestingDepth) to the
/// scanner, which words it.
QuickScan ScanValueQuickly(std::string_view text);

}  // namespace platform::gojson
