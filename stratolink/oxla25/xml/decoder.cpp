/*
 * Turns XML text into tokens and checks that it is well formed along the way. The work has two
 * layers: rawNext scans one token from the read buffer with prefixes as written, and next puts the
 * stack of open elements, the namespace bindings and, outside Strict, the closes that the input
 * lacks on top of it. Scanned tokens hold views into the buffer or into strings owned by the token
 * or the decoder, so whoever keeps one past the next read must copy it with ToToken. The scanning
 * methods share the buffer position, the token's start and err_, which ends all further scanning
 * once set.
 */
#include "stratolink/oxla25/xml/decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/gocompat/utf8.h"
#include "stratolink/oxla25/xml/escape.h"

namespace stratolink::oxla25::xml {
namespace {

// A name, a namespace, an entity or a declared version of the input in an error: as it is when
// printable, else quoted, and cut; the input may hold anything and of any size.
using platform::gocompat::kShownTextBytes;
using platform::gocompat::ServerText;

// The free room that fill provides before each read; a token longer than one chunk makes the
// buffer grow instead of failing.
constexpr std::size_t kReadChunk = 64 * 1024;

bool IsBlank(unsigned char b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }

bool IsAsciiAlnum(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

// A first filter for single bytes. Bytes from 0x80 pass because they belong to multi-byte
// characters, and digits, '.' and '-' pass although they cannot begin a name; readName judges both
// once it has the whole name.
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '.' || c == '-' || c >= 0x80;
  return t;
}();

bool IsNameByte(unsigned char b) { return kNameBytes[b]; }

// The -1 for a byte that is no digit of the base is what ends the digit loop in reference: 'a'
// gives 10 in base 16 and -1 in base 10.
int DigitValue(unsigned char b, int base) {
  if (b >= '0' && b <= '9') return b - '0';
  if (base == 16) {
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  }
  return -1;
}

// An empty result means that the name is not predefined; reference then looks in Entity.
std::string_view PredefinedEntity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  return {};
}

// The value of a pseudo-attribute of the xml declaration: the first occurrence of param directly
// followed by '=' and a quote gives the text up to the next occurrence of that quote.
std::string_view DeclParam(std::string_view param, std::string_view s) {
  // An occurrence without '=' and a quote right behind it is passed over by one byte and the
  // search goes on. An opening quote without its partner gives an empty result, which procInst
  // treats like a missing parameter.
  std::size_t from = 0;
  for (;;) {
    auto i = s.find(param, from);
    if (i == std::string_view::npos) return {};
    auto rest = s.substr(i + param.size());
    if (rest.size() >= 2 && rest[0] == '=' && (rest[1] == '\'' || rest[1] == '"')) {
      auto body = rest.substr(2);
      auto j = body.find(rest[1]);
      if (j == std::string_view::npos) return {};
      return body.substr(0, j);
    }
    from = i + 1;
  }
}

// What is left of the old input when a charset hook takes over: the buffered bytes, then the
// underlying reader.
class RestReader : public Reader {
 public:
  RestReader(std::string buffered, std::unique_ptr<Reader> in)
      : buffered_(std::move(buffered)), in_(std::move(in)) {}
  // One call does not mix the two sources: with 10 buffered bytes left and room for 64 it gives
  // 10, and the call after that goes to in_. A short count is therefore not the end of the input.
  errors::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ < buffered_.size()) {
      std::size_t k = std::min(n, buffered_.size() - pos_);
      std::memcpy(buf, buffered_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return in_->Read(buf, n);
  }

 private:
  std::string buffered_;
  std::size_t pos_ = 0;
  std::unique_ptr<Reader> in_;
};

}  // namespace

// One shared error object, so that fill and next can tell the plain end of the input from a failed
// read with errors::Is.
const errors::Error& EndOfInput() {
  static const errors::Error eof = errors::New("EOF");
  return eof;
}

// Once the data is used up the count is 0, which fill takes as the end of the input.
errors::Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string SyntaxError::Message() const {
  return fmt::format("XML syntax error on line {}: {}", Line, Msg);
}

// Hands out an emptied string that lives as long as the token's storage, reusing earlier ones
// before making another. The strings sit behind pointers, so growing own_ does not move those that
// attribute values of the same token already refer to.
std::string& TokenRef::Own() {
  if (nown_ == own_.size()) own_.push_back(std::make_unique<std::string>());
  std::string& s = *own_[nown_++];
  s.clear();
  return s;
}

namespace {

Name OwnedName(const NameRef& n) { return Name{std::string(n.Space), std::string(n.Local)}; }
NameRef RefOf(const Name& n) { return NameRef{n.Space, n.Local}; }

}  // namespace

Attr ToAttr(const AttrRef& a) { return Attr{OwnedName(a.Name), std::string(a.Value)}; }

StartElement ToStart(const TokenRef& t) {
  StartElement se{OwnedName(t.name), {}};
  se.Attr.reserve(t.attr.size());
  for (const auto& a : t.attr) se.Attr.push_back(ToAttr(a));
  return se;
}

// Copies everything out of the views, so the result outlives the buffer contents. The directive
// case leaves the switch so that the function ends in a return whatever the kind.
xml::Token ToToken(const TokenRef& t) {
  switch (t.kind) {
    case TokenKind::kStart:
      return ToStart(t);
    case TokenKind::kEnd:
      return EndElement{OwnedName(t.name)};
    case TokenKind::kCharData:
      return CharData{std::string(t.data)};
    case TokenKind::kComment:
      return Comment{std::string(t.data)};
    case TokenKind::kProcInst:
      return ProcInst{std::string(t.target), std::string(t.data)};
    case TokenKind::kDirective:
      break;
  }
  return Directive{std::string(t.data)};
}

