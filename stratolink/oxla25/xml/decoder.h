#pragma once
// The token reader: scanning, namespace translation, strict and lenient rules, syntax errors.

#include <array>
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
#include "platform/rtype/texthash.h"
#include "platform/rtype/type.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/xml/token.h"

namespace stratolink::oxla25::xml {

struct TypeInfo;
struct FieldInfo;
struct Methods;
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
  ~Decoder();
  Decoder(Decoder&&) noexcept;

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
  /// The most bytes the records and list storage made while decoding, the stack of open
  /// elements, the namespace prefixes met and the attributes of the largest start tag may take in
  /// all (texts are not counted: they are no longer than the input). A short element may stand
  /// for a large record, and "<a>" or ` a=""` takes far more than its few bytes once read, so a
  /// small document could otherwise fill memory; past the bound decoding fails with "xml: decoded
  /// values exceed N bytes". 0: the bound that platform::rtype::Budget::ForText gives for the
  /// input's size (for a reader: for what has been read so far).
  std::size_t MaxValueBytes = 0;
  /// What decoding has charged against that bound so far.
  std::size_t ValueBytes() const { return budget_.used; }
  /// What counting the members that follow a long list has read of the input so far: twice its
  /// size at most, however deep lists nest in lists.
  std::size_t CountedBytes() const {
    return countAllowance_ ? 2 * *knownSize_ - *countAllowance_ : 0;
  }

  /// The next token with namespaces translated and end tags checked; EndOfInput() at the end.
  errors::Result<xml::Token> Token();
  /// The next token as scanned: no translation, no end-tag check, no auto-close.
  errors::Result<xml::Token> RawToken();

  /// Reads the next element into the value that target (of pointer type t) refers to. Tokens
  /// before the element's start tag are dropped.
  errors::Status Decode(platform::rtype::Type t, void* target) {
    return DecodeElement(t, target, nullptr);
  }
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
  std::int64_t InputOffset() const { return offset(); }
  /// Line and column (both from 1) of the reading position.
  std::pair<int, int> InputPos() const {
    return {line_, static_cast<int>(offset() - linestart_ + 1)};
  }

  // For the record decoder: end-of-input marker around an element, the save buffer for inner
  // XML, and the depth of running UnmarshalXML calls.
  void pushEOF();
  bool popEOF();
  void startSaving(std::string* sink) { saved_ = sink; }
  void stopSaving() { saved_ = nullptr; }
  int unmarshalDepth = 0;

