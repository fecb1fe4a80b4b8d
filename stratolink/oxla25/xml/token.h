#pragma once
// The token records of the XML codec and the byte streams it reads from and writes to.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/rtype/type.h"

namespace stratolink::oxla25::xml {

namespace errors = platform::errors;

/// A name: after namespace translation `Space` holds the namespace name, before it the prefix.
struct Name {
  std::string Space;
  std::string Local;
  bool operator==(const Name&) const = default;
  static platform::rtype::Type rtype_();
};

/// One attribute, references resolved.
struct Attr {
  xml::Name Name;
  std::string Value;
  bool operator==(const Attr&) const = default;
  static platform::rtype::Type rtype_();
};

struct EndElement {
  xml::Name Name;
  bool operator==(const EndElement&) const = default;
};

/// A start tag; attributes in document order, namespace declarations included.
struct StartElement {
  xml::Name Name;
  std::vector<xml::Attr> Attr;
  /// The end tag of the same element.
  EndElement End() const { return EndElement{Name}; }
  bool operator==(const StartElement&) const = default;
};

/// Text with references resolved, or the content of a CDATA section.
struct CharData {
  std::string Data;
  bool operator==(const CharData&) const = default;
};

/// The text between "<!--" and "-->".
struct Comment {
  std::string Data;
  bool operator==(const Comment&) const = default;
};

/// A processing instruction: its target and the content after the blanks that follow it.
struct ProcInst {
  std::string Target;
  std::string Inst;
  bool operator==(const ProcInst&) const = default;
};

/// The text between "<!" and the matching ">".
struct Directive {
  std::string Data;
  bool operator==(const Directive&) const = default;
};

/// Token records own their bytes, so every token stays valid after the next read.
using Token = std::variant<StartElement, EndElement, CharData, Comment, ProcInst, Directive>;

/// A name as the reader hands it to the record decoder: views, valid until the next token is read.
struct NameRef {
  std::string_view Space;
  std::string_view Local;
};

struct AttrRef {
  NameRef Name;
  std::string_view Value;
};

enum class TokenKind : std::uint8_t { kStart, kEnd, kCharData, kComment, kProcInst, kDirective };

/// A token without copies: names and texts are views into the read buffer, the namespace
/// bindings, or text stored in this record (where references or line ends changed it). Valid
/// until the next token is read; the storage is reused from token to token.
struct TokenRef {
  TokenKind kind = TokenKind::kCharData;
  NameRef name;                // start and end tags
  std::vector<AttrRef> attr;   // start tags
  std::string_view data;       // text, comment, directive; an instruction's content
  std::string_view target;     // an instruction's target

  /// A cleared string owned by this record that stays in place until the record is reset.
  std::string& Own();
  void Reset() {
    attr.clear();
    nown_ = 0;
  }

 private:
  std::vector<std::unique_ptr<std::string>> own_;
  std::size_t nown_ = 0;
};

/// Owned copies of a token, and views of one.
xml::Token ToToken(const TokenRef& t);
StartElement ToStart(const TokenRef& t);
/// Views of from (which must outlive them); a start tag goes through LoadStart, not a copy.
void LoadToken(const xml::Token& from, TokenRef& t);
void LoadStart(const StartElement& from, TokenRef& t);
/// Anything else would be converted to a temporary token first.
template <class T>
void LoadToken(const T& from, TokenRef& t) = delete;
Attr ToAttr(const AttrRef& a);

/// The end-of-input condition of a read (a sentinel: match it with errors::Is).
const errors::Error& EndOfInput();

/// A source of bytes. Read gives the number of bytes stored into buf, 0 at the end of input.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual errors::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

/// A Reader over bytes held in memory (copied).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  errors::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

/// A sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Status Write(std::string_view bytes) = 0;
};

/// A Writer appending to a string it does not own.
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  errors::Status Write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

}  // namespace stratolink::oxla25::xml
