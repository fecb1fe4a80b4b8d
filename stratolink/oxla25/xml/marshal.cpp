/*
 * Turns values, given as a run-time type and a pointer, into XML text. Encode and EncodeElement
 * enter marshalValue, which follows pointers, looks up a per-type plan and then lets the value
 * write itself, repeats for list items, or writes a start tag, the content and an end tag. Records
 * go through marshalStruct, which calls marshalValue again for their element fields. Output
 * gathers in buf_, and the first write error stays in err_ and silences later writes, so callers
 * learn of it from the returned status. The open elements in tags_ and the namespace prefixes in
 * prefixes_ grow and shrink together through writeStart and writeEnd.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/gocompat/floatconv.h"
#include "platform/gocompat/strings.h"
#include "platform/rtype/raise.h"
#include "platform/rtype/unknown.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"
#include "stratolink/oxla25/xml/escape.h"
#include "stratolink/oxla25/xml/methods.h"
#include "stratolink/oxla25/xml/stack.h"

namespace stratolink::oxla25::xml {
namespace {

namespace rt = platform::rtype;
using rt::Kind;
using rt::Type;

// Whether the value of kind k at v is empty, for the kinds whose emptiness needs no more of the
// type than its kind; nullopt for the others.
[[gnu::always_inline]] inline std::optional<bool> IsEmptyOfKind(Kind k, const void* v) {
  // Emptiness looks at the outermost value only: a null pointer is empty, a pointer to 0 is not,
  // and an interface holding 0 is not either. Negative zero compares equal to 0 and so counts as
  // empty; NaN does not.
  switch (k) {
    case Kind::kBool:
      return !*static_cast<const bool*>(v);
    case Kind::kInt8:
      return *static_cast<const std::int8_t*>(v) == 0;
    case Kind::kInt16:
      return *static_cast<const std::int16_t*>(v) == 0;
    case Kind::kInt32:
      return *static_cast<const std::int32_t*>(v) == 0;
    case Kind::kInt64:
      return *static_cast<const std::int64_t*>(v) == 0;
    case Kind::kUint8:
      return *static_cast<const std::uint8_t*>(v) == 0;
    case Kind::kUint16:
      return *static_cast<const std::uint16_t*>(v) == 0;
    case Kind::kUint32:
      return *static_cast<const std::uint32_t*>(v) == 0;
    case Kind::kUint64:
      return *static_cast<const std::uint64_t*>(v) == 0;
    case Kind::kFloat32:
      return *static_cast<const float*>(v) == 0;
    case Kind::kFloat64:
      return *static_cast<const double*>(v) == 0;
    case Kind::kString:
      return static_cast<const std::string*>(v)->empty();
    case Kind::kSlice:
      return static_cast<const rt::SliceData*>(v)->len == 0;
    case Kind::kMap:
      return rt::MapLen(*static_cast<const rt::MapData*>(v)) == 0;
    case Kind::kPointer:
      return static_cast<const rt::PtrData*>(v)->p == nullptr;
    case Kind::kInterface:
      return !static_cast<const rt::AnyData*>(v)->type.valid();
    default:
      return std::nullopt;
  }
}

// An array is empty only when its length is 0, so three zeros are not empty. Records are never
// empty, whatever their fields hold.
bool IsEmptyValue(Type t, const void* v) {
  if (auto empty = IsEmptyOfKind(t.kind(), v)) return *empty;
  return t.kind() == Kind::kArray && t.Len() == 0;
}

// Follows pointers and interface values; false when one of them is absent.
bool Indirect(Type& t, const void*& v, bool& addr) {
  // t, v and addr are moved along in place, and the last step decides addr: a pointer to an
  // interface holding an int ends with addr false, an interface holding a pointer ends with addr
  // true. On false they stay at the absent link.
  for (;;) {
    if (t.kind() == Kind::kPointer) {
      const void* p = static_cast<const rt::PtrData*>(v)->p;
      if (!p) return false;
      v = p;
      t = t.Elem();
      addr = true;
    } else if (t.kind() == Kind::kInterface) {
      const auto& a = *static_cast<const rt::AnyData*>(v);
      if (!a.type.valid()) return false;
      v = a.p;
      t = a.type;
      addr = false;
    } else {
      return true;
    }
  }
}

std::string ReceiverType(Type t) {
  // An unnamed type is put in parentheses so that it reads as one receiver in front of
  // ".MarshalXML" in the error text.
  if (!t.Name().empty()) return t.String();
  return "(" + t.String() + ")";
}

}  // namespace

std::string UnsupportedTypeError::Message() const { return "xml: unsupported type: " + Type.String(); }

// Record "Doc", field "Note", offset 3 and byte 1 give "xml: Doc.Note: byte 0x01 at offset 3
// cannot be written as XML text". Without a field name the place is left out, even if a record is
// named.
std::string ByteTextError::Message() const {
  std::string where = Field.empty() ? "" : (Record.empty() ? Field : Record + "." + Field) + ": ";
  return fmt::format("xml: {}byte {:#04x} at offset {} cannot be written as XML text", where, Byte, Offset);
}

namespace {

// The schema type name of t, or none for a type that has none.
std::optional<std::string> SchemaName(Type t) {
  switch (t.kind()) {
    case Kind::kBool:
      return "xsd:boolean";
    case Kind::kInt8:
      return "xsd:byte";
    case Kind::kInt16:
      return "xsd:short";
    case Kind::kInt32:
      return "xsd:int";
    case Kind::kInt64:
      return "xsd:long";
    case Kind::kUint8:
      return "xsd:unsignedByte";
    case Kind::kUint16:
      return "xsd:unsignedShort";
    case Kind::kUint32:
      return "xsd:unsignedInt";
    case Kind::kUint64:
      return "xsd:unsignedLong";
    case Kind::kFloat32:
      return "xsd:float";
    case Kind::kFloat64:
      return "xsd:double";
    case Kind::kSlice:
    case Kind::kArray:
      if (t.Elem().kind() == Kind::kUint8) return "xsd:base64Binary";
      break;
    case Kind::kString:
      // Only the built-in string type maps to the schema's own name; a distinct string type is
      // written under its plain type name, without the xsd prefix. Record types follow the same
      // pattern, with the time type as the exception.
      return t == rt::String() ? "xsd:string" : std::string(t.Name());
    case Kind::kStruct:
      return t == rt::TimeType() ? "xsd:dateTime" : std::string(t.Name());
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Raising treats a nameless type as a programming error. Code that can meet such a type through
// its data calls SchemaName and returns an error status instead.
std::string typeToString(Type t) {
  if (auto name = SchemaName(t)) return *std::move(name);
  rt::Raise("don't know what to do for type: " + t.String());
}

// ---- The printer: buffered writing with a sticky error.

Encoder::Encoder(Writer& w) : out_(&w) {}
// out_ is taken from owned_, which works because owned_ is declared first in the class and so is
// initialized first.
Encoder::Encoder(std::string& out) : owned_(std::make_unique<StringWriter>(out)), out_(owned_.get()) {}

void Encoder::writeClosed() {
  // Reached when a write was refused. An earlier error is kept, so the status reported later names
  // the first cause.
  if (closed_ && !err_) err_ = errors::New("use of closed Encoder");
}

// Escapes straight into the buffer, so the closed and error checks of write are repeated here.
void Encoder::writeEscaped(std::string_view s, bool escapeNewline) {
  if (closed_ && !err_) err_ = errors::New("use of closed Encoder");
  if (err_) return;
  AppendEscaped(buf_, s, escapeNewline);
  if (buf_.size() >= kFlushAt) (void)flushBuffer();
}

// Does not look at closed_, since Close sets that flag before its last flush.
errors::Status Encoder::flushBuffer() {
  if (err_) return errors::Fail(*err_);
  if (buf_.empty()) return {};
  auto st = out_->Write(buf_);
  // The buffer is emptied even when the write failed: the error is kept in err_ and the same text
  // is not sent again.
  buf_.clear();
  if (!st) {
    err_ = st.error();
    return st;
  }
  return {};
}

// write and writeByte return nothing, so methods end with this check to hand on an error that came
// up on the way.
errors::Status Encoder::cachedWriteError() const {
  if (err_) return errors::Fail(*err_);
  return {};
}

void Encoder::Indent(std::string_view prefix, std::string_view indent) {
  prefix_ = prefix;
  indent_ = indent;
}

errors::Status Encoder::Flush() { return flushBuffer(); }

errors::Status Encoder::Close() {
  // A second call reports success whatever the first one returned.
  if (closed_) return {};
  closed_ = true;
  if (auto st = flushBuffer(); !st) return st;
  // The text written so far has been flushed by now; the error tells the caller that the document
  // is incomplete.
  if (ntags_ > 0) return errors::Fail(errors::New(fmt::format("unclosed tag <{}>", tags_[ntags_ - 1].Local)));
  return {};
}

errors::Status Encoder::Encode(Type t, const void* v) {
  // The top-level value counts as not addressable. Passing a pointer changes that, because
  // Indirect sets addr once it follows one.
  if (auto st = marshalValue(t, v, nullptr, nullptr, false); !st) return st;
  return flushBuffer();
}

errors::Status Encoder::EncodeElement(Type t, const void* v, const StartElement& start) {
  if (auto st = marshalValue(t, v, nullptr, &start, false); !st) return st;
  return flushBuffer();
}

namespace {

// A directive is balanced: every '<' closed by a '>' outside quotes and comments, quotes and
// comments closed at the end.
bool IsValidDirective(std::string_view dir) {
  // Directives are written unescaped, so this check keeps their text from ending early. In
  // "DOCTYPE a [<!ELEMENT b ANY>]" the depth goes 0, 1, 0 and passes; "a > b" fails at once, as
  // '>' arrives at depth 0. A '>' inside quotes is passed over, and a quote ends only at the same
  // quote character.
  int depth = 0;
  char quote = 0;
  bool comment = false;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    const char c = dir[i];
    if (comment) {
      if (c == '>' && i >= 2 && dir.substr(i - 2, 3) == "-->") comment = false;
    } else if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '<') {
      if (i + 4 < dir.size() && dir.substr(i, 4) == "<!--")
        comment = true;
      else
        ++depth;
    } else if (c == '>') {
      if (depth == 0) return false;
      --depth;
    }
  }
  return depth == 0 && quote == 0 && !comment;
}

}  // namespace

// Each kind of token is checked before its first byte is written, so a refused token leaves
// nothing in the buffer. Errors from the writing itself surface in the final cachedWriteError.
errors::Status Encoder::EncodeToken(const xml::Token& tok) {
  if (const auto* s = std::get_if<StartElement>(&tok)) {
    TokenRef ref;
    LoadStart(*s, ref);
    if (auto st = writeStart(ref); !st) return st;
  } else if (const auto* e = std::get_if<EndElement>(&tok)) {
    if (auto st = writeEnd(NameRef{e->Name.Space, e->Name.Local}); !st) return st;
  } else if (const auto* c = std::get_if<CharData>(&tok)) {
    // Newlines in character data stay as they are, while marshalled values have them written as
    // "&#xA;".
    writeEscaped(c->Data, false);
  } else if (const auto* cm = std::get_if<Comment>(&tok)) {
    if (cm->Data.find("-->") != std::string::npos)
      return errors::Fail(errors::New("xml: EncodeToken of Comment containing --> marker"));
    write("<!--");
    write(cm->Data);
    write("-->");
  } else if (const auto* pi = std::get_if<ProcInst>(&tok)) {
    // Text waiting in the buffer rules out a declaration, which XML allows only at the very start.
    if (pi->Target == "xml" && !buf_.empty())
      return errors::Fail(errors::New(
          "xml: EncodeToken of ProcInst xml target only valid for xml declaration, first token encoded"));
    if (!isNameString(pi->Target))
      return errors::Fail(errors::New("xml: EncodeToken of ProcInst with invalid Target"));
    // The instruction is written as it is, so this marker inside it would end it early.
    if (pi->Inst.find("?>") != std::string::npos)
      return errors::Fail(errors::New("xml: EncodeToken of ProcInst containing ?> marker"));
    write("<?");
    write(pi->Target);
    if (!pi->Inst.empty()) {
      writeByte(' ');
      write(pi->Inst);
    }
    write("?>");
  } else if (const auto* d = std::get_if<Directive>(&tok)) {
    if (!IsValidDirective(d->Data))
      return errors::Fail(errors::New("xml: EncodeToken of Directive containing wrong < or > markers"));
    write("<!");
    write(d->Data);
    writeByte('>');
  } else {
    return errors::Fail(errors::New("xml: EncodeToken of invalid token type"));
  }
  return cachedWriteError();
}

// ---- Elements, attributes, prefixes, indentation.

void Encoder::writeIndent(int delta) {
  // delta is 1 for a start tag, -1 for an end tag and 0 for a comment. With an indent of two
  // spaces, a holding b holding text gives "<a>", then "  <b>x</b>" on its own line, then "</a>"
  // on the next.
  if (prefix_.empty() && indent_.empty()) return;
  if (delta < 0) {
    --depth_;
    // indentedIn_ is still set when no child element came between the tags, so the end tag stays
    // on the line of its start tag.
    if (indentedIn_) {
      indentedIn_ = false;
      return;
    }
    indentedIn_ = false;
  }
  // The first line written gets no newline in front, so output does not begin with an empty line.
  if (putNewline_)
    writeByte('\n');
  else
    putNewline_ = true;
  if (!prefix_.empty()) write(prefix_);
  if (!indent_.empty())
    for (int i = 0; i < depth_; ++i) write(indent_);
  if (delta > 0) {
    ++depth_;
    indentedIn_ = true;
  }
}

// Called in the middle of a start tag: when the namespace has no prefix in force, the declaration
// is written there and then, ahead of the attribute that needs it. The returned view points into
// the map entry, which keeps its place when the map grows.
std::string_view Encoder::createAttrPrefix(std::string_view url) {
  auto it = attrNS_.find(url);
  if (it != attrNS_.end() && it->second.active) return it->second.prefix;
  // XML binds this prefix by itself, so no declaration is written and nothing is recorded for
  // popPrefix.
  if (url == kXMLNamespace) return "xml";
  if (it == attrNS_.end()) {
    // The prefix the namespace's name suggests: its last path element, if that is a name.
    std::string_view last = url;
    while (!last.empty() && last.back() == '/') last.remove_suffix(1);
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
    std::string prefix(last);
    // A colon is legal in an XML name but would split the prefix in two, so such names fall back
    // to "_" as well.
    if (prefix.empty() || !isNameString(prefix) || prefix.find(':') != std::string::npos) prefix = "_";
    // Prefixes beginning with "xml" in any case are reserved. The schema instance namespace ends
    // in "XMLSchema-instance", so its prefix becomes "_XMLSchema-instance".
    if (prefix.size() >= 3 && platform::gocompat::EqualFold(std::string_view(prefix).substr(0, 3), "xml"))
      prefix = "_" + prefix;
    it = attrNS_.emplace(std::string(url), NsEntry{std::move(prefix), {}, false}).first;
  }
  NsEntry& e = it->second;
  // A released prefix keeps its key with a null owner, so a key being present does not yet mean
  // that the prefix is taken.
  auto inUse = [&](std::string_view p) {
    auto o = prefixOwner_.find(p);
    return o != prefixOwner_.end() && o->second;
  };
  e.prefix = e.candidate;
  if (inUse(e.prefix)) {
    // seq_ is shared by all candidates and is not reset: if "ns" is taken, the first try is
    // "ns_1", and the next clash, under whatever candidate, goes on from 2.
    for (;;) {
      std::string id = e.candidate + "_" + std::to_string(++seq_);
      if (!inUse(id)) {
        e.prefix = std::move(id);
        break;
      }
    }
  }
  e.active = true;
  if (auto o = prefixOwner_.find(e.prefix); o != prefixOwner_.end())
    o->second = &e;
  else
    prefixOwner_.emplace(e.prefix, &e);
  // The caller has already written the space before this declaration; the trailing space here
  // separates it from the attribute name that follows.
  write("xmlns:");
  write(e.prefix);
  write("=\"");
  writeEscaped(url);
  write("\" ");
  // Filed above the null marker of the current element, so the prefix is released when that
  // element ends.
  prefixes_.push_back(&e);
  return e.prefix;
}

// Undoes the declarations of one element, down to and including its null marker. Entries stay in
// attrNS_ with their candidate, so a namespace seen again skips working out its name.
void Encoder::popPrefix() {
  while (!prefixes_.empty()) {
    NsEntry* e = prefixes_.back();
    prefixes_.pop_back();
    if (!e) break;
    e->active = false;
    if (auto o = prefixOwner_.find(e->prefix); o != prefixOwner_.end()) o->second = nullptr;
  }
}

errors::Status Encoder::writeStart(const TokenRef& start) {
  if (start.name.Local.empty()) return errors::Fail(errors::New("xml: start tag with no name"));
  // Slots beyond ntags_ are left over from closed elements and are reused along with their string
  // storage; the vector grows only at a new greatest depth.
  if (ntags_ == tags_.size()) tags_.emplace_back();
  tags_[ntags_].Space.assign(start.name.Space);
  tags_[ntags_].Local.assign(start.name.Local);
  ++ntags_;
  // The marker must go in before the attributes, because createAttrPrefix pushes this element's
  // prefixes on top of it.
  prefixes_.push_back(nullptr);
  writeIndent(1);
  writeByte('<');
  write(start.name.Local);
  // Each element with a namespace declares it as the default, even when its parent declared the
  // same one.
  if (!start.name.Space.empty()) {
    write(" xmlns=\"");
    writeEscaped(start.name.Space);
    writeByte('"');
  }
  for (const auto& a : start.attr) {
    // An attribute without a local name is dropped silently rather than refused.
    if (a.Name.Local.empty()) continue;
    writeByte(' ');
    if (!a.Name.Space.empty()) {
      // The call may write a declaration first, giving a tag such as <a xmlns:p="u" p:x="1">.
      write(createAttrPrefix(a.Name.Space));
      writeByte(':');
    }
    write(a.Name.Local);
    write("=\"");
    writeEscaped(a.Value);
    writeByte('"');
  }
  writeByte('>');
  return {};
}

errors::Status Encoder::writeEnd(NameRef name) {
  if (name.Local.empty()) return errors::Fail(errors::New("xml: end tag with no name"));
  // An empty name on top is the barrier marshalInterface sets up; it keeps a value's own
  // MarshalXML from closing an element opened outside it.
  if (ntags_ == 0 || tags_[ntags_ - 1].Local.empty())
    return errors::Fail(errors::New(fmt::format("xml: end tag </{}> without start tag", name.Local)));
  const Name& top = tags_[ntags_ - 1];
  if (top.Local != name.Local)
    return errors::Fail(
        errors::New(fmt::format("xml: end tag </{}> does not match start tag <{}>", name.Local, top.Local)));
  if (top.Space != name.Space)
    return errors::Fail(errors::New(fmt::format("xml: end tag </{}> in namespace {} does not match start tag <{}> in namespace {}",
                                                name.Local, name.Space, top.Local, top.Space)));
  // The checks are done, so the element is popped. The reference top is not invalidated by this,
  // as the slot stays in tags_.
  --ntags_;
  writeIndent(-1);
  write("</");
  write(name.Local);
  writeByte('>');
  // Prefixes go out of use only once the end tag is written, matching their scope in XML.
  popPrefix();
  return {};
}

// ---- Values.

namespace {

// The bytes of a byte list as they are, when XML text can carry them: else the error, which
// marshalStruct completes with the field's name.
errors::Result<std::string_view> ByteText(std::string_view bytes) {
  const std::size_t at = FirstUnwritable(bytes);
  if (at == std::string_view::npos) return bytes;
  // For the bytes 'a', 'b', 1 the offset is 2 and the byte is 1.
  return errors::Fail(errors::Error(std::make_shared<ByteTextError>("", "", at, static_cast<unsigned char>(bytes[at]))));
}

// A byte text error of a value in the field fi of a record of type t names them; other errors
// and those that name a field already pass unchanged.
errors::Error InField(errors::Error err, Type t, const FieldInfo& fi) {
  // Nested records pass the error outwards through here one after another. The innermost one fills
  // in the names, and the outer ones then find Field set and leave it alone.
  const auto* e = dynamic_cast<const ByteTextError*>(err.Impl());
  if (!e || !e->Field.empty()) return err;
  return errors::Error(std::make_shared<ByteTextError>(std::string(t.Name()), fi.Name, e->Offset, e->Byte));
}

// The text of a plain value; bytes of a byte sequence are given as they are, if XML text can
// carry them.
errors::Result<std::string> MarshalSimple(Type t, const void* v) {
  // The 8-bit integers are promoted to int by std::to_string, so 65 comes out as "65" and not as
  // the letter A.
  switch (t.kind()) {
    case Kind::kBool:
      return std::string(*static_cast<const bool*>(v) ? "true" : "false");
    case Kind::kInt8:
      return std::to_string(*static_cast<const std::int8_t*>(v));
    case Kind::kInt16:
      return std::to_string(*static_cast<const std::int16_t*>(v));
    case Kind::kInt32:
      return std::to_string(*static_cast<const std::int32_t*>(v));
    case Kind::kInt64:
      return std::to_string(*static_cast<const std::int64_t*>(v));
    case Kind::kUint8:
      return std::to_string(*static_cast<const std::uint8_t*>(v));
    case Kind::kUint16:
      return std::to_string(*static_cast<const std::uint16_t*>(v));
    case Kind::kUint32:
      return std::to_string(*static_cast<const std::uint32_t*>(v));
    case Kind::kUint64:
      return std::to_string(*static_cast<const std::uint64_t*>(v));
    case Kind::kFloat32:
      return platform::gocompat::FormatFloat(*static_cast<const float*>(v), 'g', 32);
    case Kind::kFloat64:
      return platform::gocompat::FormatFloat(*static_cast<const double*>(v), 'g', 64);
    // Strings are not checked: where they are escaped later, characters XML cannot carry become
    // U+FFFD. Byte lists fail instead.
    case Kind::kString:
      return *static_cast<const std::string*>(v);
    case Kind::kSlice:
      if (t.Elem().kind() == Kind::kUint8) {
        const auto& s = *static_cast<const rt::SliceData*>(v);
        auto bytes = ByteText(std::string_view(static_cast<const char*>(s.data), s.len));
        if (!bytes) return errors::Fail(bytes.error());
        return std::string(*bytes);
      }
      break;
    case Kind::kArray:
      if (t.Elem().kind() == Kind::kUint8) {
        // An array's bytes lie at v itself, whereas a slice holds a pointer to its data.
        auto bytes = ByteText(std::string_view(static_cast<const char*>(v), t.Len()));
        if (!bytes) return errors::Fail(bytes.error());
        return std::string(*bytes);
      }
      break;
    default:
      break;
  }
  // Maps, records and lists of anything but bytes end here.
  return errors::Fail(errors::Error(std::make_shared<UnsupportedTypeError>(t)));
}

}  // namespace

// Builds a start tag that owns its strings, for values that write themselves through a method;
// marshalValue puts its other tags together in start_. The name comes from the template, else the
// field, else the type, else the element type.
StartElement Encoder::defaultStart(Type t, const FieldInfo* finfo, const StartElement* tmpl) {
  StartElement start;
  if (tmpl) {
    start.Name = tmpl->Name;
    start.Attr = tmpl->Attr;
  } else if (finfo && !finfo->Name.empty()) {
    start.Name = Name{finfo->Xmlns, finfo->Name};
  } else if (!t.Name().empty()) {
    start.Name.Local = t.Name();
  } else {
    start.Name.Local = t.Elem().Name();
  }
  // typeToString raises for a type that has no schema name.
  if (finfo && (finfo->flags & fTypeAttr))
    start.Attr.push_back(Attr{Name{std::string(kSchemaInstanceNamespace), "type"}, typeToString(t)});
  return start;
}

Encoder::TypePlan& Encoder::plan(Type t) {
  const std::pair<const void*, std::uint32_t> key{t.package(), t.index()};
  // Types whose numbers agree modulo 64 share a slot: a package at address 4096 puts index 3 at
  // (512 + 21) % 64 = 21, and index 67 at (512 + 469) % 64 = 21 too. The later one takes the slot,
  // and the earlier is found again through plans_.
  PlanSlot& slot = recentPlans_[(reinterpret_cast<std::uintptr_t>(key.first) / 8 + key.second * 7) % 64];
  if (slot.plan && slot.key == key) return *slot.plan;
  auto [it, fresh] = plans_.try_emplace(key);
  TypePlan& p = it->second;
  if (fresh) {
    p.kind = t.kind();
    if (p.kind == Kind::kPointer || p.kind == Kind::kSlice || p.kind == Kind::kArray) {
      p.elem = t.Elem();
      p.elemKind = p.elem.kind();
    }
    p.unknown = rt::UnknownValue::Is(t);
  }
  slot = PlanSlot{key, &p};
  // The reference stays valid while nested values add plans, because growing an unordered_map does
  // not move its elements. marshalValue relies on this across its recursion.
  return p;
}

// The lookup is made once per type and addressability, as the same type may have usable methods
// only when it can be addressed. Once known is set, null entries mean that none was found.
// MarshalText is looked for only without a usable MarshalXML, which therefore wins.
void Encoder::planMethods(TypePlan& p, Type t, bool addr) {
  if (p.known[addr]) return;
  if (const Methods* m = UsableMethods(t, rt::kMarshalXML, addr, false); m && m->MarshalXML) p.xml[addr] = m;
  if (!p.xml[addr])
    if (const Methods* m = UsableMethods(t, rt::kMarshalText, addr, false); m && m->MarshalText) p.text[addr] = m;
  p.known[addr] = true;
}

errors::Status Encoder::marshalInterface(Type t, const void* v, const StartElement& start) {
  if (ntags_ == tags_.size()) tags_.emplace_back();
  // An empty name is pushed as a barrier, since the method gets this encoder and could otherwise
  // close its caller's elements. writeEnd refuses to go past it, so ntags_ cannot end up below n.
  tags_[ntags_++] = Name{};
  const std::size_t n = ntags_;
  if (auto st = FindMethods(t)->MarshalXML(v, *this, start); !st) return st;
  // Anything above the barrier is an element the method opened and did not close.
  if (ntags_ > n)
    return errors::Fail(errors::New(fmt::format("xml: {}.MarshalXML wrote invalid XML: <{}> not closed",
                                                ReceiverType(t), tags_[ntags_ - 1].Local)));
  --ntags_;
  return {};
}

errors::Status Encoder::marshalTextInterface(Type t, const void* v, const StartElement& start) {
  TokenRef ref;
  LoadStart(start, ref);
  // The start tag is written before the text is asked for, so if MarshalText fails, the tag is
  // already in the buffer.
  if (auto st = writeStart(ref); !st) return st;
  auto text = FindMethods(t)->MarshalText(v);
  if (!text) return errors::Fail(text.error());
  writeEscaped(*text);
  return writeEnd(NameRef{start.Name.Space, start.Name.Local});
}

errors::Status Encoder::writeSimple(Type t, const void* v) {
  // Strings and byte slices are escaped directly from the value, which spares the copy that
  // MarshalSimple would make.
  switch (t.kind()) {
    case Kind::kString:
      writeEscaped(*static_cast<const std::string*>(v));
      return {};
    case Kind::kSlice:
      if (t.Elem().kind() == Kind::kUint8) {
        const auto& s = *static_cast<const rt::SliceData*>(v);
        auto bytes = ByteText(std::string_view(static_cast<const char*>(s.data), s.len));
        if (!bytes) return errors::Fail(bytes.error());
        writeEscaped(*bytes);
        return {};
      }
      break;
    default:
      break;
  }
  auto text = MarshalSimple(t, v);
  if (!text) return errors::Fail(text.error());
  writeEscaped(*text);
  return {};
}

// The order of the steps matters: emptiness is judged on the value as the field holds it, then
// pointers are followed, then the value's own methods come ahead of the built-in forms.
errors::Status Encoder::marshalValue(Type t, const void* v, const FieldInfo* finfo, const StartElement* tmpl,
                                     bool addr) {
  if (tmpl && tmpl->Name.Local.empty())
    return errors::Fail(errors::New("xml: EncodeElement of StartElement with missing name"));
  // An absent value writes nothing and counts as success.
  if (!v || !t.valid()) return {};
  // Nested values recurse through here, so deep data could exhaust the stack. The same call is
  // then repeated on a fresh stack, or fails with an error if there is none.
  if (platform::stack::Short()) [[unlikely]]
    return platform::stack::OnFreshStack([&] { return marshalValue(t, v, finfo, tmpl, addr); },
                                         [] { return errors::Status(errors::Fail(errors::New(kNoFreshStack))); });
  // This must come before Indirect: with omit-empty, a null pointer is dropped but a pointer to 0
  // is still written.
  if (finfo && (finfo->flags & fOmitEmpty) && IsEmptyValue(t, v)) return {};
  if (!Indirect(t, v, addr)) return {};

  TypePlan& p = plan(t);
  // What a value of a type nobody knew held is gone: writing its name alone would send another
  // value in its place.
  if (p.unknown) [[unlikely]]
    return errors::Fail(errors::New("xml: cannot write a value of an unknown type (" +
                                    static_cast<const rt::UnknownValue*>(v)->Described() + ")"));
  planMethods(p, t, addr);
  if (p.xml[addr]) return marshalInterface(t, v, defaultStart(t, finfo, tmpl));
  if (p.text[addr]) return marshalTextInterface(t, v, defaultStart(t, finfo, tmpl));

  // A list has no element of its own: its items are written one after another under the same field
  // or template name, and an empty list writes nothing. Byte lists are written as one text further
  // down.
  if ((p.kind == Kind::kSlice || p.kind == Kind::kArray) && p.elemKind != Kind::kUint8) {
    Type et = p.elem;
    // finfo goes along to the items, so omit-empty applies to them too: a list of 0 and 5 writes a
    // single element, for 5.
    if (p.kind == Kind::kSlice) {
      const auto& s = *static_cast<const rt::SliceData*>(v);
      const std::size_t es = et.Size();
      for (std::size_t i = 0; i < s.len; ++i)
        if (auto st = marshalValue(et, static_cast<const char*>(s.data) + i * es, finfo, tmpl, true); !st) return st;
    } else {
      // Array items lie inside the array and are addressable only if it is; slice items are always
      // passed as addressable.
      for (std::size_t i = 0; i < t.Len(); ++i)
        if (auto st = marshalValue(et, static_cast<const char*>(v) + i * et.Size(), finfo, tmpl, addr); !st)
          return st;
    }
    return {};
  }

  // Only records have fields; other kinds share the empty table without a cache lookup.
  static const TypeInfo kNoFields;
  if (p.kind == Kind::kStruct && !p.tinfo) {
    auto tinfoOr = GetTypeInfo(t);
    if (!tinfoOr) return errors::Fail(tinfoOr.error());
    p.tinfo = std::move(*tinfoOr);
  }
  const TypeInfo& tinfo = p.kind == Kind::kStruct ? *p.tinfo : kNoFields;

  // The start tag refers to texts that outlive this call: the template, the tables, the value.
  TokenRef& start = start_;
  // start_ is one object shared by the whole encoder, so its contents count only until writeStart
  // below; marshalling the content may fill it again.
  start.Reset();
  start.kind = TokenKind::kStart;
  start.name = NameRef{};
  // The name is taken from the template, else the tag of the XmlName field, else the value that
  // field holds, else the field being written, else the type. A type with no name then gives an
  // error.
  if (tmpl) {
    start.name = NameRef{tmpl->Name.Space, tmpl->Name.Local};
    for (const auto& a : tmpl->Attr) start.attr.push_back(AttrRef{NameRef{a.Name.Space, a.Name.Local}, a.Value});
  } else if (tinfo.XmlName) {
    if (!tinfo.XmlName->Name.empty()) {
      start.name = NameRef{tinfo.XmlName->Xmlns, tinfo.XmlName->Name};
    } else {
      auto [fv, ft] = tinfo.XmlName->value(t, const_cast<void*>(v), false);
      if (fv && ft == NameType() && !static_cast<const Name*>(fv)->Local.empty()) {
        const auto& n = *static_cast<const Name*>(fv);
        start.name = NameRef{n.Space, n.Local};
      }
    }
  }
  if (start.name.Local.empty() && finfo) start.name = NameRef{finfo->Xmlns, finfo->Name};
  if (start.name.Local.empty()) {
    start.name = NameRef{{}, t.Name()};
    if (start.name.Local.empty()) return errors::Fail(errors::Error(std::make_shared<UnsupportedTypeError>(t)));
  }

  // Attributes are collected before anything is written, since they belong in the start tag;
  // marshalStruct skips them later.
  for (const FieldInfo* fip : tinfo.Ordered) {
    const FieldInfo& fi = *fip;
    if (!(fi.flags & fAttr)) continue;
    auto [fv, ft] = fi.value(t, const_cast<void*>(v), false);
    if (!fv) continue;
    if ((fi.flags & fOmitEmpty) && IsEmptyValue(ft, fv)) continue;
    // An interface holding nothing gives no attribute at all, rather than an empty one.
    if (ft.kind() == Kind::kInterface && !static_cast<const rt::AnyData*>(fv)->type.valid()) continue;
    if (auto st = marshalAttr(start, NameRef{fi.Xmlns, fi.Name}, ft, fv, true); !st)
      return errors::Fail(InField(st.error(), t, fi));
  }

  if (finfo && (finfo->flags & fTypeAttr)) {
    // A value of a type without a schema name (a map a JSON peer named, held in a slot of any
    // value) cannot be written: an error, not the programming error of typeToString.
    if (p.typeName.empty()) {
      auto name = SchemaName(t);
      if (!name) return errors::Fail(errors::Error(std::make_shared<UnsupportedTypeError>(t)));
      p.typeName = *std::move(name);
    }
    start.attr.push_back(AttrRef{NameRef{kSchemaInstanceNamespace, "type"}, p.typeName});
  }

  // Inside a parent with a default namespace, an element without one would inherit it. The added
  // xmlns="" takes the element out of that namespace. The top of tags_ is still the parent here,
  // as writeStart has not run yet.
  if (tinfo.XmlName && tinfo.XmlName->Name.empty() && tinfo.XmlName->Xmlns.empty() && start.name.Space.empty() &&
      ntags_ > 0 && !tags_[ntags_ - 1].Space.empty())
    start.attr.push_back(AttrRef{NameRef{{}, "xmlns"}, {}});

  // The name is copied out for the end tag, because nested values overwrite start_ while the
  // content is written.
  const NameRef name = start.name;
  if (auto st = writeStart(start); !st) return st;
  if (p.kind == Kind::kStruct) {
    if (auto st = marshalStruct(tinfo, t, v); !st) return st;
  } else if (auto st = writeSimple(t, v); !st) {
    return st;
  }
  if (auto st = writeEnd(name); !st) return st;
  return cachedWriteError();
}

errors::Status Encoder::marshalAttr(TokenRef& start, NameRef name, Type t, const void* v, bool addr) {
  if (const Methods* m = UsableMethods(t, rt::Method{}, addr, false); m && m->MarshalXMLAttr) {
    auto a = m->MarshalXMLAttr(v, Name{std::string(name.Space), std::string(name.Local)});
    if (!a) return errors::Fail(a.error());
    // A method can leave the attribute out by returning one without a name.
    if (!a->Name.Local.empty()) {
      // Attributes hold only views, so text made here needs strings that live as long as start.
      // The three references are used together after the last Own call, so Own must not move
      // strings it gave out earlier.
      std::string& space = start.Own();
      space = std::move(a->Name.Space);
      std::string& local = start.Own();
      local = std::move(a->Name.Local);
      std::string& value = start.Own();
      value = std::move(a->Value);
      start.attr.push_back(AttrRef{NameRef{space, local}, value});
    }
    return {};
  }
  if (const Methods* m = UsableMethods(t, rt::kMarshalText, addr, false); m && m->MarshalText) {
    auto text = m->MarshalText(v);
    if (!text) return errors::Fail(text.error());
    std::string& value = start.Own();
    value = std::move(*text);
    start.attr.push_back(AttrRef{name, value});
    return {};
  }
  // One level is followed here, not a chain: a pointer to a pointer without methods of its own
  // ends in MarshalSimple's error.
  if (t.kind() == Kind::kPointer) {
    const void* p = static_cast<const rt::PtrData*>(v)->p;
    if (!p) return {};
    t = t.Elem();
    v = p;
    addr = true;
  } else if (t.kind() == Kind::kInterface) {
    const auto& a = *static_cast<const rt::AnyData*>(v);
    if (!a.type.valid()) return {};
    t = a.type;
    v = a.p;
    addr = false;
  }
  // Each item adds an attribute of its own. Attr items bring their own names; other items get the
  // name passed in.
  if (t.kind() == Kind::kSlice && t.Elem().kind() != Kind::kUint8) {
    Type et = t.Elem();
    const auto& s = *static_cast<const rt::SliceData*>(v);
    for (std::size_t i = 0; i < s.len; ++i)
      if (auto st = marshalAttr(start, name, et, rt::SliceAt(et, s, i), true); !st) return st;
    return {};
  }
  // The name passed in is ignored, as the value carries its own; one without a local name is
  // dropped later by writeStart.
  if (t == AttrType()) {
    const auto& a = *static_cast<const Attr*>(v);
    start.attr.push_back(AttrRef{NameRef{a.Name.Space, a.Name.Local}, a.Value});
    return {};
  }
  if (t.kind() == Kind::kString) {
    // Refers to the string in the value without copying it; the value outlives the start tag.
    start.attr.push_back(AttrRef{name, *static_cast<const std::string*>(v)});
    return {};
  }
  auto text = MarshalSimple(t, v);
  if (!text) return errors::Fail(text.error());
  std::string& value = start.Own();
  value = std::move(*text);
  start.attr.push_back(AttrRef{name, value});
  return {};
}

errors::Status Encoder::marshalStruct(const TypeInfo& tinfo, Type t, const void* v) {
  std::vector<std::string_view> stack;  // open parent elements of annotation paths
  // Closes open parents down to the part shared with the next field. With a and b open and parents
  // a, c, split is 1: </b> is written, a stays open, and the caller opens c.
  auto trim = [&](const std::vector<std::string>& parents) -> errors::Status {
    std::size_t split = 0;
    while (split < parents.size() && split < stack.size() && parents[split] == stack[split]) ++split;
    // The innermost element is closed first, the order in which writeEnd expects the names.
    for (std::size_t i = stack.size(); i > split; --i)
      if (auto st = writeEnd(NameRef{{}, stack[i - 1]}); !st) return st;
    stack.resize(split);
    return {};
  };

  // Omit runs parallel to Ordered, one probe per field, so both are read with the same index.
  for (std::size_t i = 0; i < tinfo.Ordered.size(); ++i) {
    // An empty field left out is passed over on its compact probe alone: any parent elements
    // open before it are closed by the next field written, or at the end.
    const OmitProbe& probe = tinfo.Omit[i];
    // A kind whose emptiness cannot be told from the kind alone counts as not empty here;
    // marshalValue looks at it again with the full type.
    if (probe.kind != Kind::kInvalid &&
        IsEmptyOfKind(probe.kind, static_cast<const char*>(v) + probe.offset).value_or(false))
      continue;
    const FieldInfo& fi = *tinfo.Ordered[i];
    if (fi.flags & fAttr) continue;
    auto [fvp, ft] = fi.value(t, const_cast<void*>(v), false);
    if (!fvp) continue;
    const void* fv = fvp;
    const std::uint16_t mode = fi.flags & fMode;

    if (mode == fCDATA || mode == fCharData) {
      if (auto st = trim(fi.parents); !st) return st;
      std::string text;
      // MarshalText is tried on the field as it stands, before pointers are followed, and comes
      // ahead of the built-in text form.
      if (const Methods* m = UsableMethods(ft, rt::kMarshalText, true, false); m && m->MarshalText) {
        auto r = m->MarshalText(fv);
        if (!r) return errors::Fail(r.error());
        text = std::move(*r);
      } else {
        bool addr = true;
        if (Indirect(ft, fv, addr)) {
          // Kinds outside this list, and absent values, leave the text empty: nothing is written
          // and no error is given.
          bool simple = false;
          switch (ft.kind()) {
            case Kind::kBool: case Kind::kInt8: case Kind::kInt16: case Kind::kInt32: case Kind::kInt64:
            case Kind::kUint8: case Kind::kUint16: case Kind::kUint32: case Kind::kUint64:
            case Kind::kFloat32: case Kind::kFloat64: case Kind::kString:
              simple = true;
              break;
            case Kind::kSlice:
              simple = ft.Elem().kind() == Kind::kUint8;
              break;
            default:
              break;
          }
          if (simple) {
            auto r = MarshalSimple(ft, fv);
            if (!r) return errors::Fail(InField(r.error(), t, fi));
            text = std::move(*r);
          }
        }
      }
      if (mode == fCDATA) {
        // The section is appended to buf_ without going through write, so the closed and error
        // checks are made here.
        if (closed_ && !err_) err_ = errors::New("use of closed Encoder");
        if (!err_ && !text.empty()) {
          StringWriter sw(buf_);
          (void)emitCDATA(sw, text);
        }
      } else {
        writeEscaped(text);
      }
      continue;
    }

    if (mode == fComment) {
      if (auto st = trim(fi.parents); !st) return st;
      bool addr = true;
      Indirect(ft, fv, addr);
      if (!(ft.kind() == Kind::kString || (ft.kind() == Kind::kSlice && ft.Elem().kind() == Kind::kUint8)))
        return errors::Fail(errors::New(fmt::format("xml: bad type for comment field of {}", t.String())));
      auto r = MarshalSimple(ft, fv);
      if (!r) return errors::Fail(InField(r.error(), t, fi));
      std::string text = std::move(*r);
      // An empty comment is left out entirely, before any indentation is written.
      if (text.empty()) continue;
      writeIndent(0);
      write("<!--");
      if (text.find("--") != std::string::npos)
        return errors::Fail(errors::New("xml: comments must not contain \"--\""));
      write(text);
      // Without the space, a text ending in '-' would run into the closing marker: "a-" becomes
      // <!--a- -->.
      if (text.back() == '-') writeByte(' ');
      write("-->");
      continue;
    }

    if (mode == fInnerXML) {
      // Works on copies, so that a value which is neither bytes nor string still reaches
      // marshalValue below with its original type and pointer.
      Type it = ft;
      const void* iv = fv;
      bool addr = true;
      if (Indirect(it, iv, addr)) {
        if (it == rt::Bytes()) {
          const auto& s = *static_cast<const rt::SliceData*>(iv);
          // Goes out unescaped and unchecked: the value must itself be well-formed XML for this
          // place.
          write(std::string_view(static_cast<const char*>(s.data), s.len));
          continue;
        }
        if (it == rt::String()) {
          write(*static_cast<const std::string*>(iv));
          continue;
        }
      }
    } else if (mode == fElement || mode == (fElement | fAny)) {
      if (auto st = trim(fi.parents); !st) return st;
      if (fi.parents.size() > stack.size()) {
        // Parents are opened only for a value that is there; an absent one would otherwise leave
        // an empty parent element behind.
        const bool absent = (ft.kind() == Kind::kPointer && !static_cast<const rt::PtrData*>(fv)->p) ||
                            (ft.kind() == Kind::kInterface && !static_cast<const rt::AnyData*>(fv)->type.valid());
        if (!absent) {
          for (std::size_t i = stack.size(); i < fi.parents.size(); ++i) {
            TokenRef parent;
            parent.kind = TokenKind::kStart;
            // Parent elements carry no namespace, which is why trim closes them with an empty one;
            // writeEnd compares both parts of the name.
            parent.name = NameRef{{}, fi.parents[i]};
            if (auto st = writeStart(parent); !st) return st;
            stack.push_back(fi.parents[i]);
          }
        }
      }
    }
    // Passing the field gives the value its element name and flags, and no template takes
    // precedence over them.
    if (auto st = marshalValue(ft, fv, &fi, nullptr, true); !st) return errors::Fail(InField(st.error(), t, fi));
  }
  // With no parents to share, this closes whatever parent elements are still open, so the record's
  // own end tag matches.
  if (auto st = trim({}); !st) return st;
  return cachedWriteError();
}

errors::Result<std::string> Marshal(Type t, const void* v) {
  // The encoder appends to this string and must not outlive it, so it lives in an inner scope and
  // is gone before the result is returned. On failure the partial text is discarded.
  std::string out;
  {
    Encoder enc(out);
    if (auto st = enc.Encode(t, v); !st) return errors::Fail(st.error());
    if (auto st = enc.Close(); !st) return errors::Fail(st.error());
  }
  return out;
}

}  // namespace stratolink::oxla25::xml
