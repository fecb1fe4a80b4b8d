#include "platform/gojson/parse.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/utf8.h"
#include "platform/gojson/object_builder.h"
#include "platform/gojson/raw.h"
#include "platform/gojson/scanner.h"
#include "platform/gojson/unquote.h"

namespace platform::gojson {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxDepth = 10000;
constexpr std::size_t kFirstRoom = 4;

// Go's rendering of an offending byte in syntax errors: 'x', '\n', '\''.
std::string QuoteChar(unsigned char c) { return gocompat::QuoteRune(c); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// As NumberValue, told whether the literal has neither fraction nor exponent.
bool NumberOf(std::string_view lit, bool integral, Json& out) {
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  if (integral) {
    std::int64_t i = 0;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
      out = i;
      return true;
    }
    std::uint64_t u = 0;
    if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
      out = u;
      return true;
    }
  }
  const double f = std::strtod(std::string(lit).c_str(), nullptr);
  if (std::isinf(f)) return false;
  out = f;
  return true;
}

class Parser {
 public:
  Parser(std::string_view s, const ParseOptions& opts) : s_(s), opts_(opts), room_left_(s.size() * 4) {}

  errors::Result<Json> Run() {
    Json v;
    if (!Value(v)) return errors::Fail(*err_);
    SkipSpace();
    if (pos_ < s_.size()) {
      Invalid("after top-level value");
      return errors::Fail(*err_);
    }
    return v;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  unsigned char Cur() const { return static_cast<unsigned char>(s_[pos_]); }

  void SkipSpace() {
    while (!AtEnd() && (Cur() == ' ' || Cur() == '\t' || Cur() == '\n' || Cur() == '\r')) ++pos_;
  }

  bool Error(std::string msg, std::size_t offset) {
    err_ = errors::Error(std::make_shared<SyntaxError>(std::move(msg), static_cast<int64_t>(offset)));
    return false;
  }
  // The byte at the current position is not allowed here.
  bool Invalid(std::string_view context) {
    return Error("invalid character " + QuoteChar(Cur()) + " " + std::string(context), pos_ + 1);
  }
  bool UnexpectedEnd() { return Error("unexpected end of JSON input", s_.size()); }
  // Inside a number or literal, the end of input reads as a blank that does not fit.
  bool InvalidOrBlank(std::string_view context) {
    if (AtEnd()) return Error("invalid character ' ' " + std::string(context), s_.size());
    return Invalid(context);
  }

  // One value, read without recursion: open objects and lists wait on a stack of frames, so
  // the depth the syntax allows costs heap, not call stack.
  bool Value(Json& out) {
    struct Frame {
      Json value;
      std::optional<ObjectBuilder> members;  // set for an object
      std::string key;
    };
    // A vector, not a deque: a deque frees and takes back a block each time the nesting goes
    // back and forth across one of its block boundaries. The frames stay put while in use
    // (each is looked up again after any change of the stack), and an object's builder refers
    // to the members' storage, which a move of its frame leaves in place.
    static_assert(std::is_nothrow_move_constructible_v<Frame>, "frames must move, never copy");
    std::vector<Frame> open;
    open.reserve(16);
    Json v;
    bool want_key = false;
    for (;;) {
      // Read a key (after "{" or ",") or a value; a complete value ends in `v`.
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      if (want_key) {
        if (Cur() != '"') return Invalid("looking for beginning of object key string");
        std::string_view key;
        if (!String(key)) return false;
        open.back().key = std::string(key);
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        if (Cur() != ':') return Invalid("after object key");
        ++pos_;
        want_key = false;
        continue;
      }
      const unsigned char c = Cur();
      if (c == '{' || c == '[') {
        if (open.size() + 1 > static_cast<std::size_t>(kMaxDepth)) return Invalid("exceeded max depth");
        ++pos_;
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        Frame& f = open.emplace_back();
        // Room for a few members up front: most objects and lists are small, and growing
        // them one by one costs an allocation and a move of every member each time. The room
        // handed out is bounded by the text's size, so that a text of many one-member
        // containers cannot multiply its memory by the unused room.
        if (c == '{') {
          f.members.emplace(f.value);
          if (Cur() != '}') {
            GiveRoom(f.value.get_ref<Json::object_t&>());
            want_key = true;
            continue;
          }
        } else {
          f.value = Json::array();
          if (Cur() != ']') {
            GiveRoom(f.value.get_ref<Json::array_t&>());
            continue;
          }
        }
        ++pos_;
        v = std::move(f.value);
        open.pop_back();
      } else if (!Scalar(v)) {
        return false;
      }
      // Store the complete value in the innermost open container; close containers as long as
      // their closing bracket follows.
      for (;;) {
        if (open.empty()) {
          out = std::move(v);
          return true;
        }
        Frame& f = open.back();
        if (f.members) {
          if (opts_.reject_duplicate_keys && f.members->Contains(f.key)) {
            err_ = errors::New("json: duplicate key " + gocompat::Quote(f.key));
            return false;
          }
          f.members->Set(std::move(f.key), std::move(v));
          f.key.clear();
        } else {
          f.value.push_back(std::move(v));
        }
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        if (Cur() == ',') {
          ++pos_;
          want_key = f.members.has_value();
          break;
        }
        if (Cur() != (f.members ? '}' : ']'))
          return Invalid(f.members ? "after object key:value pair" : "after array element");
        ++pos_;
        v = std::move(f.value);
        open.pop_back();
      }
    }
  }

  template <typename Members>
  void GiveRoom(Members& m) {
    const std::size_t bytes = kFirstRoom * sizeof(typename Members::value_type);
    if (room_left_ < bytes) return;
    room_left_ -= bytes;
    m.reserve(kFirstRoom);
  }

  bool Scalar(Json& out) {
    switch (Cur()) {
      case '"': {
        std::string_view str;
        if (!String(str)) return false;
        out = std::string(str);
        return true;
      }
      case 't': return Literal("true", out, true);
      case 'f': return Literal("false", out, false);
      case 'n': return Literal("null", out, nullptr);
      default:
        if (Cur() == '-' || (Cur() >= '0' && Cur() <= '9')) return Number(out);
        return Invalid("looking for beginning of value");
    }
  }

  template <typename T>
  bool Literal(std::string_view word, Json& out, T value) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (AtEnd() || Cur() != static_cast<unsigned char>(word[i]))
        return InvalidOrBlank("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
    }
    out = value;
    return true;
  }

