/*
 * Turns JSON values held in memory, or JSON text, into block-style YAML. The entry points hand a
 * span of documents to a short-lived Emitter, whose Node recurses through objects and arrays and
 * ends at scalars. Each scalar is first analysed for the styles its characters permit, then
 * SelectStyle picks one and the matching writer appends it to a single output buffer. The writers
 * cooperate through shared state: the current column, a stack of indents, and flags saying whether
 * the last output was whitespace or only indentation. Node sets the context flags before anything
 * reads them, and a failure travels up as false with the error kept in err_.
 */
#include "platform/goyaml/goyaml.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "platform/gocompat/base64.h"
#include "platform/gocompat/utf8.h"
#include "platform/gojson/floatfmt.h"
#include "platform/gojson/parse.h"
#include "platform/goyaml/keyorder.h"
#include "platform/goyaml/resolve.h"

namespace platform::goyaml {
namespace {

using Json = nlohmann::ordered_json;

// Not a hard limit: a scalar is folded at the first suitable space once the column has passed this
// value, so a long word can run well beyond it.
constexpr int kBestWidth = 80;
// Longest key written in the simple "key: value" form.
constexpr std::size_t kMaxSimpleKeyLength = 128;

enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// Byte tests at position i of a text; positions past the end read as NUL.
unsigned char At(std::string_view v, std::size_t i) {
  // Reading NUL past the end lets the callers look one or two bytes ahead without bounds checks of
  // their own.
  return i < v.size() ? static_cast<unsigned char>(v[i]) : 0;
}
// Byte length of a UTF-8 character, taken from its first byte. A byte that cannot start a
// character counts as 1, so loops that step by this width keep advancing.
std::size_t Width(unsigned char b) {
  if ((b & 0x80) == 0) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}
bool IsSpace(std::string_view v, std::size_t i) { return At(v, i) == ' '; }
bool IsBlank(std::string_view v, std::size_t i) { return At(v, i) == ' ' || At(v, i) == '\t'; }
bool IsBreak(std::string_view v, std::size_t i) {
  const unsigned char b = At(v, i);
  // CR, LF, U+0085 (C2 85), U+2028 (E2 80 A8) and U+2029 (E2 80 A9).
  return b == '\r' || b == '\n' || (b == 0xC2 && At(v, i + 1) == 0x85) ||
         (b == 0xE2 && At(v, i + 1) == 0x80 && (At(v, i + 2) == 0xA8 || At(v, i + 2) == 0xA9));
}
// The end of the text counts as blank here, because At gives NUL there.
bool IsBlankZ(std::string_view v, std::size_t i) {
  return IsBlank(v, i) || IsBreak(v, i) || At(v, i) == 0;
}
bool IsBOM(std::string_view v, std::size_t i) {
  return At(v, i) == 0xEF && At(v, i + 1) == 0xBB && At(v, i + 2) == 0xBF;
}
// Characters YAML allows unescaped: line feed, printable ASCII, and Unicode from U+00A0 to
// U+FFFD without the surrogates and the byte-order mark (code points beyond U+FFFF excluded).
bool IsPrintable(std::string_view v, std::size_t i) {
  // Tab, CR and U+0085 fail this test, as do four-byte characters, whose lead byte is F0 or
  // higher. Text holding one of them ends up double-quoted with escapes.
  const unsigned char b = At(v, i), b1 = At(v, i + 1), b2 = At(v, i + 2);
  return b == 0x0A || (b >= 0x20 && b <= 0x7E) || (b == 0xC2 && b1 >= 0xA0) ||
         (b > 0xC2 && b < 0xED) || (b == 0xED && b1 < 0xA0) || b == 0xEE ||
         (b == 0xEF && !(b1 == 0xBB && b2 == 0xBF) && !(b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)));
}

// A scalar ready to be written: its text, optional tag and the styles its characters allow.
struct Scalar {
  std::string value;
  std::string tag_handle;  // "!!" for a tagged scalar
  std::string tag_suffix;
  // Only a wish: SelectStyle moves to a stricter style when the flags below rule this one out.
  Style requested = Style::kPlain;
  bool multiline = false;
  bool block_plain_allowed = false;
  bool single_quoted_allowed = false;
  bool block_allowed = false;
};

// Decides which styles can write the scalar's text (only block context is ever written).
void Analyze(Scalar& sc) {
  const std::string_view value = sc.value;
  // An empty text has no line for a literal block to hold, so only the plain and quoted styles
  // remain.
  if (value.empty()) {
    sc.multiline = false;
    sc.block_plain_allowed = true;
    sc.single_quoted_allowed = true;
    sc.block_allowed = false;
    return;
  }
  // These two prefixes are YAML document markers, so plain text starting with them could be taken
  // for a document boundary.
  bool block_indicators = value.starts_with("---") || value.starts_with("...");
  bool line_breaks = false, special_characters = false;
  bool leading_space = false, leading_break = false, trailing_space = false,
       trailing_break = false, break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  // Starts true because the beginning of the text behaves like the position after a blank.
  bool preceded_by_whitespace = true;
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t w = Width(At(value, i));
    // The end of the text counts as whitespace, so "a:" is treated like "a: b", while "a:b" can
    // stay plain.
    const bool followed_by_whitespace = i + w >= value.size() || IsBlank(value, i + w);
    const char c = value[i];
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
        case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          block_indicators = true;
          break;
        case '?': case ':': case '-':
          // These three are indicators only before whitespace: "-5" and "-x" stay plain, "- x" and
          // a lone "-" do not. Negative numbers depend on this.
          if (followed_by_whitespace) block_indicators = true;
          break;
        default:
          break;
      }
    } else if ((c == ':' && followed_by_whitespace) || (c == '#' && preceded_by_whitespace)) {
      block_indicators = true;
    }
    // U+2028 and U+2029 end a line for a YAML 1.1 reader, where Go's writer breaks the line, but
    // not for a YAML 1.2 one (Decode's among them): escaped (\L, \P) they read the same in both.
    if (!IsPrintable(value, i) || (IsBreak(value, i) && At(value, i) == 0xE2)) special_characters = true;
    if (IsSpace(value, i)) {
      if (i == 0) leading_space = true;
      if (i + w == value.size()) trailing_space = true;
      // A space right after a line break, as in "a\n b". Folding in plain and single-quoted text
      // would strip it, but a literal block keeps it.
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreak(value, i)) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (i + w == value.size()) trailing_break = true;
      // A space right before a line break, as in "a \nb". This rules out everything except double
      // quotes.
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    // Updated after the checks above, so that the next character sees the state of this one.
    preceded_by_whitespace = IsBlankZ(value, i);
    i += w;
  }
  sc.multiline = line_breaks;
  sc.block_plain_allowed = sc.single_quoted_allowed = sc.block_allowed = true;
  if (leading_space || leading_break || trailing_space || trailing_break || line_breaks ||
      block_indicators)
    sc.block_plain_allowed = false;
  // "a " loses the literal and plain styles but may still be single-quoted, where the closing
  // quote keeps the space visible.
  if (trailing_space) sc.block_allowed = false;
  if (break_space) sc.block_plain_allowed = sc.single_quoted_allowed = false;
  if (space_break || special_characters)
    sc.block_plain_allowed = sc.single_quoted_allowed = sc.block_allowed = false;
}