// The counterpart of ToStart without its copying: the views in t point into se, which must stay
// alive and unchanged while t is in use.
void LoadStart(const StartElement& se, TokenRef& t) {
  t.Reset();
  t.kind = TokenKind::kStart;
  t.name = RefOf(se.Name);
  for (const auto& a : se.Attr) t.attr.push_back(AttrRef{RefOf(a.Name), a.Value});
}

// As with LoadStart, t only borrows from the source token; next moves the token into held_ first
// for this reason. The last branch takes what remains to be a Directive, and std::get throws if it
// is something else.
void LoadToken(const xml::Token& from, TokenRef& t) {
  t.Reset();
  if (const auto* se = std::get_if<StartElement>(&from)) {
    LoadStart(*se, t);
  } else if (const auto* ee = std::get_if<EndElement>(&from)) {
    t.kind = TokenKind::kEnd;
    t.name = RefOf(ee->Name);
  } else if (const auto* cd = std::get_if<CharData>(&from)) {
    t.kind = TokenKind::kCharData;
    t.data = cd->Data;
  } else if (const auto* cm = std::get_if<Comment>(&from)) {
    t.kind = TokenKind::kComment;
    t.data = cm->Data;
  } else if (const auto* pi = std::get_if<ProcInst>(&from)) {
    t.kind = TokenKind::kProcInst;
    t.target = pi->Target;
    t.data = pi->Inst;
  } else {
    t.kind = TokenKind::kDirective;
    t.data = std::get<Directive>(from).Data;
  }
}

Decoder::Decoder(std::unique_ptr<Reader> input) : in_(std::move(input)) {}
// Text in memory is copied into the buffer at once, with an empty reader behind it. The first fill
// then reads 0 bytes and marks the end, so both constructors share one reading path.
Decoder::Decoder(std::string_view input)
    : knownSize_(input.size()), in_(std::make_unique<StringReader>(std::string())), inbuf_(input), inlen_(input.size()) {}

namespace {

// The first attribute of a start tag (from 1) whose name, as key gives it, an earlier one has;
// 0 when there is none. A long list of attributes is looked up in a set, not compared pairwise.
template <class Key>
std::size_t RepeatedAttr(std::size_t n, Key key) {
  if (n < 2) return 0;
  // At this size the pairwise scan makes at most 16 * 15 / 2 = 120 comparisons and allocates
  // nothing. Past it the set keeps the work from growing with the square of the count.
  constexpr std::size_t kPairwise = 16;
  if (n <= kPairwise) {
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (key(i) == key(j)) return i;
    return 0;
  }
  struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
      const std::hash<std::string_view> h;
      return h(p.first) * 31 ^ h(p.second);
    }
  };
  std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> seen;
  seen.reserve(n);
  // A refused insert marks the later of two equal names, the same index that the pairwise scan
  // gives. It is at least 1, which leaves 0 free to mean that nothing repeats.
  for (std::size_t i = 0; i < n; ++i)
    if (!seen.insert(key(i)).second) return i;
  return 0;
}

std::string QualifiedName(const NameRef& n) {
  if (n.Space.empty()) return std::string(n.Local);
  return std::string(n.Space) + ":" + std::string(n.Local);
}

}  // namespace

// In Strict mode this runs twice for a tag with two or more attributes: from startElement on the
// names as written, then from next once the tag's own bindings are pushed. With prefixes a and b
// both bound to "u", a:x and b:x differ in the first pass and meet as ("u", "x") in the second.
errors::Status Decoder::checkAttrsOnce(const TokenRef& t, bool resolved) const {
  std::size_t i = 0;
  if (!resolved) {
    i = RepeatedAttr(t.attr.size(), [&](std::size_t k) {
      return std::pair(t.attr[k].Name.Space, t.attr[k].Name.Local);
    });
  } else {
    // Only attributes of two prefixes can name one namespace: those written alike were refused
    // as they were read.
    auto prefixed = [](const AttrRef& a) {
      return !a.Name.Space.empty() && a.Name.Space != "xmlns";
    };
    if (std::count_if(t.attr.begin(), t.attr.end(), prefixed) < 2) return {};
    // Follows the rules that translate applies to attribute names: one without a prefix has no
    // namespace, whatever the default is, and an unbound prefix stands for itself.
    auto space = [&](const NameRef& n) -> std::string_view {
      if (n.Space.empty() || n.Space == "xmlns") return n.Space;
      if (n.Space == "xml") return kXMLNamespace;
      const std::string* url = boundNs(n.Space);
      return url ? std::string_view(*url) : n.Space;
    };
    i = RepeatedAttr(t.attr.size(), [&](std::size_t k) {
      return std::pair(space(t.attr[k].Name), t.attr[k].Name.Local);
    });
  }
  if (i == 0) return {};
  return errors::Fail(syntaxError("attribute " + ServerText(QualifiedName(t.attr[i].Name)) +
                                  " given twice in element <" + ServerText(QualifiedName(t.name)) +
                                  ">"));
}

// The line is the one that reading has reached, which for a token over several lines may lie after
// the line where it began.
errors::Error Decoder::syntaxError(std::string msg) const {
  return errors::Error(std::make_shared<SyntaxError>(std::move(msg), line_));
}

