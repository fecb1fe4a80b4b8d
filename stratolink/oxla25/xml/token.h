#pragma once
// The token records of the XML codec and the byte streams it reads from and writes to.

#include <cstddef>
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