// Standard base64 in lines of 70 characters, each ending in a line feed when there are several.
std::string Base64Lines(std::string_view s) {
  const std::string enc = gocompat::Base64Encode(s);
  constexpr std::size_t kLineLen = 70;
  // Encodings shorter than 70 characters give 1 and stay on one line. 72 characters give 2,
  // written as lines of 70 and 2. The line feeds then make StringScalar ask for a literal block.
  const std::size_t lines = enc.size() / kLineLen + 1;
  std::string out;
  for (std::size_t k = 0; k < enc.size(); k += kLineLen) {
    out.append(enc, k, kLineLen);
    if (lines > 1) out += '\n';
  }
  return out;
}

// Chooses text, tag and requested style for a string or a mapping key. Text that is not valid
// UTF-8 is replaced by base64 under a !!binary tag, so the writers further down can rely on valid
// UTF-8.
Scalar StringScalar(std::string_view s) {
  Scalar sc;
  bool can_use_plain = true;
  if (!gocompat::ValidUTF8(s)) {
    sc.tag_handle = "!!";
    sc.tag_suffix = "binary";
    sc.value = Base64Lines(s);
  } else {
    sc.value = std::string(s);
    // Text that would resolve to something other than a string must not be plain. The binary
    // branch skips this test because its tag already fixes the type.
    can_use_plain = !ReadsAsOtherType(s);
  }
  // A line feed outranks the other choices: a literal block is read as a string whatever it
  // contains, so it needs no quotes.
  if (sc.value.find('\n') != std::string::npos) sc.requested = Style::kLiteral;
  else if (can_use_plain) sc.requested = Style::kPlain;
  else sc.requested = Style::kDoubleQuoted;
  Analyze(sc);
  return sc;
}

