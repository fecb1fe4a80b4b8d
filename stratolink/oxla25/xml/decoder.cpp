#include "stratolink/oxla25/xml/decoder.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/gocompat/utf8.h"
#include "stratolink/oxla25/xml/escape.h"

namespace stratolink::oxla25::xml {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

bool IsBlank(unsigned char b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }

bool IsAsciiAlnum(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

bool IsNameByte(unsigned char b) {
  return IsAsciiAlnum(b) || b == '_' || b == ':' || b == '.' || b == '-' || b >= 0x80;
}

int DigitValue(unsigned char b, int base) {
  if (b >= '0' && b <= '9') return b - '0';
  if (base == 16) {
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  }
  return -1;
}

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

const errors::Error& EndOfInput() {
  static const errors::Error eof = errors::New("EOF");
  return eof;
}

errors::Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string SyntaxError::Message() const {
  return fmt::format("XML syntax error on line {}: {}", Line, Msg);
}

Decoder::Decoder(std::unique_ptr<Reader> input) : in_(std::move(input)) {}
Decoder::Decoder(std::string_view input)
    : in_(std::make_unique<StringReader>(std::string(input))) {}

errors::Error Decoder::syntaxError(std::string msg) const {
  return errors::Error(std::make_shared<SyntaxError>(std::move(msg), line_));
}

errors::Status Decoder::fill() {
  inbuf_.resize(kReadChunk);
  auto r = in_->Read(inbuf_.data(), inbuf_.size());
  if (!r) return errors::Fail(r.error());
  inpos_ = 0;
  inlen_ = *r;
  if (inlen_ == 0) ateof_ = true;
  return {};
}

int Decoder::getcSlow() {
  if (err_) return -2;
  unsigned char b;
  if (pushed_ >= 0) {
    b = static_cast<unsigned char>(pushed_);
    pushed_ = -1;
  } else {
    if (inpos_ == inlen_) {
      if (ateof_) return -1;
      if (auto st = fill(); !st) {
        err_ = st.error();
        return -2;
      }
      if (ateof_) return -1;
    }
    b = static_cast<unsigned char>(inbuf_[inpos_++]);
  }
  if (b == '\n') {
    ++line_;
    linestart_ = offset_ + 1;
  }
  if (saved_) saved_->push_back(static_cast<char>(b));
  ++offset_;
  return b;
}

int Decoder::mustgetc() {
  int b = getc();
  if (b == -1) {
    err_ = syntaxError("unexpected EOF");
    return -2;
  }
  return b;
}

void Decoder::ungetc(int b) {
  if (b == '\n') --line_;
  if (saved_ && !saved_->empty()) saved_->pop_back();
  pushed_ = b;
  --offset_;
}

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

errors::Result<std::optional<std::string>> Decoder::readName() {
  int b = mustgetc();
  if (b < 0) return errors::Fail(*err_);
  if (!IsNameByte(b)) {
    ungetc(b);
    return std::optional<std::string>();
  }
  std::string name(1, static_cast<char>(b));
  // The rest of the name straight from the read buffer when it ends inside it.
  if (pushed_ < 0 && !saved_ && !err_) {
    std::size_t end = inpos_;
    while (end < inlen_ && IsNameByte(static_cast<unsigned char>(inbuf_[end]))) ++end;
    if (end < inlen_) {
      name.append(inbuf_, inpos_, end - inpos_);
      offset_ += static_cast<std::int64_t>(end - inpos_);
      inpos_ = end;
      if (!isNameString(name)) return errors::Fail(syntaxError("invalid XML name: " + name));
      return std::optional<std::string>(std::move(name));
    }
  }
  for (;;) {
    b = mustgetc();
    if (b < 0) return errors::Fail(*err_);
    if (!IsNameByte(b)) {
      ungetc(b);
      break;
    }
    name.push_back(static_cast<char>(b));
  }
  if (!isNameString(name)) return errors::Fail(syntaxError("invalid XML name: " + name));
  return std::optional<std::string>(std::move(name));
}

errors::Result<std::optional<Name>> Decoder::readQName() {
  auto s = readName();
  if (!s) return errors::Fail(s.error());
  if (!*s) return std::optional<Name>();
  const std::string& n = **s;
  auto colons = std::count(n.begin(), n.end(), ':');
  if (colons > 1) return std::optional<Name>();
  auto at = n.find(':');
  if (colons == 0 || at == 0 || at == n.size() - 1) return std::optional<Name>(Name{"", n});
  return std::optional<Name>(Name{n.substr(0, at), n.substr(at + 1)});
}

errors::Status Decoder::checkText(std::string_view s) {
  while (!s.empty()) {
    if (unsigned char c = static_cast<unsigned char>(s[0]); c >= 0x20 && c < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = platform::gocompat::DecodeRune(s);
    if (r == platform::gocompat::kRuneError && n == 1) return errors::Fail(syntaxError("invalid UTF-8"));
    if (!IsInCharacterRange(r))
      return errors::Fail(syntaxError(fmt::format("illegal character code U+{:04X}", static_cast<std::uint32_t>(r))));
    s.remove_prefix(n);
  }
  return {};
}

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
    auto name = readName();
    if (!name) return errors::Fail(name.error());
    if (*name) {
      raw += **name;
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      if (b == ';') {
        raw.push_back(';');
        semicolon = true;
        replacement = PredefinedEntity(**name);
        if (!replacement.empty()) {
          resolved = true;
        } else if (auto it = Entity.find(**name); it != Entity.end()) {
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
  if (resolved) {
    out.append(replacement);
    return {};
  }
  if (Strict)
    return errors::Fail(syntaxError("invalid character entity " + raw + (semicolon ? "" : " (no semicolon)")));
  out.append(raw);
  return {};
}

errors::Status Decoder::text(int quote, bool cdata, std::string& out) {
  out.clear();
  unsigned char b0 = 0, b1 = 0;
  for (;;) {
    // A run of plain bytes straight from the read buffer (line feeds go through getc, which counts
    // lines).
    if (pushed_ < 0 && !saved_ && !err_) {
      std::size_t end = inpos_;
      while (end < inlen_) {
        const auto c = static_cast<unsigned char>(inbuf_[end]);
        if (c == '<' || c == '&' || c == '\r' || c == '\n' || c == ']' || c == '>' || c == quote) break;
        ++end;
      }
      if (const std::size_t n = end - inpos_; n > 0) {
        out.append(inbuf_, inpos_, n);
        b0 = n >= 2 ? static_cast<unsigned char>(inbuf_[end - 2]) : b1;
        b1 = static_cast<unsigned char>(inbuf_[end - 1]);
        offset_ += static_cast<std::int64_t>(n);
        inpos_ = end;
        continue;
      }
    }
    int g = getc();
    if (g == -2) return errors::Fail(*err_);
    if (g == -1) {
      if (cdata) return errors::Fail(syntaxError("unexpected EOF in CDATA section"));
      if (quote >= 0) return errors::Fail(syntaxError("unexpected EOF"));
      break;
    }
    unsigned char b = static_cast<unsigned char>(g);
    if (b0 == ']' && b1 == ']' && b == '>') {
      if (cdata) {
        out.resize(out.size() - 2);
        break;
      }
      return errors::Fail(syntaxError("unescaped ]]> not in CDATA section"));
    }
    if (b == '<' && !cdata) {
      if (quote >= 0) return errors::Fail(syntaxError("unescaped < inside quoted string"));
      ungetc(b);
      break;
    }
    if (quote >= 0 && b == quote) break;
    if (b == '&' && !cdata) {
      if (auto st = reference(out); !st) return st;
      b0 = b1 = 0;
      continue;
    }
    if (b == '\r') {
      out.push_back('\n');
    } else if (!(b1 == '\r' && b == '\n')) {
      out.push_back(static_cast<char>(b));
    }
    b0 = b1;
    b1 = b;
  }
  return checkText(out);
}

errors::Result<xml::Token> Decoder::RawToken() {
  if (unmarshalDepth > 0) return errors::Fail(errors::New("xml: cannot use RawToken from UnmarshalXML method"));
  return rawToken();
}

errors::Result<xml::Token> Decoder::rawToken() {
  if (err_) return errors::Fail(*err_);
  if (needClose_) {
    needClose_ = false;
    return xml::Token(EndElement{toClose_});
  }
  auto r = [&]() -> errors::Result<xml::Token> {
    int b = getc();
    if (b == -2) return errors::Fail(*err_);
    if (b == -1) return errors::Fail(EndOfInput());
    if (b != '<') {
      ungetc(b);
      CharData d;
      if (auto st = text(-1, false, d.Data); !st) return errors::Fail(st.error());
      return xml::Token(std::move(d));
    }
    return scanAfterLess();
  }();
  if (!r) err_ = r.error();
  return r;
}

errors::Result<xml::Token> Decoder::scanAfterLess() {
  int b = mustgetc();
  if (b < 0) return errors::Fail(*err_);
  switch (b) {
    case '/': {
      auto name = readQName();
      if (!name) return errors::Fail(name.error());
      if (!*name) return errors::Fail(syntaxError("expected element name after </"));
      if (auto st = skipSpace(); !st) return errors::Fail(st.error());
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      if (b != '>')
        return errors::Fail(syntaxError("invalid characters between </" + (*name)->Local + " and >"));
      return xml::Token(EndElement{std::move(**name)});
    }
    case '?':
      return procInstToken();
    case '!':
      return bangToken();
    default:
      ungetc(b);
      return startElement();
  }
}

errors::Result<xml::Token> Decoder::procInstToken() {
  auto target = readName();
  if (!target) return errors::Fail(target.error());
  if (!*target) return errors::Fail(syntaxError("expected target name after <?"));
  if (auto st = skipSpace(); !st) return errors::Fail(st.error());
  std::string content;
  unsigned char prev = 0;
  for (;;) {
    int b = mustgetc();
    if (b < 0) return errors::Fail(*err_);
    if (prev == '?' && b == '>') break;
    content.push_back(static_cast<char>(b));
    prev = b;
  }
  content.pop_back();  // the '?'
  if (**target == "xml") {
    auto ver = DeclParam("version", content);
    if (!ver.empty() && ver != "1.0")
      return errors::Fail(errors::New(fmt::format(
          "xml: unsupported version {}; only version 1.0 is supported", platform::gocompat::Quote(ver))));
    auto enc = DeclParam("encoding", content);
    if (!enc.empty() && !platform::gocompat::EqualFold(enc, "utf-8")) {
      if (!CharsetReader)
        return errors::Fail(errors::New(fmt::format(
            "xml: encoding {} declared but Decoder.CharsetReader is nil", platform::gocompat::Quote(enc))));
      std::string rest = inbuf_.substr(inpos_, inlen_ - inpos_);
      if (pushed_ >= 0) {
        rest.insert(rest.begin(), static_cast<char>(pushed_));
        pushed_ = -1;
      }
      auto converted = CharsetReader(enc, std::make_unique<RestReader>(std::move(rest), std::move(in_)));
      inpos_ = inlen_ = 0;
      ateof_ = false;
      if (!converted)
        return errors::Fail(errors::Errorf("xml: opening charset {}: {}", platform::gocompat::Quote(enc), converted.error()));
      if (!*converted)
        return errors::Fail(errors::New("CharsetReader returned a nil Reader for charset " + std::string(enc)));
      in_ = std::move(*converted);
    }
  }
  return xml::Token(ProcInst{std::move(**target), std::move(content)});
}

errors::Result<xml::Token> Decoder::bangToken() {
  int b = mustgetc();
  if (b < 0) return errors::Fail(*err_);
  if (b == '-') {
    if (b = mustgetc(); b < 0) return errors::Fail(*err_);
    if (b != '-') return errors::Fail(syntaxError("invalid sequence <!- not part of <!--"));
    std::string data;
    unsigned char p0 = 0, p1 = 0;
    for (;;) {
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      if (p0 == '-' && p1 == '-') {
        if (b != '>') return errors::Fail(syntaxError("invalid sequence \"--\" not allowed in comments"));
        break;
      }
      data.push_back(static_cast<char>(b));
      p0 = p1;
      p1 = b;
    }
    data.resize(data.size() - 2);
    return xml::Token(Comment{std::move(data)});
  }
  if (b == '[') {
    for (char c : std::string_view("CDATA[")) {
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      if (b != static_cast<unsigned char>(c)) return errors::Fail(syntaxError("invalid <![ sequence"));
    }
    CharData d;
    if (auto st = text(-1, true, d.Data); !st) return errors::Fail(st.error());
    return xml::Token(std::move(d));
  }
  ungetc(b);
  std::string data;
  unsigned char inquote = 0;
  int depth = 0;
  for (;;) {
    if (b = mustgetc(); b < 0) return errors::Fail(*err_);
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
      data.push_back(' ');
    }
  }
  return xml::Token(Directive{std::move(data)});
}

errors::Result<xml::Token> Decoder::startElement() {
  auto name = readQName();
  if (!name) return errors::Fail(name.error());
  if (!*name) return errors::Fail(syntaxError("expected element name after <"));
  StartElement se{std::move(**name), {}};
  for (;;) {
    if (auto st = skipSpace(); !st) return errors::Fail(st.error());
    int b = mustgetc();
    if (b < 0) return errors::Fail(*err_);
    if (b == '/') {
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      if (b != '>') return errors::Fail(syntaxError("expected /> in element"));
      needClose_ = true;
      toClose_ = se.Name;
      break;
    }
    if (b == '>') break;
    ungetc(b);
    auto an = readQName();
    if (!an) return errors::Fail(an.error());
    if (!*an) return errors::Fail(syntaxError("expected attribute name in element"));
    xml::Attr a{std::move(**an), {}};
    if (auto st = skipSpace(); !st) return errors::Fail(st.error());
    if (b = mustgetc(); b < 0) return errors::Fail(*err_);
    if (b != '=') {
      if (Strict) return errors::Fail(syntaxError("attribute name without = in element"));
      ungetc(b);
      a.Value = a.Name.Local;
    } else {
      if (auto st = skipSpace(); !st) return errors::Fail(st.error());
      if (b = mustgetc(); b < 0) return errors::Fail(*err_);
      if (b == '\'' || b == '"') {
        if (auto st = text(b, false, a.Value); !st) return errors::Fail(st.error());
      } else if (Strict) {
        return errors::Fail(syntaxError("unquoted or missing attribute value in element"));
      } else {
        ungetc(b);
        for (;;) {
          if (b = mustgetc(); b < 0) return errors::Fail(*err_);
          if (!(IsAsciiAlnum(b) || b == '_' || b == ':' || b == '-')) {
            ungetc(b);
            break;
          }
          a.Value.push_back(static_cast<char>(b));
        }
      }
    }
    se.Attr.push_back(std::move(a));
  }
  return xml::Token(std::move(se));
}

void Decoder::translate(Name& n, bool isElementName) const {
  if (n.Space == "xmlns") return;
  if (n.Space.empty() && !isElementName) return;
  if (n.Space == "xml") {
    n.Space = kXMLNamespace;
    return;
  }
  if (n.Space.empty() && n.Local == "xmlns") return;
  if (auto it = ns_.find(n.Space); it != ns_.end()) {
    n.Space = it->second;
  } else if (n.Space.empty()) {
    n.Space = DefaultSpace;
  }
}

void Decoder::pushNs(std::string prefix) {
  Entry e{Kind::kNs, Name{"", std::move(prefix)}, {}, false};
  if (auto it = ns_.find(e.name.Local); it != ns_.end()) {
    e.prev = it->second;
    e.wasBound = true;
  }
  stk_.push_back(std::move(e));
}

bool Decoder::autoCloseMatch(std::string_view local) const {
  return std::any_of(AutoClose.begin(), AutoClose.end(),
                     [&](const std::string& n) { return platform::gocompat::EqualFold(n, local); });
}

errors::Status Decoder::popElement(EndElement& t) {
  if (stk_.empty() || stk_.back().kind != Kind::kStart)
    return errors::Fail(syntaxError("unexpected end element </" + t.Name.Local + ">"));
  const Name& open = stk_.back().name;
  if (open.Local != t.Name.Local) {
    if (Strict)
      return errors::Fail(syntaxError("element <" + open.Local + "> closed by </" + t.Name.Local + ">"));
    needClose_ = true;
    toClose_ = t.Name;
    t.Name = open;
  } else if (open.Space != t.Name.Space) {
    std::string space = t.Name.Space.empty() ? "\"\"" : t.Name.Space;
    return errors::Fail(syntaxError("element <" + open.Local + "> in space " + open.Space + " closed by </" +
                                    t.Name.Local + "> in space " + space));
  }
  translate(t.Name, true);
  stk_.pop_back();
  while (!stk_.empty() && stk_.back().kind == Kind::kNs) {
    Entry& e = stk_.back();
    if (e.wasBound)
      ns_[e.name.Local] = std::move(e.prev);
    else
      ns_.erase(e.name.Local);
    stk_.pop_back();
  }
  return {};
}

errors::Result<xml::Token> Decoder::Token() {
  if (!stk_.empty() && stk_.back().kind == Kind::kEOF) return errors::Fail(EndOfInput());
  xml::Token t;
  if (nextToken_) {
    t = std::move(*nextToken_);
    nextToken_.reset();
  } else {
    auto r = rawToken();
    if (!r) {
      if (errors::Is(r.error(), EndOfInput()) && !stk_.empty())
        return errors::Fail(fail(syntaxError("unexpected EOF")));
      return r;
    }
    t = std::move(*r);
  }
  if (!Strict && !stk_.empty() && stk_.back().kind == Kind::kStart) {
    const Name& open = stk_.back().name;
    auto* end = std::get_if<EndElement>(&t);
    if (autoCloseMatch(open.Local) &&
        !(end && platform::gocompat::EqualFold(end->Name.Local, open.Local))) {
      nextToken_ = std::move(t);
      t = EndElement{open};
    }
  }
  if (auto* se = std::get_if<StartElement>(&t)) {
    for (const auto& a : se->Attr) {
      if (a.Name.Space == "xmlns") {
        pushNs(a.Name.Local);
        ns_[a.Name.Local] = a.Value;
      } else if (a.Name.Space.empty() && a.Name.Local == "xmlns") {
        pushNs("");
        ns_[""] = a.Value;
      }
    }
    stk_.push_back(Entry{Kind::kStart, se->Name, {}, false});
    translate(se->Name, true);
    for (auto& a : se->Attr) translate(a.Name, false);
  } else if (auto* ee = std::get_if<EndElement>(&t)) {
    if (auto st = popElement(*ee); !st) return errors::Fail(fail(st.error()));
  }
  return t;
}

void Decoder::pushEOF() {
  std::size_t at = stk_.size();
  while (at > 0 && stk_[at - 1].kind != Kind::kStart) --at;
  if (at == 0) {
    stk_.insert(stk_.begin(), Entry{Kind::kEOF, {}, {}, false});
    return;
  }
  --at;  // the innermost start entry
  while (at > 0 && stk_[at - 1].kind == Kind::kNs) --at;
  stk_.insert(stk_.begin() + static_cast<std::ptrdiff_t>(at), Entry{Kind::kEOF, {}, {}, false});
}

bool Decoder::popEOF() {
  if (stk_.empty() || stk_.back().kind != Kind::kEOF) return false;
  stk_.pop_back();
  return true;
}

}  // namespace stratolink::oxla25::xml