 private:
  struct TypePlan {
    platform::rtype::Kind kind = platform::rtype::Kind::kInvalid;
    platform::rtype::Type elem;
    platform::rtype::Kind elemKind = platform::rtype::Kind::kInvalid;
    bool opaque = false, isName = false, isAttr = false;
    const Methods* xml = nullptr;   // with UnmarshalXML
    const Methods* text = nullptr;  // with UnmarshalText
    const Methods* attr = nullptr;  // with UnmarshalXMLAttr
    /// Records: the field table once built (kept alive by the plan), its attribute fields, and
    /// the fields that take text, comments, unclaimed elements or inner XML, in field order.
    std::shared_ptr<const TypeInfo> tinfo;
    std::vector<const FieldInfo*> attrFields, targetFields;
    /// The xsi:type name last found to fit a value of this type: a list names one type for all
    /// its members.
    std::string fittingName;
    /// Records: by index into the table's fields, whether each is an element field that holds
    /// one value (not a list), which a second element may not fill again.
    std::vector<std::uint8_t> single;
  };
  // Plans by type handle (equal composites with two handles get two plans), with a small
  // direct-mapped table in front of the map.
  struct PlanCache {
    struct KeyHash {
      std::size_t operator()(std::pair<const void*, std::uint32_t> k) const {
        return std::hash<const void*>()(k.first) ^
               (static_cast<std::size_t>(k.second) * 0x9E3779B97F4A7C15ull);
      }
    };
    std::unordered_map<std::pair<const void*, std::uint32_t>, TypePlan, KeyHash> plans;
    struct Slot {
      const void* pkg = nullptr;
      std::uint32_t index = 0;
      TypePlan* plan = nullptr;
    };
    std::array<Slot, 64> front{};
  };
  errors::Status unmarshal(platform::rtype::Type t, void* v, const TokenRef& start, int depth);
  errors::Status unmarshalElementContent(platform::rtype::Type t, TypePlan& p, void* v,
                                         const TokenRef& start, int depth);
  /// The content of the element of level st up to its end tag; savedAt gets the save buffer's
  /// length before the last token.
  errors::Status readContent(UnmarshalLevel& st, platform::rtype::Type t, void* v, int depth,
                             std::size_t& savedAt);
  /// The child element whose start tag st holds.
  errors::Status readChild(UnmarshalLevel& st, platform::rtype::Type t, void* v, int depth);
  errors::Result<bool> unmarshalPath(const TypeInfo& tinfo, platform::rtype::Type t, void* v,
                                     std::size_t nparents, const std::vector<std::string>* parents,
                                     const TokenRef& start, int depth);
  errors::Status unmarshalInterface(platform::rtype::Type t, void* v, const TokenRef& start);
  errors::Status unmarshalTextInterface(platform::rtype::Type t, void* v);
  errors::Status unmarshalAttr(platform::rtype::Type t, void* v, const AttrRef& attr);
  platform::rtype::Type typeForElement(platform::rtype::Type declared, const TokenRef& start);
  /// Reads the element at start, which names no type this side has, into the empty slot of any
  /// value. Without a type name, a text alone (not blank) is a text, as a JSON string is; an
  /// element that holds nothing leaves the slot empty. Anything else is skipped and kept as the
  /// unknown value of its xsi:type (none for an element without one).
  errors::Status keepUnknown(platform::rtype::AnyData& slot, const TokenRef& start);
  /// Stores into the empty slot of any value the unknown value of the type name.
  errors::Status keptAs(platform::rtype::AnyData& slot, std::string_view name);
  /// Skip, noting in content (when given) whether the element holds an element or text that is
  /// not blank, and collecting into text (when given) the text of an element that holds no
  /// element.
  errors::Status skipElement(bool* content, std::string* text = nullptr);
  /// The type a schema type name stands for: a primitive schema name, else what TypeFunc gives;
  /// invalid when neither knows it.
  platform::rtype::Type namedType(std::string_view name) const;
  /// The element's xsi:type, when it names a type that is neither t (after its pointers) nor one
  /// derived from it, refused; unknown names are no error.
  errors::Status checkNamedType(platform::rtype::Type t, TypePlan& p, const TokenRef& start);
  /// The fields from the decoded element down to the element at start, as "a.b.c".
  std::string fieldPath(const TokenRef& start) const;
  /// Counts a value of type t about to be made, or n bytes about to be kept, against MaxValueBytes.
  errors::Status chargeValue(platform::rtype::Type t);
  errors::Status chargeBytes(std::size_t n);
  /// The bound in force now (MaxValueBytes, or what the input's size gives).
  platform::rtype::Budget& budget();
  [[gnu::cold]] errors::Error overBudget() const;
  /// Appends a zero member to the list s of et for the element just started (named local; empty
  /// for an attribute), a long list growing to hold the members that follow; the budget error
  /// when it does not fit.
  errors::Result<void*> appendMember(platform::rtype::Type et, platform::rtype::SliceData& s,
                                     std::string_view local);
  [[gnu::noinline]] errors::Status prepareRecord(UnmarshalLevel& st, platform::rtype::Type t,
                                                 TypePlan& p, void* v, const TokenRef& start);
  /// What decoding a value of type t needs, worked out once per decoder.
  TypePlan& plan(platform::rtype::Type t);
  std::unique_ptr<PlanCache> plans_;
  struct ElementStates;
  /// Per nesting level of the record decoder, reused between elements: what a level needs is kept
  /// here rather than on the stack, so deep documents cost little stack per level.
  std::shared_ptr<ElementStates> states_;
  std::size_t level_ = 0;
  platform::rtype::Budget budget_;        // what decoding has counted so far (see MaxValueBytes)
  std::optional<std::size_t> knownSize_;  // the input's size, when it is all in memory
  std::optional<std::size_t> countAllowance_;  // what counting a list's members may still read
  std::string saveBuf_;
  TokenRef pub_, skipTok_, textTok_;  // tokens of Token/RawToken, Skip, and text-only values
  std::string textBuf_;

  /// The bindings of one prefix, innermost last; strings are reused, never moved.
  struct Binding {
    std::vector<std::unique_ptr<std::string>> urls;
    std::size_t n = 0;
  };
  using TextHash = platform::rtype::TextHash;

  enum class Kind : std::uint8_t { kStart, kNs, kEOF };
  struct Entry {
    Kind kind;
    std::size_t name = 0;   // kStart: index into openNames_ of the name as written
    Binding* ns = nullptr;  // kNs: the binding to drop
  };

