#pragma once
// The token reader: scanning, namespace translation, strict and lenient rules, syntax errors.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/rtype/type.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/xml/token.h"

namespace stratolink::oxla25::xml {

struct TypeInfo;
struct UnmarshalLevel;

/// The namespace name bound to the prefix "xml".
inline constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

/// A syntax error of the input, with the line at which it was found.
class SyntaxError : public errors::ErrorImpl {
 public:
  SyntaxError(std::string msg, int line) : Msg(std::move(msg)), Line(line) {}
  std::string Message() const override;
  std::string Msg;
  int Line;
};

/// An element of another name than the record requires; the text is the message.
class UnmarshalError : public errors::ErrorImpl {
 public:
  explicit UnmarshalError(std::string msg) : Msg(std::move(msg)) {}
  std::string Message() const override { return Msg; }
  std::string Msg;
};

/// Elements nested this deep below the decoded element are refused ("exceeded max depth").
inline constexpr int kMaxUnmarshalDepth = 10000;

class Decoder {
 public:
  using CharsetReaderFunc = std::function<errors::Result<std::unique_ptr<Reader>>(
      std::string_view charset, std::unique_ptr<Reader> input)>;
  using TypeFuncType = std::function<std::optional<platform::rtype::Type>(std::string_view)>;

  explicit Decoder(std::unique_ptr<Reader> input);
  /// A decoder over a copy of the bytes.
  explicit Decoder(std::string_view input);

  /// Strict XML; off selects the lenient rules.
  bool Strict = true;
  /// Lenient mode: elements closed automatically (see HTMLAutoCloseList).
  std::vector<std::string> AutoClose;
  /// Extra named entities: name without '&' and ';' to replacement text.
  std::unordered_map<std::string, std::string> Entity;
  /// Called for an xml declaration whose encoding is not UTF-8.
  CharsetReaderFunc CharsetReader;
  /// Namespace of unprefixed element names when no default namespace is declared.
  std::string DefaultSpace;
  /// Resolves a schema type name to a record type.
  TypeFuncType TypeFunc;

  /// The next token with namespaces translated and end tags checked; EndOfInput() at the end.
  errors::Result<xml::Token> Token();
  /// The next token as scanned: no translation, no end-tag check, no auto-close.
  errors::Result<xml::Token> RawToken();

  /// Reads the next element into the value that target (of pointer type t) refers to. Tokens
  /// before the element's start tag are dropped.
  errors::Status Decode(platform::rtype::Type t, void* target) { return DecodeElement(t, target, nullptr); }
  template <class T>
  errors::Status Decode(T* v) {
    platform::rtype::PtrData p{v};
    return Decode(platform::rtype::PointerTo(platform::rtype::TypeOf<T>()), &p);
  }
  /// Decode, or with start (the start tag this decoder's Token gave last) the element it opens.
  errors::Status DecodeElement(platform::rtype::Type t, void* target, const StartElement* start);
  template <class T>
  errors::Status DecodeElement(T* v, const StartElement& start) {
    platform::rtype::PtrData p{v};
    return DecodeElement(platform::rtype::PointerTo(platform::rtype::TypeOf<T>()), &p, &start);
  }
  /// Reads up to and including the end tag of the element whose start tag was read last.
  errors::Status Skip();

  /// Input bytes consumed.
  std::int64_t InputOffset() const { return offset_; }
  /// Line and column (both from 1) of the reading position.
  std::pair<int, int> InputPos() const {
    return {line_, static_cast<int>(offset_ - linestart_ + 1)};
  }

  // For the record decoder: end-of-input marker around an element, the save buffer for inner
  // XML, and the depth of running UnmarshalXML calls.
  void pushEOF();
  bool popEOF();
  void startSaving(std::string* sink) { saved_ = sink; }
  void stopSaving() { saved_ = nullptr; }
  int unmarshalDepth = 0;

