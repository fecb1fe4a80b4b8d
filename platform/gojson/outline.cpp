/*
 * Walks JSON text once, without recursion or building a document, and gives up at the first thing
 * it does not accept. Run reads a key, an opening bracket or a scalar at each turn; when a value
 * ends, its inner loop counts it and closes containers for as long as closing brackets follow. The
 * stack open_ ties each open container to its part of keys_ or to its entry in the result, so
 * Close must run for every container that ends.
 */
#include "platform/gojson/outline.h"

#include <cctype>
#include <cstring>

#include "platform/gojson/parse.h"
#include "platform/gojson/unquote.h"

namespace platform::gojson {
namespace {

// Number text longer than this, or with an exponent, may lie beyond float64.
constexpr std::size_t kSafeNumberLength = 300;

// Good for one Run, which moves the result out. The text and the limits are only referred to, so
// both must outlive the object.
class Outliner {
 public:
  Outliner(std::string_view s, const OutlineLimits& limits) : s_(s), limits_(limits) {}

  std::optional<Outline> Run() {
    open_.reserve(16);
    keys_.reserve(32);
    bool want_key = false;
    for (;;) {
      SkipSpace();
      if (AtEnd()) return std::nullopt;
      // Set after a comma in an object or a '{' with members, so a '}' after a comma reaches Key
      // and fails there for want of a quote.
      if (want_key) {
        if (!Key()) return std::nullopt;
        want_key = false;
        continue;
      }
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (open_.size() + 1 > limits_.depth) return std::nullopt;
        const std::size_t at = pos_++;
        if (c == '{') {
          open_.push_back({true, keys_.size()});
        } else {
          open_.push_back({false, out_.arrays.size()});
          // The entry is made at the opening bracket, which gives text order, and is found again
          // by index because later arrays may move the vector's storage.
          out_.arrays.emplace_back(at, 0);
        }
        SkipSpace();
        if (AtEnd()) return std::nullopt;
        if (s_[pos_] != (c == '{' ? '}' : ']')) {
          want_key = c == '{';
          continue;
        }
        ++pos_;
        Close();
      } else if (!Scalar()) {
        return std::nullopt;
      }
      // A value ended: count it and close the containers whose end follows.
      for (;;) {
        if (open_.empty()) {
          SkipSpace();
          if (!AtEnd()) return std::nullopt;
          return std::move(out_);
        }
        const Open& o = open_.back();
        // A closed container comes round again as a value of its parent. In [1,[2]] the 2 brings
        // the inner count to 1, and the inner ']' then brings the outer count to 2.
        if (!o.object) ++out_.arrays[o.at].second;
        SkipSpace();
        if (AtEnd()) return std::nullopt;
        if (s_[pos_] == ',') {
          ++pos_;
          want_key = o.object;
          break;
        }
        if (s_[pos_] != (o.object ? '}' : ']')) return std::nullopt;
        ++pos_;
        Close();
      }
    }
  }

 private:
  struct Open {
    bool object;
    // An object: where its keys start in keys_; an array: its entry in out_.arrays.
    std::size_t at;
  };

  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  void Close() {
    // Cutting keys_ back leaves the parent's keys at the end again, so a key used in a closed
    // child can still follow in the parent.
    if (open_.back().object) keys_.resize(open_.back().at);
    open_.pop_back();
  }

  // A key and its colon.
  bool Key() {
    if (s_[pos_] != '"') return false;
    ++pos_;
    const std::size_t start = pos_;
    // The plain run must stop right at the closing quote, so a key with an escape or a non-ASCII
    // byte is refused. What remains is its own decoded value, and comparing the raw text is enough
    // to find a repeat.
    pos_ += PlainPrefix(s_.substr(pos_));
    if (AtEnd() || s_[pos_] != '"') return false;
    const std::string_view key = s_.substr(start, pos_ - start);
    ++pos_;
    const std::size_t first = open_.back().at;
    // This limit also bounds the scan below, which compares the key with each earlier one of the
    // same object.
    if (keys_.size() - first >= limits_.members) return false;
    for (std::size_t i = first; i < keys_.size(); ++i)
      if (keys_[i] == key) return false;
    keys_.push_back(key);
    SkipSpace();
    if (AtEnd() || s_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  bool Scalar() {
    switch (s_[pos_]) {
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Word(std::string_view w) {
    // Only the word itself is matched: for "nulll" this succeeds, and the caller then refuses the
    // last letter.
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  bool String() {
    ++pos_;
    for (;;) {
      pos_ += PlainPrefix(s_.substr(pos_));
      if (AtEnd()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      ++pos_;
      if (c != '\\') continue;  // a byte above ASCII: invalid UTF-8 is read as U+FFFD
      if (AtEnd()) return false;
      // strchr also finds the zero that ends its set, so a zero byte after the backslash needs the
      // separate test below.
      const char e = s_[pos_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++pos_)
          if (AtEnd() || !std::isxdigit(static_cast<unsigned char>(s_[pos_]))) return false;
      } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
        return false;
      }
    }
    ++pos_;
    return true;
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool Number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (AtEnd() || s_[pos_] < '0' || s_[pos_] > '9') return false;
    // A leading zero stands alone: "01" ends here after the 0, and the 1 left over fails in Run.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      Digits();
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    bool exponent = false;
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      exponent = true;
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    // Without an exponent, 300 characters stay below 1e300, well inside float64, so the conversion
    // can be skipped. For other numbers only its success matters, and the value is dropped.
    if (!exponent && pos_ - start <= kSafeNumberLength) return true;
    nlohmann::ordered_json value;
    return NumberValue(s_.substr(start, pos_ - start), value);
  }

  std::string_view s_;
  const OutlineLimits& limits_;
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  // The keys of the open objects, outermost first.
  std::vector<std::string_view> keys_;
  Outline out_;
};

}  // namespace

std::optional<Outline> OutlineOf(std::string_view text, const OutlineLimits& limits) {
  return Outliner(text, limits).Run();
}

}  // namespace platform::gojson