  /// A stretch of the token being read: bytes of the input by absolute offset, or an owned text.
  struct Extent {
    std::int64_t at = 0;
    std::size_t len = 0;
    const std::string* own = nullptr;
  };
  struct RawAttr {
    Extent space, local, value;
  };

  /// The next token with namespaces translated and end tags checked.
  errors::Status next(TokenRef& t);
  /// The next token as scanned.
  errors::Status rawNext(TokenRef& t);
  errors::Status scanAfterLess(TokenRef& t);
  errors::Status startElement(TokenRef& t);
  errors::Status procInst(TokenRef& t);
  errors::Status bang(TokenRef& t);

  /// Reads text up to '<' (quote < 0), to the closing quote, or to "]]>" (cdata).
  errors::Status text(int quote, bool cdata, TokenRef& t, Extent& out);
  errors::Status reference(std::string& out);
  errors::Status checkText(std::string_view s);
  /// A name, or false when the next byte cannot start one (it is left unread).
  errors::Result<bool> readName(Extent& out);
  errors::Result<bool> readQName(Extent& space, Extent& local);
  errors::Status skipSpace();
  std::string_view view(const Extent& p) const {
    if (p.own) return *p.own;
    return std::string_view(inbuf_.data() + (p.at - bufBase_), p.len);
  }

  void translate(NameRef& n, bool isElementName) const;
  const std::string* boundNs(std::string_view prefix) const;
  errors::Status popElement(TokenRef& t);
  errors::Status pushNs(std::string_view prefix, std::string_view url);
  bool autoCloseMatch(std::string_view local) const;

  std::int64_t offset() const { return bufBase_ + static_cast<std::int64_t>(inpos_); }
  /// One byte; -1 at the end of input, -2 once err_ holds an error (errors are sticky).
  int getc() {
    if (inpos_ < inlen_ && !err_) {
      auto b = static_cast<unsigned char>(inbuf_[inpos_++]);
      if (b == '\n') {
        ++line_;
        linestart_ = offset();
      }
      return b;
    }
    return getcSlow();
  }
  int getcSlow();
  /// One byte; the end of input sets the syntax error "unexpected EOF" and gives -2.
  int mustgetc() {
    int b = getc();
    if (b == -1) {
      unexpectedEOF();
      return -2;
    }
    return b;
  }
  [[gnu::cold]] void unexpectedEOF();
  /// Steps back over the byte just read (it is still in the buffer).
  void ungetc(int b) {
    if (b == '\n') --line_;
    --inpos_;
  }
  errors::Status fill();
  errors::Error syntaxError(std::string msg) const;
  /// The syntax error of a start tag that gives an attribute twice: by the names as written, or
  /// (resolved) by the namespaces the prefixes stand for.
  [[gnu::noinline]] errors::Status checkAttrsOnce(const TokenRef& t, bool resolved) const;
  errors::Error fail(errors::Error e) {
    err_ = e;
    return e;
  }

  std::unique_ptr<Reader> in_;
  // The read buffer holds the input from absolute offset bufBase_; a refill keeps the bytes of
  // the token being read (from tokStart_), so views of it stay valid until the next token.
  std::string inbuf_;
  std::size_t inpos_ = 0;
  std::size_t inlen_ = 0;
  std::int64_t bufBase_ = 0;
  std::int64_t tokStart_ = 0;
  bool ateof_ = false;
  std::string* saved_ = nullptr;
  std::vector<RawAttr> rawAttr_;

  std::optional<xml::Token> pending_;  // lenient mode: the token behind an automatic end tag
  xml::Token held_;                    // the pending token while it is handed out
  Name autoClosed_, closedOpen_;
  bool needClose_ = false;
  Name toClose_;
  bool closeInInput_ = false;  // the end tag to make is a self-closed element's, named in the input
  Extent closeSpace_, closeLocal_;
  std::unordered_map<std::string, Binding, TextHash, std::equal_to<>> ns_;
  Binding* defaultNs_ = nullptr;
  std::vector<Entry> stk_;
  std::size_t stkCharged_ = 0;   // the deepest stack counted against MaxValueBytes so far
  std::size_t attrCharged_ = 0;  // the most attributes of one element counted so far
  std::vector<Name> openNames_;  // names of open elements; the first nopen_ are in use
  std::size_t nopen_ = 0;
  std::optional<errors::Error> err_;
  int line_ = 1;
  std::int64_t linestart_ = 0;
};

}  // namespace stratolink::oxla25::xml