// For text whose plain reading is the intended one, such as null, booleans and numbers. It skips
// the ReadsAsOtherType test, which could otherwise put quotes around them.
Scalar PlainScalar(std::string text) {
  Scalar sc;
  sc.value = std::move(text);
  Analyze(sc);
  return sc;
}

std::string FloatText(double f) {
  std::string s = gojson::FormatFloatShortest(f, 'g');
  // YAML spells these three values with a leading dot, unlike the formatter.
  if (s == "+Inf") return ".inf";
  if (s == "-Inf") return "-.inf";
  if (s == "NaN") return ".nan";
  return s;
}

// Good for one run: Documents moves the buffer out at the end, and a failure returns without
// unwinding the indent stack.
class Emitter {
 public:
  explicit Emitter(const Options& opts) : opts_(opts) {}

  // Indentation per level, kept where a block scalar's one-digit indentation hint can say it.
  int Step() const { return std::clamp(opts_.indent, 2, 9); }

  errors::Result<std::string> Documents(std::span<const Json> docs) {
    bool first = true;
    for (const Json& v : docs) {
      if (!first) {
        // Every document after the first starts with an explicit marker.
        WriteIndent();
        // The marker clears both whitespace flags, so a scalar follows on the same line ("--- 2")
        // while a collection begins on the next one.
        WriteIndicator("---", true, false, false);
      }
      first = false;
      // On failure the partly written text is dropped and only the error is returned.
      if (!Node(v, /*root=*/true, /*sequence=*/false, /*mapping=*/false, /*simple_key=*/false))
        return errors::Fail(*err_);
      // Ends the document's last line. It adds nothing when a literal block has already finished
      // with a line break.
      WriteIndent();
    }
    // A plain scalar at the end leaves the last document open: mark its end.
    if (open_ended_) {
      // A root scalar "hello" therefore becomes "hello", then "..." on its own line.
      WriteIndicator("...", true, false, false);
      WriteIndent();
    }
    return std::move(out_);
  }