  bool Number(Json& out) {
    const std::size_t start = pos_;
    auto digit = [&] { return !AtEnd() && Cur() >= '0' && Cur() <= '9'; };
    bool integral = true;
    if (Cur() == '-') {
      ++pos_;
      if (!digit()) return InvalidOrBlank("in numeric literal");
    }
    if (Cur() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!AtEnd() && Cur() == '.') {
      integral = false;
      ++pos_;
      if (!digit()) return InvalidOrBlank("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (Cur() == 'e' || Cur() == 'E')) {
      integral = false;
      ++pos_;
      if (!AtEnd() && (Cur() == '+' || Cur() == '-')) ++pos_;
      if (!digit()) return InvalidOrBlank("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    const std::string_view lit = s_.substr(start, pos_ - start);
    if (NumberOf(lit, integral, out)) return true;
    if (opts_.keep_out_of_range_numbers) {
      out = RawValue(std::string(lit));
      return true;
    }
    err_ = errors::New("json: cannot unmarshal number " + std::string(lit) + " into Go value of type float64");
    return false;
  }

  // Reads a string; out views the input or scratch_, until the next call.
  bool String(std::string_view& out) {
    ++pos_;
    const std::size_t start = pos_;
    // Text of plain ASCII bytes only is its own value; anything else goes through Unquote.
    bool plain = true;
    for (;;) {
      pos_ += PlainPrefix(s_.substr(pos_));
      if (AtEnd()) return UnexpectedEnd();
      const unsigned char c = Cur();
      if (c == '"') break;
      if (c < 0x20) return Invalid("in string literal");
      plain = false;
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return InvalidOrBlank("in string escape code");
        switch (s_[pos_]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            break;
          case 'u': {
            ++pos_;
            for (int i = 0; i < 4; ++i, ++pos_) {
              if (AtEnd() || HexValue(s_[pos_]) < 0) {
                return InvalidOrBlank("in \\u hexadecimal character escape");
              }
            }
            continue;
          }
          default:
            return Invalid("in string escape code");
        }
      }
      ++pos_;
    }
    const std::string_view content = s_.substr(start, pos_ - start);
    ++pos_;
    if (plain) {
      out = content;
      return true;
    }
    auto text = Unquote(content, scratch_);
    if (!text) return Invalid("in string literal");  // not reached: the loop above checked it
    out = *text;
    return true;
  }

  std::string_view s_;
  const ParseOptions& opts_;
  std::size_t pos_ = 0;
  std::size_t room_left_;  // bytes of room GiveRoom may still hand out
  std::optional<errors::Error> err_;
  std::string scratch_;
};

}  // namespace

std::string_view RawKindName(const Json& v) {
  if (!IsRaw(v)) return "null";
  const std::string_view text = RawText(v);
  const auto first = text.find_first_not_of(" \t\n\r");
  return first == std::string_view::npos ? "null" : KindOfText(text[first]);
}

bool NumberValue(std::string_view lit, Json& out) {
  return NumberOf(lit, lit.find_first_of(".eE") == std::string_view::npos, out);
}

errors::Result<nlohmann::ordered_json> Parse(std::string_view text, const ParseOptions& opts) {
  auto parsed = Parser(text, opts).Run();
  // Syntax is checked over the whole text before any value is judged, so a syntax error wins
  // over a number out of range or a repeated key found earlier.
  if (!parsed) {
    if (auto syntax = CheckValid(text)) return errors::Fail(*syntax);
  }
  return parsed;
}

}  // namespace platform::gojson