// Makes room and appends one read to the buffer. Extents hold offsets into the whole input, so
// they survive the move as long as bufBase_ changes with it: with bufBase_ 40, tokStart_ 100 and
// inpos_ 90, 60 bytes go and inpos_ becomes 30. A string_view into the buffer does not survive,
// and must be taken again after any step that may read.
errors::Status Decoder::fill() {
  // Keep the bytes of the token being read; drop those before it.
  if (const auto keep = static_cast<std::size_t>(tokStart_ - bufBase_); keep > 0 && keep <= inlen_) {
    std::memmove(inbuf_.data(), inbuf_.data() + keep, inlen_ - keep);
    inlen_ -= keep;
    inpos_ -= keep;
    bufBase_ += static_cast<std::int64_t>(keep);
  }
  if (inbuf_.size() - inlen_ < kReadChunk) inbuf_.resize(inlen_ + kReadChunk);
  const std::size_t room = inbuf_.size() - inlen_;
  auto r = in_->Read(inbuf_.data() + inlen_, room);
  if (!r && errors::Is(r.error(), EndOfInput())) r = std::size_t{0};  // the end, as a count of 0
  if (!r) return errors::Fail(r.error());
  // A count above the room offered would put inlen_ past the end of the buffer, so it is refused
  // before it is added.
  if (*r > room) return errors::Fail(errors::New(fmt::format("xml: read of {} bytes gave {}", room, *r)));
  if (*r == 0) ateof_ = true;
  inlen_ += *r;
  return {};
}

// Gives the next byte, -1 at the end of the input or -2 on a failure, whose error is kept in err_.
// A caller must tell the two apart, since the end is a normal result between tokens.
int Decoder::getcSlow() {
  if (err_) return -2;
  if (inpos_ == inlen_) {
    if (ateof_) return -1;
    if (auto st = fill(); !st) {
      err_ = st.error();
      return -2;
    }
    if (inpos_ == inlen_) return -1;
  }
  auto b = static_cast<unsigned char>(inbuf_[inpos_++]);
  // Lines are counted as bytes are consumed. A loop that moves inpos_ by itself must count line
  // feeds too, as text does; readName need not, since a line feed is not a name byte.
  if (b == '\n') {
    ++line_;
    linestart_ = offset();
  }
  return b;
}

void Decoder::unexpectedEOF() { err_ = syntaxError("unexpected EOF"); }

// The end of the input is no error here: the callers read on with mustgetc, and it is that read
// which fails.
errors::Status Decoder::skipSpace() {
  for (;;) {
    int b = getc();
    if (b == -2) return errors::Fail(*err_);
    if (b == -1) return {};
    if (!IsBlank(static_cast<unsigned char>(b))) {
      ungetc(b);
      return {};
    }
  }
}

// Has three outcomes: an error, false with the byte put back when no name begins here, or true
// with the name's extent. A name that runs into the end of the input is an error, since some byte
// must follow it.
errors::Result<bool> Decoder::readName(Extent& out) {
  int b = mustgetc();
  if (b < 0) return errors::Fail(*err_);
  if (!IsNameByte(b)) {
    ungetc(b);
    return false;
  }
  const std::int64_t from = offset() - 1;
  unsigned bits = static_cast<unsigned>(b);  // every byte of the name or'ed: ASCII below 0x80
  for (;;) {
    // Scans the buffered bytes directly and goes through mustgetc only at their end, where a
    // refill may move them. The start is kept as an input offset and the name lies after
    // tokStart_, so its earlier part is not lost.
    std::size_t end = inpos_;
    while (end < inlen_) {
      const auto c = static_cast<unsigned char>(inbuf_[end]);
      if (!IsNameByte(c)) break;
      bits |= c;
      ++end;
    }
    inpos_ = end;
    if (end < inlen_) break;
    if (b = mustgetc(); b < 0) return errors::Fail(*err_);
    if (!IsNameByte(b)) {
      ungetc(b);
      break;
    }
    bits |= static_cast<unsigned>(b);
  }
  const bool ascii = bits < 0x80;
  out = Extent{from, static_cast<std::size_t>(offset() - from), nullptr};
  const std::string_view name = view(out);
  // Name bytes that are ASCII make a name unless the first one is a digit, '.' or '-'.
  const auto first = static_cast<unsigned char>(name[0]);
  const bool ok = ascii ? !((first >= '0' && first <= '9') || first == '.' || first == '-') : isNameString(name);
  if (!ok) return errors::Fail(syntaxError("invalid XML name: " + ServerText(name)));
  return true;
}

// Splits at a single colon: "a:b" gives the prefix "a" and the local part "b". ":a" and "a:" stay
// whole as local names without a prefix. "a:b:c" gives false, which callers report as if no name
// were there.
errors::Result<bool> Decoder::readQName(Extent& space, Extent& local) {
  Extent whole;
  auto got = readName(whole);
  if (!got || !*got) return got;
  const std::string_view n = view(whole);
  const auto at = n.find(':');
  space = Extent{whole.at, 0, nullptr};
  local = whole;
  if (at == std::string_view::npos) return true;
  if (n.find(':', at + 1) != std::string_view::npos) return false;
  if (at == 0 || at == n.size() - 1) return true;
  space.len = at;
  local = Extent{whole.at + static_cast<std::int64_t>(at) + 1, n.size() - at - 1, nullptr};
  return true;
}