 private:
  // --- output primitives ---
  void Put(char c) {
    out_ += c;
    ++column_;
  }
  void PutBreak() {
    out_ += '\n';
    column_ = 0;
  }
  // Copies one character of v.
  void Write(std::string_view v, std::size_t& i) {
    // The column advances by one per character, not per byte. The minimum keeps a sequence cut off
    // at the end of the text within bounds.
    const std::size_t w = std::min(Width(At(v, i)), v.size() - i);
    out_.append(v.substr(i, w));
    ++column_;
    i += w;
  }
  void WriteBreak(std::string_view v, std::size_t& i) {
    if (v[i] == '\n') {
      PutBreak();
      ++i;
    } else {
      Write(v, i);
      column_ = 0;
    }
  }
  void WriteIndent() {
    const int indent = std::max(indent_, 0);
    // Breaks the line unless it holds nothing but indentation and indicators and there is still
    // room before the target column. After "-" at column 0 with indent 2, no break is written,
    // just padding, which is how "- a: 1" shares a line.
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) PutBreak();
    while (column_ < indent) Put(' ');
    whitespace_ = true;
    indention_ = true;
  }
  void WriteIndicator(std::string_view indicator, bool need_whitespace, bool is_whitespace,
                      bool is_indention) {
    if (need_whitespace && !whitespace_) Put(' ');
    for (std::size_t i = 0; i < indicator.size();) Write(indicator, i);
    whitespace_ = is_whitespace;
    // Stays true only if the line was pure indentation before and the indicator counts as such, as
    // "-", "?" and ":" after a complex key do. A ":" after a simple key clears it, so a nested
    // collection moves to a new line.
    indention_ = indention_ && is_indention;
    open_ended_ = false;
  }
  // Pushes the current indent and sets the next; each call is paired with a PopIndent on success.
  // The flow argument is true for scalars, whose continuation lines go one step deeper than their
  // parent.
  void IncreaseIndent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    // A collection that starts on a "- " line lines up after the indicator.
    const bool item = item_start_ && !flow;
    // Cleared on first use, so that only the outermost collection of an item lines up with the
    // dash.
    item_start_ = false;
    // A negative indent means nothing is open yet: a root collection starts at column 0, a root
    // scalar's continuation lines at Step().
    if (indent_ < 0) indent_ = flow ? Step() : 0;
    else if (!indentless) indent_ += item ? 2 : Step();
  }
  void PopIndent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  // --- nodes ---
  void SetContext(bool root, bool sequence, bool mapping, bool simple_key) {
    root_context_ = root;
    sequence_context_ = sequence;
    mapping_context_ = mapping;
    simple_key_context_ = simple_key;
  }

  // Writes one value of whatever kind, recursing through the collection writers. A path that
  // returns false has to set err_ first, because Documents dereferences it.
  bool Node(const Json& v, bool root, bool sequence, bool mapping, bool simple_key) {
    SetContext(root, sequence, mapping, simple_key);
    switch (v.type()) {
      case Json::value_t::object:
        if (v.empty()) return EmptyFlow("{", "}");
        return BlockMapping(v);
      case Json::value_t::array:
        if (v.empty()) return EmptyFlow("[", "]");
        return BlockSequence(v);
      case Json::value_t::string: {
        Scalar sc = StringScalar(v.get_ref<const std::string&>());
        return EmitScalar(sc);
      }
      case Json::value_t::null: {
        Scalar sc = PlainScalar("null");
        return EmitScalar(sc);
      }
      case Json::value_t::boolean: {
        Scalar sc = PlainScalar(v.get<bool>() ? "true" : "false");
        return EmitScalar(sc);
      }
      case Json::value_t::number_integer: {
        Scalar sc = PlainScalar(std::to_string(v.get<std::int64_t>()));
        return EmitScalar(sc);
      }
      case Json::value_t::number_unsigned: {
        Scalar sc = PlainScalar(std::to_string(v.get<std::uint64_t>()));
        return EmitScalar(sc);
      }
      case Json::value_t::number_float: {
        Scalar sc = PlainScalar(FloatText(v.get<double>()));
        return EmitScalar(sc);
      }
      case Json::value_t::binary:
        err_ = errors::New("yaml: cannot marshal binary value");
        return false;
      case Json::value_t::discarded:
        err_ = errors::New("yaml: cannot marshal discarded value");
        return false;
    }
    return false;
  }

  bool EmptyFlow(std::string_view open, std::string_view close) {
    // An empty collection has no block form, so it is written as {} or []. No indent is pushed.
    WriteIndicator(open, true, true, false);
    WriteIndicator(close, false, false, false);
    return true;
  }

  bool BlockSequence(const Json& v) {
    // Two-space output keeps a sequence under a mapping key at the key's column; wider
    // indentation nests it one level like any other value.
    IncreaseIndent(false, mapping_context_ && !indention_ && Step() == 2);
    for (const auto& item : v) {
      WriteIndent();
      WriteIndicator("-", true, false, true);
      item_start_ = true;
      const bool ok = Node(item, false, true, false, false);
      // Needed for items such as {} or [], which do not reach IncreaseIndent and would leave the
      // flag set for a later collection.
      item_start_ = false;
      if (!ok) return false;
    }
    PopIndent();
    return true;
  }

  bool BlockMapping(const Json& v) {
    // Pointers into v are sorted instead of the members, so the input stays untouched and no
    // values are copied. Without sort_keys, the order of iteration is kept.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (opts_.sort_keys)
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return KeyLess(*a.first, *b.first); });
    IncreaseIndent(false, false);
    for (const auto& [key, value] : members) {
      Scalar k = StringScalar(*key);
      WriteIndent();
      // Counted in bytes and including the tag: 43 three-byte characters make 129 and so need the
      // "? " form.
      const std::size_t length = k.tag_handle.size() + k.tag_suffix.size() + k.value.size();
      if (!k.multiline && length <= kMaxSimpleKeyLength) {
        // EmitScalar reads these flags to forbid folding and literal blocks, so they must be set
        // before the call.
        SetContext(false, false, true, true);
        if (!EmitScalar(k)) return false;
        WriteIndicator(":", false, false, false);
      } else {
        // The complex form puts the key after "? " and the value after ": " on a line of its own,
        // which leaves room for keys that are long or span several lines.
        WriteIndicator("?", true, false, true);
        SetContext(false, false, true, false);
        if (!EmitScalar(k)) return false;
        WriteIndent();
        WriteIndicator(":", true, false, true);
      }
      if (!Node(*value, false, false, true, false)) return false;
    }
    PopIndent();
    return true;
  }

  // --- scalars ---
  Style SelectStyle(const Scalar& sc) const {
    Style style = sc.requested;
    if (simple_key_context_ && sc.multiline) style = Style::kDoubleQuoted;
    if (style == Style::kPlain) {
      if (!sc.block_plain_allowed) style = Style::kSingleQuoted;
      // An empty plain key would leave nothing visible before the colon.
      if (sc.value.empty() && simple_key_context_) style = Style::kSingleQuoted;
    }
    if (style == Style::kSingleQuoted && !sc.single_quoted_allowed) style = Style::kDoubleQuoted;
    if (style == Style::kLiteral && (!sc.block_allowed || simple_key_context_))
      style = Style::kDoubleQuoted;
    return style;
  }

  bool EmitScalar(const Scalar& sc) {
    const Style style = SelectStyle(sc);
    if (!sc.tag_handle.empty()) {
      if (!whitespace_) Put(' ');
      for (std::size_t i = 0; i < sc.tag_handle.size();) Write(sc.tag_handle, i);
      for (std::size_t i = 0; i < sc.tag_suffix.size();) Write(sc.tag_suffix, i);
      // Makes the value's writer put a space between the tag and the value.
      whitespace_ = false;
      indention_ = false;
    }
    IncreaseIndent(true, false);
    // A simple key has to stay on one line with its colon.
    const bool allow_breaks = !simple_key_context_;
    switch (style) {
      case Style::kPlain: WritePlain(sc.value, allow_breaks); break;
      case Style::kSingleQuoted: WriteSingleQuoted(sc.value, allow_breaks); break;
      case Style::kDoubleQuoted: WriteDoubleQuoted(sc.value, allow_breaks); break;
      case Style::kLiteral: WriteLiteral(sc.value); break;
    }
    PopIndent();
    return true;
  }

  void WritePlain(std::string_view value, bool allow_breaks) {
    if (!whitespace_) Put(' ');
    bool spaces = false, breaks = false;
    for (std::size_t i = 0; i < value.size();) {
      if (IsSpace(value, i)) {
        // Only a lone space may turn into a line break, because a reader folds one break back into
        // exactly one space and drops the blanks around it. In a run of spaces, the others would
        // be lost.
        if (allow_breaks && !spaces && column_ > kBestWidth && !IsSpace(value, i + 1)) {
          WriteIndent();
          i += Width(At(value, i));
        } else {
          Write(value, i);
        }
        spaces = true;
      } else if (IsBreak(value, i)) {
        if (!breaks && value[i] == '\n') PutBreak();
        WriteBreak(value, i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        Write(value, i);
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    whitespace_ = false;
    indention_ = false;
    // Read by Documents after the last document; the next indicator written clears it.
    if (root_context_) open_ended_ = true;
  }

  void WriteSingleQuoted(std::string_view value, bool allow_breaks) {
    WriteIndicator("'", true, false, false);
    bool spaces = false, breaks = false;
    for (std::size_t i = 0; i < value.size();) {
      if (IsSpace(value, i)) {
        // The first and last spaces are kept as well, since a break next to a quote would not be
        // read back reliably as that space.
        if (allow_breaks && !spaces && column_ > kBestWidth && i > 0 && i < value.size() - 1 &&
            !IsSpace(value, i + 1)) {
          WriteIndent();
          i += Width(At(value, i));
        } else {
          Write(value, i);
        }
        spaces = true;
      } else if (IsBreak(value, i)) {
        if (!breaks && value[i] == '\n') PutBreak();
        WriteBreak(value, i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        // A quote is escaped by doubling it: the text 'a is written as '''a'.
        if (value[i] == '\'') Put('\'');
        Write(value, i);
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    WriteIndicator("'", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void WriteDoubleQuoted(std::string_view value, bool allow_breaks) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    WriteIndicator("\"", true, false, false);
    bool spaces = false;
    for (std::size_t i = 0; i < value.size();) {
      if (!IsPrintable(value, i) || IsBOM(value, i) || IsBreak(value, i) || value[i] == '"' ||
          value[i] == '\\') {
        // Decodes the whole character, since the escape names a code point and not its bytes.
        auto [r, w] = gocompat::DecodeRune(value.substr(i));
        i += w;
        Put('\\');
        switch (r) {
          case 0x00: Put('0'); break;
          case 0x07: Put('a'); break;
          case 0x08: Put('b'); break;
          case 0x09: Put('t'); break;
          case 0x0A: Put('n'); break;
          case 0x0B: Put('v'); break;
          case 0x0C: Put('f'); break;
          case 0x0D: Put('r'); break;
          case 0x1B: Put('e'); break;
          case 0x22: Put('"'); break;
          case 0x5C: Put('\\'); break;
          case 0x85: Put('N'); break;
          case 0xA0: Put('_'); break;
          case 0x2028: Put('L'); break;
          case 0x2029: Put('P'); break;
          default: {
            int digits = 8;
            if (r <= 0xFF) {
              Put('x');
              digits = 2;
            } else if (r <= 0xFFFF) {
              Put('u');
              digits = 4;
            } else {
              Put('U');
            }
            // Emits hex digits from the highest down; with 4 digits the shifts are 12, 8, 4 and 0.
            for (int k = (digits - 1) * 4; k >= 0; k -= 4) Put(kHex[(r >> k) & 0x0F]);
          }
        }
        spaces = false;
      } else if (IsSpace(value, i)) {
        if (allow_breaks && !spaces && column_ > kBestWidth && i != 0 && i != value.size() - 1) {
          WriteIndent();
          // The break stands for the first space of a run. The backslash protects the next one,
          // which a reader would otherwise strip as indentation.
          if (IsSpace(value, i + 1)) Put('\\');
          i += Width(At(value, i));
        } else {
          Write(value, i);
        }
        spaces = true;
      } else {
        Write(value, i);
        spaces = false;
      }
    }
    WriteIndicator("\"", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void WriteBlockScalarHints(std::string_view value) {
    // A reader takes the block's indentation from its first non-empty line, which misleads when
    // the text itself starts with a space or a break. The digit equals the step EmitScalar has
    // just added for this scalar.
    if (IsSpace(value, 0) || IsBreak(value, 0)) {
      const char hint[] = {static_cast<char>('0' + Step())};
      WriteIndicator(std::string_view(hint, 1), false, false, false);
    }
    open_ended_ = false;
    std::string_view chomp;
    if (value.empty()) {
      chomp = "-";
    } else {
      // Finds the first byte of the last character by stepping back over UTF-8 continuation bytes.
      // The ending picks the mark: "a\nb" gives "-" (no final break), "a\n" gives none (one
      // break), and "a\n\n" or a lone "\n" gives "+" (keep them all).
      std::size_t i = value.size() - 1;
      while ((At(value, i) & 0xC0) == 0x80) --i;
      if (!IsBreak(value, i)) {
        chomp = "-";
      } else if (i == 0) {
        chomp = "+";
        open_ended_ = true;
      } else {
        --i;
        while ((At(value, i) & 0xC0) == 0x80) --i;
        if (IsBreak(value, i)) {
          chomp = "+";
          open_ended_ = true;
        }
      }
    }
    if (!chomp.empty()) WriteIndicator(chomp, false, false, false);
  }

  void WriteLiteral(std::string_view value) {
    WriteIndicator("|", true, false, false);
    WriteBlockScalarHints(value);
    PutBreak();
    // Both flags describe the fresh line, so the first WriteIndent only pads and does not add an
    // empty line that would become part of the text.
    indention_ = true;
    whitespace_ = true;
    bool breaks = true;
    for (std::size_t i = 0; i < value.size();) {
      if (IsBreak(value, i)) {
        WriteBreak(value, i);
        indention_ = true;
        breaks = true;
      } else {
        // Indentation is written only before a character, so empty lines inside the block carry no
        // trailing spaces.
        if (breaks) WriteIndent();
        Write(value, i);
        indention_ = false;
        breaks = false;
      }
    }
  }

  // Held by reference, so the options must outlive the emitter.
  const Options& opts_;
  std::string out_;
  std::optional<errors::Error> err_;
  int column_ = 0;
  // -1 until the first collection or scalar is entered; WriteIndent treats it as 0.
  int indent_ = -1;
  std::vector<int> indents_;
  // True at the start of output or after whitespace, so the next token needs no separating space.
  bool whitespace_ = true;
  // True while the current line holds only indentation and block indicators.
  bool indention_ = true;
  bool item_start_ = false;  // the next collection is the value of a sequence item
  bool open_ended_ = false;
  bool root_context_ = false;
  bool sequence_context_ = false;
  bool mapping_context_ = false;
  bool simple_key_context_ = false;
};

}  // namespace

errors::Result<std::string> Marshal(const nlohmann::ordered_json& v, const Options& opts) {
  // The span covers the caller's value in place. With a single document, no "---" is written.
  return Emitter(opts).Documents(std::span<const Json>(&v, 1));
}

errors::Result<std::string> MarshalDocuments(std::span<const nlohmann::ordered_json> docs,
                                             const Options& opts) {
  // An empty span gives an empty string.
  return Emitter(opts).Documents(docs);
}

errors::Result<std::string> JSONToYAML(std::string_view json, const Options& opts) {
  auto v = gojson::Parse(json);
  // A parse error is passed on unchanged, before any YAML is produced.
  if (!v) return errors::Fail(v.error());
  return Marshal(*v, opts);
}

}  // namespace platform::goyaml
