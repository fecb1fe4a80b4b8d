#pragma once
// Writing values as XML: the Encoder, Marshal, and the schema type names carried in xsi:type.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/rtype/texthash.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/xml/token.h"
#include "stratolink/oxla25/xml/typeinfo.h"

namespace stratolink::oxla25::xml {

/// The XML Schema instance namespace (the namespace of xsi:type).
inline constexpr std::string_view kSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

/// A value of a type that cannot be written.
class UnsupportedTypeError : public errors::ErrorImpl {
 public:
  explicit UnsupportedTypeError(platform::rtype::Type t) : Type(t) {}
  std::string Message() const override;
  platform::rtype::Type Type;
};

/// A byte list holding bytes that XML text cannot carry as they are (bytes that are no UTF-8,
/// characters outside XML's range): they would come back as other bytes, so nothing is written.
class ByteTextError : public errors::ErrorImpl {
 public:
  ByteTextError(std::string record, std::string field, std::size_t offset, unsigned char byte)
      : Record(std::move(record)), Field(std::move(field)), Offset(offset), Byte(byte) {}
  std::string Message() const override;
  std::string Record;  ///< the name of the record type holding the field; may be empty
  std::string Field;   ///< the field's element or attribute name; empty outside a record
  std::size_t Offset;  ///< of the first such byte in the list
  unsigned char Byte;
};

/// The schema type name written into xsi:type for a value of t ("xsd:int", "ArrayOfString");
/// raises for a type that has none.
std::string typeToString(platform::rtype::Type t);

struct Methods;

class Encoder {
 public:
  /// Writes through a buffer into w, which must outlive the encoder.
  explicit Encoder(Writer& w);
  /// Appends to out, which must outlive the encoder.
  explicit Encoder(std::string& out);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  /// Line prefix and indentation unit; both empty (the default) writes no line breaks.
  void Indent(std::string_view prefix, std::string_view indent);
  /// Writes the value at v (of type t), then flushes.
  errors::Status Encode(platform::rtype::Type t, const void* v);
  template <class T>
  errors::Status Encode(const T& v) {
    return Encode(platform::rtype::TypeOf<T>(), &v);
  }
  /// Encode with start as the element's name and first attributes.
  errors::Status EncodeElement(platform::rtype::Type t, const void* v, const StartElement& start);
  template <class T>
  errors::Status EncodeElement(const T& v, const StartElement& start) {
    return EncodeElement(platform::rtype::TypeOf<T>(), &v, start);
  }
  /// Writes one token; does not flush.
  errors::Status EncodeToken(const xml::Token& t);
  errors::Status Flush();
  /// Marks the encoder closed and flushes; fails while an element is open. Later calls do nothing.
  errors::Status Close();

 private:
  errors::Status marshalValue(platform::rtype::Type t, const void* v, const FieldInfo* finfo,
                              const StartElement* tmpl, bool addr);
  errors::Status marshalInterface(platform::rtype::Type t, const void* v, const StartElement& start);
  errors::Status marshalTextInterface(platform::rtype::Type t, const void* v, const StartElement& start);
  errors::Status marshalAttr(TokenRef& start, NameRef name, platform::rtype::Type t, const void* v, bool addr);
  errors::Status marshalStruct(const TypeInfo& tinfo, platform::rtype::Type t, const void* v);
  StartElement defaultStart(platform::rtype::Type t, const FieldInfo* finfo, const StartElement* tmpl);
  errors::Status writeStart(const TokenRef& start);
  errors::Status writeEnd(NameRef name);
  void writeIndent(int delta);
  std::string_view createAttrPrefix(std::string_view url);
  void popPrefix();
  /// Writes the text of a plain value (escaped unless raw).
  errors::Status writeSimple(platform::rtype::Type t, const void* v);

  void write(std::string_view s) {
    if (!closed_ && !err_) {
      buf_.append(s);
      if (buf_.size() >= kFlushAt) (void)flushBuffer();
    } else {
      writeClosed();
    }
  }
  void writeByte(char c) {
    if (!closed_ && !err_) {
      buf_.push_back(c);
      if (buf_.size() >= kFlushAt) (void)flushBuffer();
    } else {
      writeClosed();
    }
  }
  void writeClosed();
  void writeEscaped(std::string_view s, bool escapeNewline = true);
  errors::Status flushBuffer();
  errors::Status cachedWriteError() const;

  /// What writing a value of one type needs, worked out once per encoder.
  struct TypePlan {
    platform::rtype::Kind kind = platform::rtype::Kind::kInvalid;
    platform::rtype::Type elem;
    platform::rtype::Kind elemKind = platform::rtype::Kind::kInvalid;
    // The MarshalXML and MarshalText operations, by whether the value can be addressed.
    bool known[2] = {false, false};
    const Methods* xml[2] = {nullptr, nullptr};
    const Methods* text[2] = {nullptr, nullptr};
    std::shared_ptr<const TypeInfo> tinfo;  // records, once built
    std::string typeName;                   // the xsi:type text, once asked for
    bool unknown = false;                   // the unknown value a decoder keeps, never written
  };
  struct PlanKeyHash {
    std::size_t operator()(std::pair<const void*, std::uint32_t> k) const {
      return std::hash<const void*>()(k.first) ^ (static_cast<std::size_t>(k.second) * 0x9E3779B97F4A7C15ull);
    }
  };
  TypePlan& plan(platform::rtype::Type t);
  void planMethods(TypePlan& p, platform::rtype::Type t, bool addr);
  std::unordered_map<std::pair<const void*, std::uint32_t>, TypePlan, PlanKeyHash> plans_;
  struct PlanSlot {
    std::pair<const void*, std::uint32_t> key{nullptr, 0};
    TypePlan* plan = nullptr;
  };
  std::array<PlanSlot, 64> recentPlans_{};  // direct-mapped, in front of plans_
  TokenRef start_;  // the start tag being put together (consumed before the element's content)

  static constexpr std::size_t kFlushAt = 64 * 1024;
  std::unique_ptr<Writer> owned_;
  Writer* out_;
  std::string buf_;
  int seq_ = 0;
  std::string prefix_, indent_;
  int depth_ = 0;
  bool indentedIn_ = false;
  bool putNewline_ = false;
  using TextHash = platform::rtype::TextHash;
  // Attribute namespaces: every namespace seen keeps its entry (the prefix its name suggests and,
  // while declared, the prefix in use); prefixes map to the namespace that declares them now.
  struct NsEntry {
    std::string candidate;
    std::string prefix;
    bool active = false;
  };
  std::unordered_map<std::string, NsEntry, TextHash, std::equal_to<>> attrNS_;
  std::unordered_map<std::string, NsEntry*, TextHash, std::equal_to<>> prefixOwner_;
  std::vector<NsEntry*> prefixes_;  // declared per open element; null separates the elements
  std::vector<Name> tags_;  // open elements; the first ntags_ are in use
  std::size_t ntags_ = 0;
  bool closed_ = false;
  std::optional<errors::Error> err_;
};

/// The value at v as XML without a declaration.
errors::Result<std::string> Marshal(platform::rtype::Type t, const void* v);
template <class T>
errors::Result<std::string> Marshal(const T& v) {
  return Marshal(platform::rtype::TypeOf<T>(), &v);
}

}  // namespace stratolink::oxla25::xml