 private:
  errors::Status unmarshal(platform::rtype::Type t, void* v, const StartElement& start, int depth);
  errors::Status unmarshalElementContent(platform::rtype::Type t, void* v, const StartElement& start, int depth);
  errors::Result<bool> unmarshalPath(const TypeInfo& tinfo, platform::rtype::Type t, void* v,
                                     std::size_t nparents, const std::vector<std::string>* parents,
                                     const StartElement& start, int depth);
  errors::Status unmarshalInterface(platform::rtype::Type t, void* v, const StartElement& start);
  errors::Status unmarshalTextInterface(platform::rtype::Type t, void* v, const StartElement& start);
  errors::Status unmarshalAttr(platform::rtype::Type t, void* v, const Attr& attr);
  platform::rtype::Type typeForElement(platform::rtype::Type declared, const StartElement& start);
  errors::Status readToken(xml::Token& out);
  [[gnu::noinline]] errors::Status prepareRecord(UnmarshalLevel& st, platform::rtype::Type t, void* v,
                                                 const StartElement& start);
  struct ElementStates;
  /// Per nesting level of the record decoder, reused between elements: what a level needs is kept
  /// here rather than on the stack, so deep documents cost little stack per level.
  std::shared_ptr<ElementStates> states_;
  std::size_t level_ = 0;
  int freshStackAt_ = 0;  // the depth at which the walk last moved to a fresh stack
  std::string saveBuf_;

  enum class Kind : std::uint8_t { kStart, kNs, kEOF };
  struct Entry {
    Kind kind;
    Name name;         // kStart: the name as written; kNs: Local is the prefix
    std::string prev;  // kNs: the binding before
    bool wasBound = false;
  };

  errors::Result<xml::Token> rawToken();
  errors::Result<xml::Token> scanAfterLess();
  errors::Result<xml::Token> startElement();
  errors::Result<xml::Token> procInstToken();
  errors::Result<xml::Token> bangToken();

  /// Reads text up to '<' (quote < 0), to the closing quote, or to "]]>" (cdata).
  errors::Status text(int quote, bool cdata, std::string& out);
  errors::Status reference(std::string& out);
  errors::Status checkText(std::string_view s);
  /// A name, or nothing when the next byte cannot start one (it is left unread).
  errors::Result<std::optional<std::string>> readName();
  errors::Result<std::optional<Name>> readQName();
  errors::Status skipSpace();

  void translate(Name& n, bool isElementName) const;
  errors::Status popElement(EndElement& t);
  void pushNs(std::string prefix);
  bool autoCloseMatch(std::string_view local) const;

  /// One byte; -1 at the end of input, -2 once err_ holds an error (errors are sticky).
  int getc() {
    if (pushed_ < 0 && inpos_ < inlen_ && !saved_ && !err_) {
      auto b = static_cast<unsigned char>(inbuf_[inpos_++]);
      if (b == '\n') {
        ++line_;
        linestart_ = offset_ + 1;
      }
      ++offset_;
      return b;
    }
    return getcSlow();
  }
  int getcSlow();
  /// One byte; the end of input sets the syntax error "unexpected EOF" and gives -2.
  int mustgetc();
  void ungetc(int b);
  errors::Status fill();
  errors::Error syntaxError(std::string msg) const;
  errors::Error fail(errors::Error e) {
    err_ = e;
    return e;
  }

  std::unique_ptr<Reader> in_;
  std::string inbuf_;
  std::size_t inpos_ = 0;
  std::size_t inlen_ = 0;
  bool ateof_ = false;
  int pushed_ = -1;
  std::string* saved_ = nullptr;

  std::optional<xml::Token> nextToken_;
  bool needClose_ = false;
  Name toClose_;
  std::unordered_map<std::string, std::string> ns_;
  std::vector<Entry> stk_;
  std::optional<errors::Error> err_;
  int line_ = 1;
  std::int64_t linestart_ = 0;
  std::int64_t offset_ = 0;
};

}  // namespace stratolink::oxla25::xml
