/*
 * Judges JSON text byte by byte with Go's error messages. A Scanner holds the current state as a
 * function in step; each state takes one byte, sets the next step and returns a scan code, while
 * parse_state remembers the open objects and lists. ScanValueQuickly covers the same grammar in
 * one pass but only tells whether a value is complete, and CheckValid tries it first and falls
 * back to a Scanner when it needs a verdict or a message. The caller has to count each byte in
 * bytes before stepping, and has to call Eof after the last one. Scanners are recycled through a
 * pool shared under a mutex.
 */
#include "platform/gojson/scanner.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/gocompat/strconv.h"
#include "platform/gojson/unquote.h"

namespace platform::gojson {
namespace {

// Counted in nesting levels. A scanner whose stack has grown beyond this gives the storage up
// before it is pooled, so one deep document does not hold memory for good.
constexpr std::size_t kPooledStackLimit = 1024;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Declared ahead because the states name one another in cycles. A state that leaves step alone is
// called again for the next byte.
int StateBeginValue(Scanner& s, unsigned char c);
int StateBeginStringOrEmpty(Scanner& s, unsigned char c);
int StateBeginString(Scanner& s, unsigned char c);
int StateEndValue(Scanner& s, unsigned char c);
int StateEndTop(Scanner& s, unsigned char c);
int StateInString(Scanner& s, unsigned char c);
int StateInStringEsc(Scanner& s, unsigned char c);
int StateNeg(Scanner& s, unsigned char c);
int State1(Scanner& s, unsigned char c);
int State0(Scanner& s, unsigned char c);
int StateDot(Scanner& s, unsigned char c);
int StateDot0(Scanner& s, unsigned char c);
int StateE(Scanner& s, unsigned char c);
int StateESign(Scanner& s, unsigned char c);
int StateE0(Scanner& s, unsigned char c);
int StateError(Scanner& s, unsigned char c);

// Four states for the hex digits of \uXXXX, the last one returning to the string.
template <int N>
int StateInStringEscU(Scanner& s, unsigned char c) {
  const bool hex = IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  if (!hex) return s.Error(c, "in \\u hexadecimal character escape");
  if constexpr (N == 4) {
    s.step = StateInString;
  } else {
    s.step = StateInStringEscU<N + 1>;
  }
  return kScanContinue;
}

// The letters after the first of true, false and null: `Lit` is the word, `I` the index of the
// letter expected next.
template <const char* Lit, std::size_t I>
int StateLiteral(Scanner& s, unsigned char c) {
  constexpr std::string_view word(Lit);
  // In "nul1" the three letters match and '1' meets the final l, giving "in literal null
  // (expecting 'l')".
  if (c != static_cast<unsigned char>(word[I])) {
    return s.Error(c, "in literal " + std::string(word) + " (expecting '" + word[I] + "')");
  }
  if constexpr (I + 1 == word.size()) {
    s.step = StateEndValue;
  } else {
    s.step = StateLiteral<Lit, I + 1>;
  }
  return kScanContinue;
}
// Named arrays, because a string literal cannot be a template argument itself.
constexpr char kTrue[] = "true";
constexpr char kFalse[] = "false";
constexpr char kNull[] = "null";

// Used only straight after '['. The closing bracket is allowed here but not in StateBeginValue,
// which follows a comma, and that is how [] passes while [1,] is refused.
int StateBeginValueOrEmpty(Scanner& s, unsigned char c) {
  if (IsSpace(c)) return kScanSkipSpace;
  if (c == ']') return StateEndValue(s, c);
  return StateBeginValue(s, c);
}

int StateBeginValue(Scanner& s, unsigned char c) {
  if (IsSpace(c)) return kScanSkipSpace;
  switch (c) {
    case '{':
      // The step is set before the push, since a push beyond the depth limit calls Error, which
      // sets step to StateError. In the opposite order the error state would be overwritten.
      s.step = StateBeginStringOrEmpty;
      return s.PushParseState(c, kParseObjectKey, kScanBeginObject);
    case '[':
      s.step = StateBeginValueOrEmpty;
      return s.PushParseState(c, kParseArrayValue, kScanBeginArray);
    case '"':
      s.step = StateInString;
      return kScanBeginLiteral;
    case '-':
      s.step = StateNeg;
      return kScanBeginLiteral;
    // A leading 0 goes to a state that accepts no further digit, so 01 is not read as one number.
    case '0':
      s.step = State0;
      return kScanBeginLiteral;
    case 't':
      s.step = StateLiteral<kTrue, 1>;
      return kScanBeginLiteral;
    case 'f':
      s.step = StateLiteral<kFalse, 1>;
      return kScanBeginLiteral;
    case 'n':
      s.step = StateLiteral<kNull, 1>;
      return kScanBeginLiteral;
    default:
      break;
  }
  if (c >= '1' && c <= '9') {
    s.step = State1;
    return kScanBeginLiteral;
  }
  return s.Error(c, "looking for beginning of value");
}

int StateBeginStringOrEmpty(Scanner& s, unsigned char c) {
  if (IsSpace(c)) return kScanSkipSpace;
  if (c == '}') {
    // An empty object has no key to wait for. In the key state StateEndValue would accept nothing
    // but ':', so the state is switched to let the brace close the object.
    s.parse_state.back() = kParseObjectValue;
    return StateEndValue(s, c);
  }
  return StateBeginString(s, c);
}

// A comma in an object leads directly here, with no way to accept '}', so {"a":1,} is refused.
int StateBeginString(Scanner& s, unsigned char c) {
  if (IsSpace(c)) return kScanSkipSpace;
  if (c == '"') {
    s.step = StateInString;
    return kScanBeginLiteral;
  }
  return s.Error(c, "looking for beginning of object key string");
}

// Reached in two ways: as the step after a string or literal, and directly from the number states,
// which learn that a number is over only from the byte after it. What c may be depends on the
// innermost open object or list.
int StateEndValue(Scanner& s, unsigned char c) {
  if (s.parse_state.empty()) {
    s.step = StateEndTop;
    s.end_top = true;
    return StateEndTop(s, c);
  }
  if (IsSpace(c)) {
    // Needed when a number state made the call: if step stayed on the digits, the 2 in [1 2] would
    // be taken as part of the same number.
    s.step = StateEndValue;
    return kScanSkipSpace;
  }
  switch (s.parse_state.back()) {
    case kParseObjectKey:
      if (c == ':') {
        // The string just ended was a key; from here to the next comma the object is in its value
        // state.
        s.parse_state.back() = kParseObjectValue;
        s.step = StateBeginValue;
        return kScanObjectKey;
      }
      return s.Error(c, "after object key");
    case kParseObjectValue:
      if (c == ',') {
        s.parse_state.back() = kParseObjectKey;
        s.step = StateBeginString;
        return kScanObjectValue;
      }
      if (c == '}') {
        s.PopParseState();
        return kScanEndObject;
      }
      return s.Error(c, "after object key:value pair");
    default:
      if (c == ',') {
        s.step = StateBeginValue;
        return kScanArrayValue;
      }
      if (c == ']') {
        s.PopParseState();
        return kScanEndArray;
      }
      return s.Error(c, "after array element");
  }
}

int StateEndTop(Scanner& s, unsigned char c) {
  if (!IsSpace(c)) s.Error(c, "after top-level value");  // reported from the next byte on
  return kScanEnd;
}

int StateInString(Scanner& s, unsigned char c) {
  // Keys and values share this state; StateEndValue tells them apart through parse_state.
  if (c == '"') {
    s.step = StateEndValue;
    return kScanContinue;
  }
  if (c == '\\') {
    s.step = StateInStringEsc;
    return kScanContinue;
  }
  // Bytes from 0x80 up are accepted as they come, with no check here that they form UTF-8.
  if (c < 0x20) return s.Error(c, "in string literal");
  return kScanContinue;
}

int StateInStringEsc(Scanner& s, unsigned char c) {
  switch (c) {
    case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
      s.step = StateInString;
      return kScanContinue;
    case 'u':
      s.step = StateInStringEscU<1>;
      return kScanContinue;
    default:
      return s.Error(c, "in string escape code");
  }
}

int StateNeg(Scanner& s, unsigned char c) {
  if (c == '0') {
    s.step = State0;
    return kScanContinue;
  }
  if (c >= '1' && c <= '9') {
    s.step = State1;
    return kScanContinue;
  }
  return s.Error(c, "in numeric literal");
}

// Further digits are allowed after a first digit 1 to 9; anything else is judged as it would be
// after a lone 0.
int State1(Scanner& s, unsigned char c) {
  if (IsDigit(c)) return kScanContinue;
  return State0(s, c);
}

int State0(Scanner& s, unsigned char c) {
  if (c == '.') {
    s.step = StateDot;
    return kScanContinue;
  }
  if (c == 'e' || c == 'E') {
    s.step = StateE;
    return kScanContinue;
  }
  // This byte is not part of the number, so it is passed on at once and not lost.
  return StateEndValue(s, c);
}

// At least one digit is required, so "1." and "1.e5" both fail here.
int StateDot(Scanner& s, unsigned char c) {
  if (IsDigit(c)) {
    s.step = StateDot0;
    return kScanContinue;
  }
  return s.Error(c, "after decimal point in numeric literal");
}

int StateDot0(Scanner& s, unsigned char c) {
  if (IsDigit(c)) return kScanContinue;
  if (c == 'e' || c == 'E') {
    s.step = StateE;
    return kScanContinue;
  }
  return StateEndValue(s, c);
}

int StateE(Scanner& s, unsigned char c) {
  if (c == '+' || c == '-') {
    s.step = StateESign;
    return kScanContinue;
  }
  // The sign is optional, and without one this byte must already be the first digit of the
  // exponent.
  return StateESign(s, c);
}

int StateESign(Scanner& s, unsigned char c) {
  if (IsDigit(c)) {
    s.step = StateE0;
    return kScanContinue;
  }
  return s.Error(c, "in exponent of numeric literal");
}

int StateE0(Scanner& s, unsigned char c) {
  if (IsDigit(c)) return kScanContinue;
  return StateEndValue(s, c);
}

// A refusal is final: each later byte gives kScanError until Reset.
int StateError(Scanner&, unsigned char) { return kScanError; }

// mu guards free, the scanners nobody is using.
struct ScannerPool {
  std::mutex mu;
  std::vector<std::unique_ptr<Scanner>> free;
};

ScannerPool& Pool() {
  static auto* pool = new ScannerPool;  // never destroyed: scanners may be returned at exit
  return *pool;
}

}  // namespace

// Leaves bytes as it is, so the count of bytes read survives a reset; NewScanner sets it to zero
// itself.
void Scanner::Reset() {
  step = StateBeginValue;
  parse_state.clear();
  err.reset();
  end_top = false;
}

// Judges c as the byte following a finished value, whatever step holds, so the value itself need
// not have been fed through the states.
int Scanner::StepAfterValue(unsigned char c) { return StateEndValue(*this, c); }

int Scanner::Eof() {
  // Has to come before the end_top test. In "1 2" the 2 records an error but still returns
  // kScanEnd, and with no further byte to report it, this is where it surfaces.
  if (err) return kScanError;
  if (end_top) return kScanEnd;
  // A space ends a pending number, so "12" becomes complete here, while "-" or "tru" record an
  // error about ' '. In "[" the space is merely skipped, which leaves the general message below.
  step(*this, ' ');
  if (end_top) return kScanEnd;
  if (!err) err = std::make_shared<SyntaxError>("unexpected end of JSON input", bytes);
  return kScanError;
}

// The offset stored is bytes as it stands, so it includes the refused byte only if the caller has
// counted that byte first.
int Scanner::Error(unsigned char c, std::string_view context) {
  step = StateError;
  err = std::make_shared<SyntaxError>(
      "invalid character " + gocompat::QuoteRune(c) + " " + std::string(context), bytes);
  return kScanError;
}

int Scanner::PushParseState(unsigned char c, int new_state, int success_op) {
  parse_state.push_back(new_state);
  // Tested after the push, so exactly kMaxNestingDepth levels are allowed and the next one fails.
  if (parse_state.size() <= kMaxNestingDepth) return success_op;
  return Error(c, "exceeded max depth");
}

// Needs a non-empty parse_state. Closing the outermost bracket completes the value at once, with
// no need for a following byte as a number has. StateEndValue ignores the result and returns its
// own code for an object or a list.
int Scanner::PopParseState() {
  parse_state.pop_back();
  if (parse_state.empty()) {
    step = StateEndTop;
    end_top = true;
  } else {
    step = StateEndValue;
  }
  return kScanContinue;
}

void ScannerReturn::operator()(Scanner* s) const {
  if (s == nullptr) return;
  // Assigning a new vector releases the storage, which clear() would keep.
  if (s->parse_state.capacity() > kPooledStackLimit) s->parse_state = std::vector<int>();
  std::unique_ptr<Scanner> owned(s);
  ScannerPool& pool = Pool();
  std::lock_guard lock(pool.mu);
  pool.free.push_back(std::move(owned));
}

PooledScanner NewScanner() {
  std::unique_ptr<Scanner> s;
  {
    ScannerPool& pool = Pool();
    std::lock_guard lock(pool.mu);
    // The lock covers only taking a scanner from the list; creating and resetting one happen
    // outside it.
    if (!pool.free.empty()) {
      s = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  if (!s) s = std::make_unique<Scanner>();
  // A pooled scanner still carries the state of its last use, so it is cleared each time it is
  // handed out.
  s->bytes = 0;
  s->Reset();
  return PooledScanner(s.release());
}

// Finds where the first value of text ends without building any error. kMore means the text
// stopped before the value was certainly over, kScanner that a byte was met which the full scanner
// has to judge, and kComplete that end is the offset just past the value.
QuickScan ScanValueQuickly(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  // The open objects ('{') and lists ('['), innermost last.
  std::string open;
  auto more = [] { return QuickScan{QuickScan::kMore, 0}; };
  auto scanner = [] { return QuickScan{QuickScan::kScanner, 0}; };
  auto skip_space = [&] {
    while (p < end && IsSpace(static_cast<unsigned char>(*p))) ++p;
  };
  // A string from its opening quote: false with p at the end when the text ends inside it,
  // false with p before the end for a byte the scanner refuses.
  auto string = [&]() -> bool {
    ++p;
    for (;;) {
      // The run measured by PlainPrefix is passed in one jump, then one byte is judged by hand. A
      // run of length zero cannot stall the loop, as every branch below either advances p or
      // returns.
      p += PlainPrefix(std::string_view(p, static_cast<std::size_t>(end - p)));
      if (p == end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c == '\\') {
        if (++p == end) return false;
        switch (*p) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            ++p;
            continue;
          case 'u':
            // p starts on the u and moves before each test, so it ends on the fourth digit and
            // needs the extra step after the loop.
            for (int i = 0; i < 4; ++i) {
              if (++p == end) return false;
              const auto h = static_cast<unsigned char>(*p);
              if (!(IsDigit(h) || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
            }
            ++p;
            continue;
          default:
            return false;
        }
      }
      if (c < 0x20) return false;
      ++p;  // a byte above ASCII: the scanner takes any
    }
  };
  // Digits from p on; false at the end of the text.
  auto digits = [&] {
    while (p < end && IsDigit(static_cast<unsigned char>(*p))) ++p;
    // Digits that run up to the end may continue in text not yet seen, so the number cannot be
    // called complete.
    return p < end;
  };
  // A member's key and its colon, from where the key may begin: kComplete once read.
  auto key = [&] {
    skip_space();
    if (p == end) return QuickScan::kMore;
    if (*p != '"') return QuickScan::kScanner;
    if (!string()) return p == end ? QuickScan::kMore : QuickScan::kScanner;
    skip_space();
    if (p == end) return QuickScan::kMore;
    return *p++ == ':' ? QuickScan::kComplete : QuickScan::kScanner;
  };
  for (;;) {
    // A value.
    skip_space();
    if (p == end) return more();
    // Tells whether the value that ended last was a scalar. Closing a bracket clears it, because a
    // bracket ends its value with no byte after it.
    bool scalar = true;
    switch (*p) {
      case '{':
      case '[': {
        const char close = *p == '{' ? '}' : ']';
        // Tested before the push, which gives the same limit as PushParseState. The scanner then
        // produces the message.
        if (open.size() == kMaxNestingDepth) return scanner();
        open += *p++;
        skip_space();
        if (p == end) return more();
        if (*p == close) {
          ++p;
          open.pop_back();
          scalar = false;
          break;
        }
        if (close == '}')
          if (const auto k = key(); k != QuickScan::kComplete) return QuickScan{k, 0};
        // Goes back to read the first element, or the value belonging to the key just read.
        continue;
      }
      case '"':
        if (!string()) return p == end ? more() : scanner();
        break;
      case 't': case 'f': case 'n': {
        const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
        // Only the letters present are compared: "tru" may still become true and asks for more,
        // while "trx" goes to the scanner.
        const std::size_t have = std::min(word.size(), static_cast<std::size_t>(end - p));
        if (std::string_view(p, have) != word.substr(0, have)) return scanner();
        if (have < word.size()) return more();
        p += word.size();
        break;
      }
      default: {
        // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
        if (*p == '-' && ++p == end) return more();
        if (*p == '0') {
          ++p;
        } else if (*p >= '1' && *p <= '9') {
          if (!digits()) return more();
        } else {
          return scanner();
        }
        if (p == end) return more();
        if (*p == '.') {
          if (++p == end) return more();
          if (!IsDigit(static_cast<unsigned char>(*p))) return scanner();
          if (!digits()) return more();
        }
        if (*p == 'e' || *p == 'E') {
          if (++p == end) return more();
          if ((*p == '+' || *p == '-') && ++p == end) return more();
          if (!IsDigit(static_cast<unsigned char>(*p))) return scanner();
          if (!digits()) return more();
        }
        break;
      }
    }
    // After a value: the members and elements that follow, up to the next value.
    for (;;) {
      if (open.empty()) {
        // A value that is no object or list ends only where a byte follows it.
        if (scalar && p == end) return more();
        // Whatever follows the value is left for the caller to judge: "01" completes with end 1,
        // and "[1] x" with end 3.
        return QuickScan{QuickScan::kComplete, static_cast<std::size_t>(p - begin)};
      }
      skip_space();
      if (p == end) return more();
      const char c = *p++;
      if (c == ',') {
        if (open.back() == '{')
          if (const auto k = key(); k != QuickScan::kComplete) return QuickScan{k, 0};
        // Leaves only the inner loop, so the outer one reads the next value.
        break;
      }
      // The closer must match the innermost opener, so [1} is handed to the scanner.
      if (c != (open.back() == '{' ? '}' : ']')) return scanner();
      open.pop_back();
      scalar = false;
    }
  }
}

std::optional<errors::Error> CheckValid(std::string_view text) {
  // Only a complete value followed by nothing but white space is settled here. A bare "12" gives
  // kMore, since more digits could follow, and is then accepted by the scanner through Eof.
  if (const QuickScan quick = ScanValueQuickly(text); quick.outcome == QuickScan::kComplete) {
    std::size_t i = quick.end;
    while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) return std::nullopt;
  }
  // Starts again from the first byte, so that messages and offsets come from the scanner alone.
  PooledScanner scan = NewScanner();
  for (const char ch : text) {
    ++scan->bytes;
    if (scan->Step(static_cast<unsigned char>(ch)) == kScanError) {
      return errors::Error(scan->err);
    }
  }
  // Text cut short contains no refused byte, and a stray last byte after the value is not reported
  // by Step, so both are caught only here.
  if (scan->Eof() == kScanError) return errors::Error(scan->err);
  return std::nullopt;
}

}  // namespace platform::gojson