errors::Status Decoder::checkText(std::string_view s) {
  while (!s.empty()) {
    if (unsigned char c = static_cast<unsigned char>(s[0]); c >= 0x20 && c < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = platform::gocompat::DecodeRune(s);
    // A decoding failure shows as kRuneError with a width of 1. The same character properly
    // written in the input takes three bytes and is let through to the range test.
    if (r == platform::gocompat::kRuneError && n == 1) return errors::Fail(syntaxError("invalid UTF-8"));
    if (!IsInCharacterRange(r))
      return errors::Fail(syntaxError(fmt::format("illegal character code U+{:04X}", static_cast<std::uint32_t>(r))));
    s.remove_prefix(n);
  }
  return {};
}

// Reads what follows a '&' that the caller has already consumed, and appends the result to out.
// The spelling is collected in raw, which is quoted in the error in Strict mode and otherwise goes
// to the output unchanged.
errors::Status Decoder::reference(std::string& out) {
  std::string raw = "&";
  bool semicolon = false;
  std::optional<char32_t> code;
  std::string_view replacement;
  bool resolved = false;
  int b = mustgetc();
  if (b < 0) return errors::Fail(*err_);
  if (b == '#') {
    raw.push_back('#');
    int base = 10;
    if (b = mustgetc(); b < 0) return errors::Fail(*err_);
    if (b == 'x') {
      base = 16;
      raw.push_back('x');
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
    }
    std::uint32_t n = 0;
    bool any = false;
    for (int d; (d = DigitValue(b, base)) >= 0;) {
      raw.push_back(static_cast<char>(b));
      any = true;
      // Once past 0x10FFFF the value is frozen, so any number of digits can follow without
      // overflow: the largest value still multiplied is 0x10FFFF, and 16 times that plus 15 fits
      // in 32 bits. A frozen value leaves code unset, and the reference counts as unresolved.
      n = n > 0x10FFFF ? n : n * base + d;
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
    }
    if (b == ';') {
      raw.push_back(';');
      semicolon = true;
      if (any && n <= 0x10FFFF) code = n;
    } else {
      ungetc(b);
    }
  } else {
    ungetc(b);
    Extent p;
    auto got = readName(p);
    if (!got) return errors::Fail(got.error());
    if (*got) {
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      // Taken only after the read above, which may have moved the buffer.
      const std::string_view name = view(p);
      raw += name;
      if (b == ';') {
        raw.push_back(';');
        semicolon = true;
        replacement = PredefinedEntity(name);
        if (!replacement.empty()) {
          resolved = true;
        } else if (auto it = Entity.find(std::string(name)); it != Entity.end()) {
          // An entity may stand for empty text, so success is recorded in resolved and not judged
          // by the replacement.
          replacement = it->second;
          resolved = true;
        }
      } else {
        ungetc(b);
      }
    }
  }
  if (code) {
    if (!IsInCharacterRange(*code))
      return errors::Fail(syntaxError(fmt::format("illegal character code U+{:04X}", static_cast<std::uint32_t>(*code))));
    platform::gocompat::AppendRune(out, *code);
    return {};
  }
  // The replacement goes straight to the output and is not scanned again, so a '&' or '<' that
  // comes from a reference does not start markup.
  if (resolved) {
    out.append(replacement);
    return {};
  }
  if (Strict)
    return errors::Fail(syntaxError("invalid character entity " + ServerText(raw) +
                                    (semicolon ? "" : " (no semicolon)")));
  out.append(raw);
  return {};
}

// Serves three uses: character data up to '<' or the end of the input (quote -1), an attribute
// value up to its quote, and a CDATA section up to its "]]>". The result is a stretch of the input
// itself unless a reference or a carriage return forces a rewrite, which then goes into a string
// of the token.
errors::Status Decoder::text(int quote, bool cdata, TokenRef& t, Extent& out) {
  const std::int64_t from = offset();
  std::string* own = nullptr;  // once the text differs from the input bytes
  // Starts the rewritten copy with the bytes before upto. Callers have already consumed the byte
  // to be replaced, so they pass the offset in front of it.
  auto diverge = [&](std::int64_t upto) {
    own = &t.Own();
    own->assign(view(Extent{from, static_cast<std::size_t>(upto - from), nullptr}));
  };
  std::int64_t end = 0;
  unsigned char b0 = 0, b1 = 0;
  bool check = false;  // a byte outside printable ASCII went by in a run
  for (;;) {
    // A run of plain bytes straight from the read buffer.
    std::size_t e = inpos_;
    while (e < inlen_) {
      const auto c = static_cast<unsigned char>(inbuf_[e]);
      // With quote at -1 the last comparison cannot hold, because c is between 0 and 255.
      if (c == '<' || c == '&' || c == '\r' || c == ']' || c == '>' || c == quote) break;
      check = check || c < 0x20 || c >= 0x80;
      if (c == '\n') {
        if (e == inpos_ && b1 == '\r') break;  // the line feed of a CR LF pair is dropped
        ++line_;
        linestart_ = bufBase_ + static_cast<std::int64_t>(e) + 1;
      }
      ++e;
    }
    if (const std::size_t n = e - inpos_; n > 0) {
      if (own) own->append(inbuf_, inpos_, n);
      // b0 and b1 are the last two bytes seen, carried from one run to the next so that "]]>" and
      // CR LF are found across run borders. A run of a single byte moves the old b1 into b0.
      b0 = n >= 2 ? static_cast<unsigned char>(inbuf_[e - 2]) : b1;
      b1 = static_cast<unsigned char>(inbuf_[e - 1]);
      inpos_ = e;
      continue;
    }
    int g = getc();
    if (g == -2) return errors::Fail(*err_);
    if (g == -1) {
      if (cdata) return errors::Fail(syntaxError("unexpected EOF in CDATA section"));
      if (quote >= 0) return errors::Fail(syntaxError("unexpected EOF"));
      end = offset();
      break;
    }
    unsigned char b = static_cast<unsigned char>(g);
    // The brackets have already gone by when '>' arrives. In a rewritten copy only those two are
    // cut, as the '>' was not added. Otherwise the end lies three bytes back: for "x]]>" starting
    // at offset 10 the position is 14, the end 11 and the length 1.
    if (b0 == ']' && b1 == ']' && b == '>') {
      if (cdata) {
        if (own)
          own->resize(own->size() - 2);
        else
          end = offset() - 3;
        break;
      }
      return errors::Fail(syntaxError("unescaped ]]> not in CDATA section"));
    }
    if (b == '<' && !cdata) {
      if (quote >= 0) return errors::Fail(syntaxError("unescaped < inside quoted string"));
      ungetc(b);
      end = offset();
      break;
    }
    if (quote >= 0 && b == quote) {
      end = offset() - 1;
      break;
    }
    if (b == '&' && !cdata) {
      if (!own) diverge(offset() - 1);
      if (auto st = reference(*own); !st) return st;
      // A resolved reference breaks the sequence, so bytes from before it do not combine with
      // later ones into "]]>" or CR LF.
      b0 = b1 = 0;
      continue;
    }
    // Line ends are unified: a carriage return becomes a line feed, and a line feed right after it
    // is dropped. CR LF thus gives one line feed and CR CR LF gives two.
    if (b == '\r') {
      if (!own) diverge(offset() - 1);
      own->push_back('\n');
    } else if (!(b1 == '\r' && b == '\n')) {
      check = check || b < 0x20 || b >= 0x80;
      if (own) own->push_back(static_cast<char>(b));
    }
    b0 = b1;
    b1 = b;
  }
  out = own ? Extent{0, own->size(), own} : Extent{from, static_cast<std::size_t>(end - from), nullptr};
  // Outside the runs only markup bytes are read as they are; the rest went through references.
  if (!own && !check) return {};
  return checkText(view(out));
}

// Gives names with their prefixes as written and leaves the element stack alone, so start and end
// tags are not matched. It is refused while unmarshalDepth is above 0.
errors::Result<xml::Token> Decoder::RawToken() {
  if (unmarshalDepth > 0) return errors::Fail(errors::New("xml: cannot use RawToken from UnmarshalXML method"));
  if (auto st = rawNext(pub_); !st) return errors::Fail(st.error());
  return ToToken(pub_);
}

// A failure, the end of the input included, is stored in err_ and returned again by later calls. A
// close that is owed goes out before any more input is read.
errors::Status Decoder::rawNext(TokenRef& t) {
  if (err_) return errors::Fail(*err_);
  t.Reset();
  if (needClose_) {
    needClose_ = false;
    t.kind = TokenKind::kEnd;
    if (closeInInput_) {
      // A self-closed element: its name is still in the buffer, as no input has been read since.
      closeInInput_ = false;
      t.name = NameRef{view(closeSpace_), view(closeLocal_)};
    } else {
      t.name = RefOf(toClose_);
    }
    return {};
  }
  // Set before the first byte so that fill keeps the whole token in the buffer. The owed close
  // above returns without moving it, which is what keeps the self-closed name readable.
  tokStart_ = offset();
  auto st = [&]() -> errors::Status {
    int b = getc();
    if (b == -2) return errors::Fail(*err_);
    if (b == -1) return errors::Fail(EndOfInput());
    if (b != '<') {
      ungetc(b);
      Extent p;
      if (auto r = text(-1, false, t, p); !r) return r;
      t.kind = TokenKind::kCharData;
      t.data = view(p);
      return {};
    }
    return scanAfterLess(t);
  }();
  if (!st) {
    err_ = st.error();
    return st;
  }
  // While saved_ is set it collects the input bytes of each scanned token. An owed close adds
  // nothing, as the bytes of its tag were collected with the start.
  if (saved_ && offset() > tokStart_)
    saved_->append(inbuf_.data() + (tokStart_ - bufBase_), static_cast<std::size_t>(offset() - tokStart_));
  return {};
}

errors::Status Decoder::scanAfterLess(TokenRef& t) {
  int b = mustgetc();
  if (b < 0) return errors::Fail(*err_);
  switch (b) {
    case '/': {
      Extent space, local;
      auto got = readQName(space, local);
      if (!got) return errors::Fail(got.error());
      if (!*got) return errors::Fail(syntaxError("expected element name after </"));
      // Blanks may stand between the name and '>', but not between "</" and the name, which is
      // read first.
      if (auto st = skipSpace(); !st) return st;
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      if (b != '>')
        return errors::Fail(
            syntaxError("invalid characters between </" + ServerText(view(local)) + " and >"));
      t.kind = TokenKind::kEnd;
      t.name = NameRef{view(space), view(local)};
      return {};
    }
    case '?':
      return procInst(t);
    case '!':
      return bang(t);
    default:
      ungetc(b);
      return startElement(t);
  }
}

errors::Status Decoder::procInst(TokenRef& t) {
  Extent tp;
  auto got = readName(tp);
  if (!got) return errors::Fail(got.error());
  if (!*got) return errors::Fail(syntaxError("expected target name after <?"));
  // The target and content are copied because a change of charset below empties the buffer that
  // views would point into.
  std::string& target = t.Own();
  target.assign(view(tp));
  if (auto st = skipSpace(); !st) return st;
  std::string& content = t.Own();
  unsigned char prev = 0;
  for (;;) {
    int b = mustgetc();
    if (b < 0) return errors::Fail(*err_);
    if (prev == '?' && b == '>') break;
    content.push_back(static_cast<char>(b));
    prev = b;
  }
  content.pop_back();  // the '?'
  t.kind = TokenKind::kProcInst;
  t.target = target;
  t.data = content;
  if (target == "xml") {
    auto ver = DeclParam("version", content);
    if (!ver.empty() && ver != "1.0")
      return errors::Fail(
          errors::New(fmt::format("xml: unsupported version {}; only version 1.0 is supported",
                                  platform::gocompat::Quote(ver, kShownTextBytes))));
    auto enc = DeclParam("encoding", content);
    if (!enc.empty() && !platform::gocompat::EqualFold(enc, "utf-8")) {
      if (!CharsetReader)
        return errors::Fail(
            errors::New(fmt::format("xml: encoding {} declared but Decoder.CharsetReader is nil",
                                    platform::gocompat::Quote(enc, kShownTextBytes))));
      // Bytes already buffered behind the declaration are still in the old encoding, so they go to
      // the hook ahead of the rest of the old reader.
      std::string rest = inbuf_.substr(inpos_, inlen_ - inpos_);
      auto converted = CharsetReader(enc, std::make_unique<RestReader>(std::move(rest), std::move(in_)));
      // The order matters: offset() has to be read before the positions are cleared, so that
      // offsets carry on from the declaration. tokStart_ moves along because the token's bytes are
      // gone from the buffer, and ateof_ is cleared since the old input may have ended while the
      // new reader has not been read yet.
      bufBase_ = offset();
      tokStart_ = bufBase_;
      inpos_ = inlen_ = 0;
      ateof_ = false;
      if (!converted)
        return errors::Fail(errors::Errorf("xml: opening charset {}: {}",
                                           platform::gocompat::Quote(enc, kShownTextBytes),
                                           converted.error()));
      if (!*converted)
        return errors::Fail(
            errors::New("CharsetReader returned a nil Reader for charset " + ServerText(enc)));
      in_ = std::move(*converted);
    }
  }
  return {};
}

// Tells apart the three forms after "<!": a comment, a CDATA section, which becomes plain
// character data, and a directive, taken as it stands without looking into its meaning.
errors::Status Decoder::bang(TokenRef& t) {
  int b = mustgetc();
  if (b < 0) return errors::Fail(*err_);
  if (b == '-') {
    if (b = mustgetc(); b < 0) return errors::Fail(*err_);
    if (b != '-') return errors::Fail(syntaxError("invalid sequence <!- not part of <!--"));
    std::string& data = t.Own();
    unsigned char p0 = 0, p1 = 0;
    for (;;) {
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      // Two dashes inside a comment must be followed by '>'. Both were added to data before that
      // was known, so they are cut off after the loop.
      if (p0 == '-' && p1 == '-') {
        if (b != '>') return errors::Fail(syntaxError("invalid sequence \"--\" not allowed in comments"));
        break;
      }
      data.push_back(static_cast<char>(b));
      p0 = p1;
      p1 = b;
    }
    data.resize(data.size() - 2);
    t.kind = TokenKind::kComment;
    t.data = data;
    return {};
  }
  if (b == '[') {
    for (char c : std::string_view("CDATA[")) {
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      if (b != static_cast<unsigned char>(c)) return errors::Fail(syntaxError("invalid <![ sequence"));
    }
    Extent p;
    if (auto st = text(-1, true, t, p); !st) return st;
    t.kind = TokenKind::kCharData;
    t.data = view(p);
    return {};
  }
  ungetc(b);
  std::string& data = t.Own();
  unsigned char inquote = 0;
  int depth = 0;
  for (;;) {
    if (b = mustgetc(); b < 0) return errors::Fail(*err_);
    // Only a '>' outside quotes and at depth 0 ends the directive. In a DOCTYPE with an ENTITY
    // declaration inside, the inner '<' raises depth to 1 and the inner '>' takes it back to 0, so
    // the outer '>' is the one that ends it.
    if (inquote == 0 && b == '>' && depth == 0) break;
    data.push_back(static_cast<char>(b));
    if (inquote != 0) {
      if (b == inquote) inquote = 0;
      continue;
    }
    if (b == '\'' || b == '"') {
      inquote = b;
    } else if (b == '>') {
      --depth;
    } else if (b == '<') {
      // Looks for a comment inside the directive. On a mismatch the differing byte is put back for
      // the outer loop, the part that did match is added to data, and the '<' counts as nesting.
      constexpr std::string_view kOpen = "!--";
      std::size_t matched = 0;
      while (matched < kOpen.size()) {
        if (b = mustgetc(); b < 0) return errors::Fail(*err_);
        if (b != static_cast<unsigned char>(kOpen[matched])) {
          ungetc(b);
          break;
        }
        ++matched;
      }
      if (matched < kOpen.size()) {
        data.append(kOpen.substr(0, matched));
        ++depth;
        continue;
      }
      data.pop_back();  // the '<' of the comment
      unsigned char p0 = 0, p1 = 0;
      for (;;) {
        if (b = mustgetc(); b < 0) return errors::Fail(*err_);
        if (p0 == '-' && p1 == '-' && b == '>') break;
        p0 = p1;
        p1 = b;
      }
      // A blank takes the comment's place, so that the text on either side of it does not run
      // together.
      data.push_back(' ');
    }
  }
  t.kind = TokenKind::kDirective;
  t.data = data;
  return {};
}

// Collects names and values as extents while the tag is being read, since each read may move the
// buffer, and turns them into views only when the last byte is in.
errors::Status Decoder::startElement(TokenRef& t) {
  Extent space, local;
  auto got = readQName(space, local);
  if (!got) return errors::Fail(got.error());
  if (!*got) return errors::Fail(syntaxError("expected element name after <"));
  rawAttr_.clear();
  bool selfClosing = false;
  for (;;) {
    if (auto st = skipSpace(); !st) return st;
    int b = mustgetc();
    if (b < 0) return errors::Fail(*err_);
    if (b == '/') {
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      if (b != '>') return errors::Fail(syntaxError("expected /> in element"));
      selfClosing = true;
      break;
    }
    if (b == '>') break;
    ungetc(b);
    RawAttr a;
    auto an = readQName(a.space, a.local);
    if (!an) return errors::Fail(an.error());
    if (!*an) return errors::Fail(syntaxError("expected attribute name in element"));
    if (auto st = skipSpace(); !st) return st;
    if (b = mustgetc(); b < 0) return errors::Fail(*err_);
    if (b != '=') {
      if (Strict) return errors::Fail(syntaxError("attribute name without = in element"));
      ungetc(b);
      // Outside Strict an attribute without '=' gets its own local name as its value: checked
      // reads as checked="checked".
      a.value = a.local;
    } else {
      if (auto st = skipSpace(); !st) return st;
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      if (b == '\'' || b == '"') {
        if (auto st = text(b, false, t, a.value); !st) return st;
      } else if (Strict) {
        return errors::Fail(syntaxError("unquoted or missing attribute value in element"));
      } else {
        ungetc(b);
        const std::int64_t from = offset();
        for (;;) {
          if (b = mustgetc(); b < 0) return errors::Fail(*err_);
          if (!(IsAsciiAlnum(b) || b == '_' || b == ':' || b == '-')) {
            ungetc(b);
            break;
          }
        }
        a.value = Extent{from, static_cast<std::size_t>(offset() - from), nullptr};
      }
    }
    rawAttr_.push_back(a);
    // The attribute lists are kept for reuse, and a token handed out copies them once more.
    if (rawAttr_.size() > attrCharged_) {
      // attrCharged_ holds the longest attribute list so far, so each slot is charged once: a tag
      // with 3 attributes charges 3, and a later one with 5 charges 2 more.
      ++attrCharged_;
      if (auto st = chargeBytes(sizeof(RawAttr) + sizeof(AttrRef) + sizeof(Attr)); !st) return st;
    }
  }
  // The token is complete: its bytes stay in the buffer until the next token is read.
  t.kind = TokenKind::kStart;
  t.name = NameRef{view(space), view(local)};
  for (const auto& a : rawAttr_) t.attr.push_back(AttrRef{NameRef{view(a.space), view(a.local)}, view(a.value)});
  // An attribute written twice leaves its value to whichever a reader takes: not well formed.
  if (t.attr.size() >= 2 && Strict)
    if (auto st = checkAttrsOnce(t, false); !st) return st;
  if (selfClosing) {
    // The start goes out now and the matching end with the next rawNext call, so readers see the
    // same two tokens as for an element written with both tags.
    needClose_ = closeInInput_ = true;
    closeSpace_ = space;
    closeLocal_ = local;
  }
  return {};
}

// nullptr means that the prefix is unbound, which differs from being bound to empty text: xmlns=""
// gives a pointer to an empty string, and translate then does not use DefaultSpace.
const std::string* Decoder::boundNs(std::string_view prefix) const {
  const Binding* b = nullptr;
  if (prefix.empty()) {
    b = defaultNs_;
  } else if (auto it = ns_.find(prefix); it != ns_.end()) {
    b = &it->second;
  }
  return b && b->n > 0 ? b->urls[b->n - 1].get() : nullptr;
}

// Replaces a prefix by its namespace. Names without a prefix take the default namespace only when
// they name elements. A prefix without a binding is left in place.
void Decoder::translate(NameRef& n, bool isElementName) const {
  if (n.Space.empty()) {
    if (!isElementName || n.Local == "xmlns") return;
  } else if (n.Space == "xmlns") {
    return;
  } else if (n.Space == "xml") {
    n.Space = kXMLNamespace;
    return;
  }
  if (const std::string* url = boundNs(n.Space)) {
    n.Space = *url;
  } else if (n.Space.empty()) {
    n.Space = DefaultSpace;
  }
}

// Each prefix has its own stack of namespaces, of which the first n are live. Popping only lowers
// n, so the strings stay for reuse and for names that still point at them. The entry on stk_ tells
// popElement which binding to lower when the element closes.
errors::Status Decoder::pushNs(std::string_view prefix, std::string_view url) {
  auto it = ns_.find(prefix);
  if (it == ns_.end()) {
    // A prefix met once is kept for good.
    if (auto st = chargeBytes(sizeof(*it) + sizeof(std::string) + prefix.size()); !st) return st;
    it = ns_.emplace(std::string(prefix), Binding{}).first;
    if (prefix.empty()) defaultNs_ = &it->second;
  }
  Binding& b = it->second;
  if (b.n == b.urls.size()) b.urls.push_back(std::make_unique<std::string>());
  b.urls[b.n++]->assign(url);
  stk_.push_back(Entry{Kind::kNs, {}, &b});
  return {};
}

bool Decoder::autoCloseMatch(std::string_view local) const {
  return std::any_of(AutoClose.begin(), AutoClose.end(),
                     [&](const std::string& n) { return platform::gocompat::EqualFold(n, local); });
}

// Matches an end tag against the innermost open element by the names as written, prefix included,
// and then drops that element with its bindings.
errors::Status Decoder::popElement(TokenRef& t) {
  if (stk_.empty() || stk_.back().kind != Kind::kStart)
    return errors::Fail(syntaxError("unexpected end element </" + ServerText(t.name.Local) + ">"));
  const Name& open = openNames_[stk_.back().name];
  if (open.Local != t.name.Local) {
    if (Strict)
      return errors::Fail(syntaxError("element <" + ServerText(open.Local) + "> closed by </" +
                                      ServerText(t.name.Local) + ">"));
    // Outside Strict a mismatched end closes the innermost element and is owed again. For a, b
    // opened and then a closed, this call gives the end of b, and the next one takes the owed end
    // of a, which now matches.
    needClose_ = true;
    closeInInput_ = false;
    toClose_ = OwnedName(t.name);
    // Copied because the slot in openNames_ is overwritten when another element opens at this
    // level. toClose_ is filled first, while t still has the name from the input.
    closedOpen_ = open;
    t.name = RefOf(closedOpen_);
  } else if (open.Space != t.name.Space) {
    std::string space = t.name.Space.empty() ? "\"\"" : ServerText(t.name.Space);
    return errors::Fail(syntaxError("element <" + ServerText(open.Local) + "> in space " +
                                    ServerText(open.Space) + " closed by </" +
                                    ServerText(t.name.Local) + "> in space " + space));
  }
  // This has to come before the bindings are lowered, since the element's own declarations apply
  // to its end tag too.
  translate(t.name, true);
  // The binding strings stay in place after a pop, so the translated name remains valid.
  stk_.pop_back();
  --nopen_;
  while (!stk_.empty() && stk_.back().kind == Kind::kNs) {
    --stk_.back().ns->n;
    stk_.pop_back();
  }
  return {};
}

errors::Result<xml::Token> Decoder::Token() {
  if (auto st = next(pub_); !st) return errors::Fail(st.error());
  return ToToken(pub_);
}

// Takes the next token, held back or freshly scanned, and applies the stack to it. A kEOF entry on
// top means that the element being read on its own is complete, so the end is reported without
// touching the input.
errors::Status Decoder::next(TokenRef& t) {
  if (!stk_.empty() && stk_.back().kind == Kind::kEOF) return errors::Fail(EndOfInput());
  if (pending_) {
    held_ = std::move(*pending_);
    pending_.reset();
    LoadToken(held_, t);
  } else if (auto st = rawNext(t); !st) {
    // The end of the input is a plain end only when the stack is empty; with entries left,
    // something was not closed.
    if (errors::Is(st.error(), EndOfInput()) && !stk_.empty())
      return errors::Fail(fail(syntaxError("unexpected EOF")));
    return st;
  }
  if (!Strict && !stk_.empty() && stk_.back().kind == Kind::kStart) {
    const Name& open = openNames_[stk_.back().name];
    if (autoCloseMatch(open.Local) &&
        !(t.kind == TokenKind::kEnd && platform::gocompat::EqualFold(t.name.Local, open.Local))) {
      // An element listed in AutoClose ends before any token other than its own end tag. That
      // token waits in pending_ and is handled by the next call, when the element is off the
      // stack.
      pending_ = ToToken(t);
      autoClosed_ = open;
      t.Reset();
      t.kind = TokenKind::kEnd;
      t.name = RefOf(autoClosed_);
    }
  }
  if (t.kind == TokenKind::kStart) {
    for (const auto& a : t.attr) {
      errors::Status st;
      // All declarations are bound before any name is translated, because they apply to the tag
      // that carries them, whatever the order of its attributes. Their entries come to lie below
      // the start entry, where popElement expects them.
      if (a.Name.Space == "xmlns")
        st = pushNs(a.Name.Local, a.Value);
      else if (a.Name.Space.empty() && a.Name.Local == "xmlns")
        st = pushNs("", a.Value);
      if (!st) return errors::Fail(fail(st.error()));
    }
    // Two prefixes bound to one namespace make two attributes of one name.
    if (t.attr.size() >= 2 && Strict)
      if (auto st = checkAttrsOnce(t, true); !st) return errors::Fail(fail(st.error()));
    if (nopen_ == openNames_.size()) openNames_.emplace_back();
    // The members of a list open one name after another at the same level: a name that is
    // there already is not copied again.
    Name& open = openNames_[nopen_];
    if (open.Space != t.name.Space) open.Space.assign(t.name.Space);
    if (open.Local != t.name.Local) open.Local.assign(t.name.Local);
    // The name was stored before translation, so end tags are compared with the prefix as written.
    stk_.push_back(Entry{Kind::kStart, nopen_++, nullptr});
    // Each level deeper than any before keeps its entry and name for good.
    if (stk_.size() > stkCharged_) {
      const std::size_t levels = stk_.size() - stkCharged_;
      // stkCharged_ is the greatest depth so far, bindings included; levels that are opened again
      // after a pop cost nothing more.
      stkCharged_ = stk_.size();
      if (auto st = chargeBytes(levels * (sizeof(Entry) + sizeof(Name))); !st)
        return errors::Fail(fail(st.error()));
    }
    translate(t.name, true);
    for (auto& a : t.attr) translate(a.Name, false);
  } else if (t.kind == TokenKind::kEnd) {
    if (auto st = popElement(t); !st) return errors::Fail(fail(st.error()));
  }
  return {};
}

// Puts an end marker beneath the innermost open element, so that next reports the end of input
// once that element is closed. The element's bindings lie under its start entry and must stay
// above the marker: [ns, start] becomes [EOF, ns, start]. Without an open element the marker goes
// to the bottom.
void Decoder::pushEOF() {
  std::size_t at = stk_.size();
  while (at > 0 && stk_[at - 1].kind != Kind::kStart) --at;
  if (at == 0) {
    stk_.insert(stk_.begin(), Entry{Kind::kEOF, 0, nullptr});
    return;
  }
  --at;  // the innermost start entry
  while (at > 0 && stk_[at - 1].kind == Kind::kNs) --at;
  stk_.insert(stk_.begin() + static_cast<std::ptrdiff_t>(at), Entry{Kind::kEOF, 0, nullptr});
}

// Gives false and changes nothing while the marker is not on top, that is, as long as entries
// above it are still open.
bool Decoder::popEOF() {
  if (stk_.empty() || stk_.back().kind != Kind::kEOF) return false;
  stk_.pop_back();
  return true;
}

}  // namespace stratolink::oxla25::xml
