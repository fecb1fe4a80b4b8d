#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "platform/gocompat/floatconv.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/rtype/fieldset.h"
#include "platform/rtype/unknown.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"
#include "stratolink/oxla25/xml/methods.h"
#include "stratolink/oxla25/xml/stack.h"
#include "stratolink/oxla25/xml/typeinfo.h"

namespace stratolink::oxla25::xml {
namespace {

namespace rt = platform::rtype;
using K = rt::Kind;
using rt::Type;

errors::Error Fault(std::string msg) { return errors::New(std::move(msg)); }

// An element's name or namespace in an error: as it is when printable, else quoted, and cut; the
// input may hold anything and of any size.
using platform::gocompat::ServerText;

std::string ReceiverTypeName(Type t) {
  if (!t.Name().empty()) return t.String();
  return "(" + t.String() + ")";
}

bool IsSchemaInstanceType(const NameRef& n) {
  return n.Local == "type" && (n.Space == kSchemaInstanceNamespace || n.Space == "xsi");
}

bool IsBytes(Type t) { return t.kind() == K::kSlice && t.Elem().kind() == K::kUint8; }

// The value of the element's first xsi:type attribute; empty without one.
std::string_view SchemaInstanceType(const TokenRef& start) {
  for (const auto& a : start.attr)
    if (IsSchemaInstanceType(a.Name)) return a.Value;
  return {};
}

// What the text of a plain value is: a type named for a plain slot must give text of the same
// sort (any integer or float for a number, any text type for text).
enum class TextSort { kNone, kBool, kNumber, kText, kBytes, kTime };

TextSort SortOf(Type t) {
  if (rt::IsNumber(t.kind())) return TextSort::kNumber;
  switch (t.kind()) {
    case K::kBool:
      return TextSort::kBool;
    case K::kString:
      return TextSort::kText;
    case K::kSlice:
      return t.Elem().kind() == K::kUint8 ? TextSort::kBytes : TextSort::kNone;
    case K::kStruct:
      return (t.Flags() & rt::kOpaque) ? TextSort::kTime : TextSort::kNone;
    default:
      return TextSort::kNone;
  }
}

// Whether a value of the slot type may be read from an element whose xsi:type names the type
// named: the slot's own type, a record derived from the slot's record (read as the slot's, its
// own members skipped), or for a plain slot a type whose text is of the same sort.
bool NamedTypeFits(Type slot, Type named) {
  if (named == slot) return true;
  if (named.kind() == K::kInterface) {
    // A name of a base slot (a fault's alias) stands for the base record; the empty interface
    // says nothing.
    named = named.InterfaceRecord();
    if (!named.valid()) return true;
  }
  const TextSort sort = SortOf(slot);
  if (sort != TextSort::kNone) return SortOf(named) == sort;
  return slot.kind() == K::kStruct && named.kind() == K::kStruct && named.Contains(slot);
}

// A list this long that is full has its members after it counted in the input, so that it grows
// once to the size it will have; shorter lists grow by half.
constexpr std::size_t kCountedListLength = 32;

// The elements named local that follow in rest, at the level where rest begins (after a start
// tag of one, which `open` says has not been closed yet), up to the end tag of the enclosing
// element: a quick pass over the markup, for a guess of a list's size only. `scanned` gets how
// far the pass went; the caller gives a rest cut short when it may not go further.
std::size_t CountSiblings(std::string_view rest, std::string_view local, bool open,
                          std::size_t& scanned) {
  std::size_t count = 0;
  scanned = rest.size();
  int depth = open ? 1 : 0;
  auto skip_past = [&](std::size_t from, std::string_view end) {
    const std::size_t at = rest.find(end, from);
    return at == std::string_view::npos ? rest.size() : at + end.size();
  };
  for (std::size_t i = rest.find('<'); i < rest.size(); i = rest.find('<', i)) {
    const std::string_view tail = rest.substr(i);
    if (tail.starts_with("</")) {
      if (depth == 0) {
        scanned = i;
        break;
      }
      --depth;
      i = skip_past(i, ">");
    } else if (tail.starts_with("<!--")) {
      i = skip_past(i + 4, "-->");
    } else if (tail.starts_with("<![CDATA[")) {
      i = skip_past(i + 9, "]]>");
    } else if (tail.starts_with("<?")) {
      i = skip_past(i + 2, "?>");
    } else if (tail.starts_with("<!")) {
      i = skip_past(i + 2, ">");
    } else {
      auto ends_name = [&](std::size_t at) {
        return at >= rest.size() || rest[at] == '>' || rest[at] == '/' || rest[at] == ' ' ||
               rest[at] == '\t' || rest[at] == '\n' || rest[at] == '\r';
      };
      std::size_t end = i + 1;
      if (rest.compare(end, local.size(), local) == 0 && ends_name(end + local.size())) {
        // The members' own name, without a prefix: the usual case, read without a walk.
        end += local.size();
        if (depth == 0) ++count;
      } else {
        while (!ends_name(end)) ++end;
        std::string_view name = rest.substr(i + 1, end - i - 1);
        if (const std::size_t colon = name.find(':'); colon != std::string_view::npos)
          name.remove_prefix(colon + 1);
        if (depth == 0 && name == local) ++count;
      }
      // To the tag's end; '>' inside a quoted attribute value does not end it.
      for (;;) {
        const std::size_t gt = rest.find('>', end);
        if (gt == std::string_view::npos) {
          end = rest.size();
          break;
        }
        std::size_t quote = end;
        while (quote < gt && rest[quote] != '"' && rest[quote] != '\'') ++quote;
        if (quote == gt) {
          end = gt;
          break;
        }
        const std::size_t closing = rest.find(rest[quote], quote + 1);
        end = closing == std::string_view::npos ? rest.size() : closing + 1;
      }
      if (end >= rest.size()) break;
      if (rest[end - 1] != '/') ++depth;
      i = end + 1;
    }
  }
  return count;
}

// The primitive schema names, after one leading "xs:" or "xsd:".
Type StringToType(std::string_view name) {
  if (name.starts_with("xsd:"))
    name.remove_prefix(4);
  else if (name.starts_with("xs:"))
    name.remove_prefix(3);
  if (name == "boolean") return rt::Bool();
  if (name == "byte") return rt::Int8();
  if (name == "short") return rt::Int16();
  if (name == "int") return rt::Int32();
  if (name == "long") return rt::Int64();
  if (name == "unsignedByte") return rt::Uint8();
  if (name == "unsignedShort") return rt::Uint16();
  if (name == "unsignedInt") return rt::Uint32();
  if (name == "unsignedLong") return rt::Uint64();
  if (name == "float") return rt::Float32();
  if (name == "double") return rt::Float64();
  if (name == "string") return rt::String();
  if (name == "dateTime") return rt::TimeType();
  if (name == "base64Binary") return rt::Bytes();
  return Type();
}

void SetBytes(Type t, void* v, std::string_view data) {
  auto& s = *static_cast<rt::SliceData*>(v);
  rt::SliceResize(t.Elem(), s, data.size());
  if (data.empty()) {
    if (!s.data) s.data = rt::EmptySliceData();
  } else {
    std::memcpy(s.data, data.data(), data.size());
  }
}

// What the pointer at v points to, a new zero elem first when it is null.
void* Pointee(Type elem, void* v) {
  auto& p = *static_cast<rt::PtrData*>(v);
  if (!p.p) p.p = rt::New(elem);
  return p.p;
}

template <class T>
errors::Status StoreInt(void* v, std::string_view text, int bits) {
  if (text.empty()) {
    *static_cast<T*>(v) = 0;
    return {};
  }
  auto n = platform::gocompat::ParseInt(platform::gocompat::TrimSpace(text), 10, bits);
  if (!n) return errors::Fail(n.error());
  *static_cast<T*>(v) = static_cast<T>(*n);
  return {};
}

// An unsigned integer of the given width; a text with a leading '-' is read as a signed number
// of that width and kept as its two's-complement bit pattern (-1 into 8 bits is 255).
template <class T>
errors::Status StoreUint(void* v, std::string_view text, int bits) {
  auto& out = *static_cast<T*>(v);
  if (text.empty()) {
    out = 0;
    return {};
  }
  if (text[0] == '-') {
    auto n = platform::gocompat::ParseInt(text, 10, bits);
    if (!n) return errors::Fail(n.error());
    out = static_cast<T>(*n);
    return {};
  }
  auto n = platform::gocompat::ParseUint(platform::gocompat::TrimSpace(text), 10, bits);
  if (!n) return errors::Fail(n.error());
  out = static_cast<T>(*n);
  return {};
}

}  // namespace

// Plain values from text.
errors::Status copyValue(Type t, void* v, std::string_view text) {
  if (t.kind() == K::kPointer) {
    t = t.Elem();
    v = Pointee(t, v);
  }
  using platform::gocompat::TrimSpace;
  switch (t.kind()) {
    case K::kInt8:
      return StoreInt<std::int8_t>(v, text, 8);
    case K::kInt16:
      return StoreInt<std::int16_t>(v, text, 16);
    case K::kInt32:
      return StoreInt<std::int32_t>(v, text, 32);
    case K::kInt64:
      return StoreInt<std::int64_t>(v, text, 64);
    case K::kUint8:
      return StoreUint<std::uint8_t>(v, text, 8);
    case K::kUint16:
      return StoreUint<std::uint16_t>(v, text, 16);
    case K::kUint32:
      return StoreUint<std::uint32_t>(v, text, 32);
    case K::kUint64:
      return StoreUint<std::uint64_t>(v, text, 64);
    case K::kFloat32:
    case K::kFloat64: {
      const int bits = t.kind() == K::kFloat32 ? 32 : 64;
      double f = 0;
      if (!text.empty()) {
        auto r = platform::gocompat::ParseFloat(TrimSpace(text), bits);
        if (!r) return errors::Fail(r.error());
        f = *r;
      }
      if (bits == 32)
        *static_cast<float*>(v) = static_cast<float>(f);
      else
        *static_cast<double*>(v) = f;
      return {};
    }
    case K::kBool: {
      bool b = false;
      if (!text.empty()) {
        auto r = platform::gocompat::ParseBool(TrimSpace(text));
        if (!r) return errors::Fail(r.error());
        b = *r;
      }
      *static_cast<bool*>(v) = b;
      return {};
    }
    case K::kString:
      static_cast<std::string*>(v)->assign(text);
      return {};
    case K::kSlice:
      if (t.Elem().kind() == K::kUint8) {
        SetBytes(t, v, text);
        return {};
      }
      break;
    default:
      break;
  }
  return errors::Fail(Fault("cannot unmarshal into " + t.String()));
}

Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;

Decoder::TypePlan& Decoder::plan(Type t) {
  if (!plans_) plans_ = std::make_unique<PlanCache>();
  const std::pair<const void*, std::uint32_t> key{t.package(), t.index()};
  auto& slot =
      plans_->front[(reinterpret_cast<std::uintptr_t>(key.first) / 8 + key.second * 7) % 64];
  if (slot.plan && slot.pkg == key.first && slot.index == key.second) return *slot.plan;
  auto [it, fresh] = plans_->plans.try_emplace(key);
  TypePlan& p = it->second;
  if (fresh) {
    p.kind = t.kind();
    if (p.kind == K::kPointer || p.kind == K::kSlice) {
      p.elem = t.Elem();
      p.elemKind = p.elem.kind();
    }
    p.opaque = p.kind == K::kStruct && (t.Flags() & rt::kOpaque);
    p.isName = t == NameType();
    p.isAttr = t == AttrType();
    if (const Methods* m = UsableMethods(t, rt::kUnmarshalXML, true, false); m && m->UnmarshalXML)
      p.xml = m;
    if (const Methods* m = UsableMethods(t, rt::kUnmarshalText, true, false); m && m->UnmarshalText)
      p.text = m;
    if (const Methods* m = UsableMethods(t, rt::Method{}, true, false); m && m->UnmarshalXMLAttr)
      p.attr = m;
  }
  slot = PlanCache::Slot{key.first, key.second, &p};
  return p;
}

errors::Status Decoder::DecodeElement(Type t, void* target, const StartElement* start) {
  if (t.kind() != K::kPointer) return errors::Fail(Fault("non-pointer passed to Unmarshal"));
  void* v = target ? static_cast<rt::PtrData*>(target)->p : nullptr;
  if (!v) return errors::Fail(Fault("nil pointer passed to Unmarshal"));
  // An element that fails to decode leaves the target as it was: no list half filled, no record
  // with some fields of the element and not others.
  rt::Restorer before(t.Elem(), v);
  auto kept = [&](errors::Status st) {
    if (st) before.Keep();
    return st;
  };
  TokenRef first;
  if (start) {
    LoadStart(*start, first);
    return kept(unmarshal(t.Elem(), v, first, 0));
  }
  for (;;) {
    if (auto st = next(first); !st) return st;
    if (first.kind == TokenKind::kStart) return kept(unmarshal(t.Elem(), v, first, 0));
  }
}

errors::Status Decoder::Skip() { return skipElement(nullptr); }

errors::Status Decoder::skipElement(bool* content, std::string* text) {
  int depth = 0;
  bool element = false;
  for (;;) {
    if (auto st = next(skipTok_); !st) return st;
    if (skipTok_.kind == TokenKind::kStart) {
      ++depth;
      element = true;
      if (content) *content = true;
      if (text) text->clear();
    } else if (skipTok_.kind == TokenKind::kEnd) {
      if (depth == 0) return {};
      --depth;
    } else if (content && skipTok_.kind == TokenKind::kCharData) {
      if (text && !element) text->append(skipTok_.data);
      if (!*content) *content = !platform::gocompat::TrimSpace(skipTok_.data).empty();
    }
  }
}

Type Decoder::namedType(std::string_view name) const {
  if (Type t = StringToType(name); t.valid()) return t;
  if (TypeFunc)
    if (auto found = TypeFunc(name)) return *found;
  return Type();
}

Type Decoder::typeForElement(Type declared, const TokenRef& start) {
  const std::string_view named = SchemaInstanceType(start);
  // No name at all (an element of a slot of any value without xsi:type) names no type: not looked
  // up.
  if (const std::string_view name = named.empty() ? declared.Name() : named; !name.empty())
    if (Type t = namedType(name); t.valid()) return t;
  // A record of a type this side does not know, in a slot of a base record (a newer server's
  // device in a device list, say), is read as that base: what it shares with its base (a
  // device's key and unit) is kept and the rest is skipped. A slot of any value has no type of
  // its own: the caller keeps the name instead.
  return declared.InterfaceRecord();
}

errors::Status Decoder::chargeValue(Type t) { return chargeBytes(t.Size()); }

rt::Budget& Decoder::budget() {
  budget_.max =
      MaxValueBytes
          ? MaxValueBytes
          : rt::Budget::ForText(knownSize_ ? *knownSize_ : static_cast<std::size_t>(offset())).max;
  return budget_;
}

errors::Error Decoder::overBudget() const {
  return Fault(fmt::format("xml: decoded values exceed {} bytes", budget_.max));
}

errors::Status Decoder::chargeBytes(std::size_t n) {
  if (!budget().Charge(n)) return errors::Fail(overBudget());
  return {};
}

errors::Status Decoder::unmarshalInterface(Type t, void* v, const TokenRef& ref) {
  // The method reads on, so the start tag it gets (and the message below) need their own copy.
  const StartElement start = ToStart(ref);
  pushEOF();
  ++unmarshalDepth;
  auto st = FindMethods(t)->UnmarshalXML(v, *this, start);
  --unmarshalDepth;
  if (!st) {
    popEOF();
    return st;
  }
  if (!popEOF())
    return errors::Fail(
        Fault(fmt::format("xml: {}.UnmarshalXML did not consume entire <{}> element",
                          ReceiverTypeName(t), ServerText(start.Name.Local))));
  return {};
}

errors::Status Decoder::unmarshalTextInterface(Type t, void* v) {
  textBuf_.clear();
  int depth = 1;
  while (depth > 0) {
    if (auto st = next(textTok_); !st) return st;
    if (textTok_.kind == TokenKind::kCharData) {
      if (depth == 1) textBuf_ += textTok_.data;
    } else if (textTok_.kind == TokenKind::kStart) {
      ++depth;
    } else if (textTok_.kind == TokenKind::kEnd) {
      --depth;
    }
  }
  return FindMethods(t)->UnmarshalText(v, textBuf_);
}

errors::Status Decoder::unmarshalAttr(Type t, void* v, const AttrRef& attr) {
  const TypePlan* tp = &plan(t);
  if (tp->kind == K::kPointer) {
    t = tp->elem;
    v = Pointee(t, v);
    tp = &plan(t);
  }
  if (tp->attr) return tp->attr->UnmarshalXMLAttr(v, ToAttr(attr));
  if (tp->text) return tp->text->UnmarshalText(v, attr.Value);
  if (tp->kind == K::kSlice && tp->elemKind != K::kUint8) {
    Type et = tp->elem;
    auto& s = *static_cast<rt::SliceData*>(v);
    const std::size_t n = s.len;
    auto member = appendMember(et, s, {});
    if (!member) return errors::Fail(member.error());
    if (auto st = unmarshalAttr(et, *member, attr); !st) {
      rt::SliceResize(et, s, n);
      return st;
    }
    return {};
  }
  if (tp->isAttr) {
    *static_cast<Attr*>(v) = ToAttr(attr);
    return {};
  }
  return copyValue(t, v, attr.Value);
}

struct UnmarshalSlot {
  Type t;
  void* v = nullptr;
  const Methods* text = nullptr;  // the text slot's UnmarshalText
};

struct UnmarshalLevel {
  UnmarshalSlot text, comment, any, inner;
  std::string data, commentData;
  const TypeInfo* tinfo = nullptr;   // held by the decoder's plan of the record type
  const FieldInfo* child = nullptr;  // the field the child being decoded goes into, for messages
  TokenRef tok;
  // A record's fields that hold one value (by index into tinfo->Ordered, from the plan) and
  // those of them filled so far; whether the catch-all target holds one value and has it.
  const std::vector<std::uint8_t>* single = nullptr;
  rt::FieldSet filled;
  bool anySingle = false, anyFilled = false;
  void Clear() {
    text = comment = any = inner = UnmarshalSlot{};
    data.clear();
    commentData.clear();
    tinfo = nullptr;
    child = nullptr;
    single = nullptr;
    anySingle = anyFilled = false;
  }
  /// Notes that field i receives an element; whether it holds one value and had one already.
  bool Refills(std::size_t i) { return single && (*single)[i] && filled.TestAndSet(i); }
};

struct Decoder::ElementStates {
  std::vector<std::unique_ptr<UnmarshalLevel>> levels;
  UnmarshalLevel& At(std::size_t i) {
    while (levels.size() <= i) levels.push_back(std::make_unique<UnmarshalLevel>());
    return *levels[i];
  }
};

errors::Result<void*> Decoder::appendMember(Type et, rt::SliceData& s, std::string_view local) {
  // A long list that is full grows to hold the members that follow in the input as well.
  std::size_t expect = 0;
  if (knownSize_ && !local.empty() && s.len >= kCountedListLength && s.len == s.cap &&
      bufBase_ == 0 && inlen_ == *knownSize_) {
    // The passes of one input together read it twice at most: a list inside the members of
    // another is not read again for every level, and what is left unread is only guessed low.
    if (!countAllowance_) countAllowance_ = 2 * *knownSize_;
    const std::string_view read(inbuf_.data(), inpos_);
    const bool open = !read.ends_with("/>");
    std::size_t scanned = 0;
    const std::string_view rest = std::string_view(inbuf_.data(), inlen_).substr(inpos_);
    expect = s.len + 1 + CountSiblings(rest.substr(0, *countAllowance_), local, open, scanned);
    *countAllowance_ -= scanned;
  }
  void* member = rt::SliceAppendZero(et, s, expect, budget());
  if (!member) return errors::Fail(overBudget());
  return member;
}

namespace {

[[gnu::noinline, gnu::cold]] errors::Error NotConcrete(Type found, const std::string& path) {
  return Fault(fmt::format("xml: type {} of {} is not a concrete type", found.String(), path));
}

[[gnu::noinline, gnu::cold]] errors::Error DoesNotFit(Type found, Type slot,
                                                      const std::string& path) {
  return Fault(
      fmt::format("xml: type {} of {} does not fit {}", found.String(), path, slot.String()));
}

[[gnu::noinline, gnu::cold]] errors::Error SecondElement(const TokenRef& child,
                                                         const std::string& path) {
  return Fault(fmt::format("xml: element <{}> given twice for {}, which holds one value",
                           ServerText(child.name.Local), path));
}

// Whether a field of type t takes one element only: anything but a list (a byte list is text).
bool HoldsOneValue(Type t) {
  while (t.kind() == K::kPointer) t = t.Elem();
  return !((t.kind() == K::kSlice || t.kind() == K::kArray) && t.Elem().kind() != K::kUint8);
}

// The type of the field at fi in a record of type rec, through embedded records and pointers.
Type FieldType(Type rec, const FieldInfo& fi) {
  for (const int i : fi.idx) {
    while (rec.kind() == K::kPointer) rec = rec.Elem();
    rec = rec.FieldAt(static_cast<std::size_t>(i)).type();
  }
  return rec;
}

[[gnu::noinline, gnu::cold]] errors::Error NameMismatch(const FieldInfo& xn,
                                                        const TokenRef& start) {
  if (!xn.Name.empty() && xn.Name != start.name.Local)
    return errors::Error(std::make_shared<UnmarshalError>(
        "expected element type <" + xn.Name + "> but have <" + ServerText(start.name.Local) + ">"));
  std::string e = "expected element <" + xn.Name + "> in name space " + xn.Xmlns + " but have ";
  e += start.name.Space.empty() ? std::string("no name space") : ServerText(start.name.Space);
  return errors::Error(std::make_shared<UnmarshalError>(std::move(e)));
}

// Stores the collected texts into the targets.
[[gnu::noinline]] errors::Status FinishTargets(UnmarshalLevel& st, std::string_view inner) {
  if (st.text.v) {
    if (st.text.text) {
      if (auto r = st.text.text->UnmarshalText(st.text.v, st.data); !r) return r;
    } else if (auto r = copyValue(st.text.t, st.text.v, st.data); !r) {
      return r;
    }
  }
  auto store = [](const UnmarshalSlot& s, std::string_view bytes) {
    if (s.t.kind() == K::kString)
      static_cast<std::string*>(s.v)->assign(bytes);
    else if (IsBytes(s.t))
      SetBytes(s.t, s.v, bytes);
  };
  if (st.comment.v) store(st.comment, st.commentData);
  if (st.inner.v) store(st.inner, inner);
  return {};
}

// The record's fields and attributes: names checked, attributes assigned, targets chosen.
}  // namespace

errors::Status Decoder::prepareRecord(UnmarshalLevel& st, Type t, TypePlan& p, void* v,
                                      const TokenRef& start) {
  Decoder& d = *this;
  if (!p.tinfo) {
    auto r = GetTypeInfo(t);
    if (!r) return errors::Fail(r.error());
    p.tinfo = std::move(*r);
    for (const FieldInfo* fip : p.tinfo->Ordered) {
      // A type that reads itself takes each of its elements as it likes (a byte list, one
      // element per byte).
      Type ft = FieldType(t, *fip);
      while (ft.kind() == K::kPointer) ft = ft.Elem();
      p.single.push_back((fip->flags & fElement) && HoldsOneValue(ft) && !plan(ft).xml);
      if (fip->flags & fAttr) p.attrFields.push_back(fip);
      switch (fip->flags & fMode) {
        case fCDATA:
        case fCharData:
        case fComment:
        case fAny:
        case fAny | fElement:
        case fInnerXML:
          p.targetFields.push_back(fip);
          break;
        default:
          break;
      }
    }
  }
  st.tinfo = p.tinfo.get();
  const TypeInfo& tinfo = *st.tinfo;
  st.single = &p.single;
  st.filled.Reset(tinfo.Ordered.size());
  if (tinfo.XmlName) {
    const FieldInfo& xn = *tinfo.XmlName;
    if ((!xn.Name.empty() && xn.Name != start.name.Local) ||
        (!xn.Xmlns.empty() && xn.Xmlns != start.name.Space))
      return errors::Fail(NameMismatch(xn, start));
    auto [fv, ft] = xn.value(t, v, true);
    if (ft == NameType())
      *static_cast<Name*>(fv) = Name{std::string(start.name.Space), std::string(start.name.Local)};
  }
  for (const auto& a : start.attr) {
    bool handled = false;
    const FieldInfo* anyAttr = nullptr;
    for (const FieldInfo* fip : p.attrFields) {
      const FieldInfo& fi = *fip;
      if ((fi.flags & fAny) && !anyAttr) anyAttr = &fi;
      if (a.Name.Local != fi.Name || (!fi.Xmlns.empty() && fi.Xmlns != a.Name.Space)) continue;
      handled = true;
      if (IsSchemaInstanceType(a.Name) && !(fi.flags & fTypeAttr)) continue;
      auto [fv, ft] = fi.value(t, v, true);
      if (auto s = d.unmarshalAttr(ft, fv, a); !s) return s;
    }
    if (!handled && anyAttr) {
      auto [fv, ft] = anyAttr->value(t, v, true);
      if (auto s = d.unmarshalAttr(ft, fv, a); !s) return s;
    }
  }
  for (const FieldInfo* fip : p.targetFields) {
    const FieldInfo& fi = *fip;
    UnmarshalSlot* slot = nullptr;
    switch (fi.flags & fMode) {
      case fCDATA:
      case fCharData:
        slot = &st.text;
        break;
      case fComment:
        slot = &st.comment;
        break;
      case fAny:
      case fAny | fElement:
        slot = &st.any;
        break;
      case fInnerXML:
        slot = &st.inner;
        break;
      default:
        break;
    }
    if (slot && !slot->v) {
      auto [fv, ft] = fi.value(t, v, true);
      *slot = UnmarshalSlot{ft, fv, slot == &st.text ? plan(ft).text : nullptr};
      if (slot == &st.any) st.anySingle = HoldsOneValue(ft);
    }
  }
  return {};
}

namespace {

constexpr std::size_t kNoField = SIZE_MAX;

// The element field of the record that takes a child directly (no annotation path), by its index
// in tinfo.Ordered, or kNoField; path is set when the child opens an annotation path instead.
std::size_t FieldForChild(const TypeInfo& tinfo, const TokenRef& child, bool& path) {
  path = false;
  for (std::size_t i = 0; i < tinfo.Ordered.size(); ++i) {
    const FieldInfo& fi = *tinfo.Ordered[i];
    if (!(fi.flags & fElement)) continue;
    if (!fi.Xmlns.empty() && fi.Xmlns != child.name.Space) continue;
    if (fi.parents.empty()) {
      if (fi.Name == child.name.Local) return i;
    } else if (fi.parents[0] == child.name.Local) {
      path = true;
      return kNoField;
    }
  }
  return kNoField;
}

}  // namespace

// One element into the value at v. It recurses once per level of the document (through
// unmarshalElementContent), so it keeps nothing large on the stack.
errors::Status Decoder::unmarshal(Type t, void* v, const TokenRef& start, int depth) {
  if (depth >= kMaxUnmarshalDepth) return errors::Fail(Fault("exceeded max depth"));
  if (platform::stack::Short()) [[unlikely]]
    return platform::stack::OnFreshStack(
        [&] { return unmarshal(t, v, start, depth); },
        [] { return errors::Status(errors::Fail(Fault(kNoFreshStack))); });

  TypePlan* tp = &plan(t);
  if (tp->kind == K::kInterface) {
    auto& a = *static_cast<rt::AnyData*>(v);
    if (!a.type.valid()) {
      Type found = typeForElement(t, start);
      if (found.valid()) {
        if (plan(found).kind == K::kInterface)
          return errors::Fail(NotConcrete(found, fieldPath(start)));
        Type stored = found;
        if (!found.AssignableTo(t)) {
          stored = rt::PointerTo(found);
          if (!stored.AssignableTo(t)) return errors::Fail(DoesNotFit(found, t, fieldPath(start)));
        }
        if (auto st = chargeValue(found); !st) return st;
        void* fresh = rt::New(found);
        if (auto st = unmarshal(found, fresh, start, depth); !st) {
          rt::Delete(found, fresh);
          return st;
        }
        if ((found.Flags() & rt::kEnumeration) && !t.InterfaceRecord().valid() &&
            static_cast<const std::string*>(fresh)->empty()) {
          // No value of an enumeration is empty: what came is kept as the unknown value of the
          // type's name, which whatever needs the value refuses, as JSON does.
          rt::Delete(found, fresh);
          return keptAs(a, SchemaInstanceType(start));
        }
        if (stored == found) {
          a.p = fresh;
        } else {
          auto* holder = static_cast<rt::PtrData*>(rt::New(stored));
          holder->p = fresh;
          a.p = holder;
        }
        a.type = stored;
        return {};
      }
      if (!t.InterfaceRecord().valid()) return keepUnknown(a, start);
    } else if (a.type.kind() == K::kPointer && static_cast<rt::PtrData*>(a.p)->p) {
      t = a.type;
      v = a.p;
      tp = &plan(t);
    }
  }
  if (tp->kind == K::kPointer) {
    t = tp->elem;
    if (!static_cast<rt::PtrData*>(v)->p)
      if (auto st = chargeValue(t); !st) return st;
    v = Pointee(t, v);
    tp = &plan(t);
  }
  // A list's members name their own types.
  if (!start.attr.empty() && tp->kind != K::kInterface &&
      (tp->kind != K::kSlice || tp->elemKind == K::kUint8))
    if (auto st = checkNamedType(t, *tp, start); !st) return st;

  if (tp->xml) return unmarshalInterface(t, v, start);
  if (tp->text) return unmarshalTextInterface(t, v);

  if (rt::IsNumber(tp->kind) || tp->kind == K::kBool || tp->kind == K::kString)
    return unmarshalElementContent(t, *tp, v, start, depth);
  switch (tp->kind) {
    case K::kInterface:
      return Skip();
    case K::kSlice: {
      if (tp->elemKind == K::kUint8) return unmarshalElementContent(t, *tp, v, start, depth);
      Type et = tp->elem;
      auto& s = *static_cast<rt::SliceData*>(v);
      const std::size_t n = s.len;
      auto member = appendMember(et, s, start.name.Local);
      if (!member) return errors::Fail(member.error());
      if (auto st = unmarshal(et, *member, start, depth + 1); !st) {
        rt::SliceResize(et, s, n);
        return st;
      }
      return {};
    }
    case K::kStruct:
      if (tp->opaque) break;
      return unmarshalElementContent(t, *tp, v, start, depth);
    default:
      break;
  }
  return errors::Fail(Fault("unknown type " + t.String()));
}

// The element's content up to its end tag, for a value whose kind is known.
errors::Status Decoder::unmarshalElementContent(Type t, TypePlan& p, void* v, const TokenRef& start,
                                                int depth) {
  if (!states_) states_ = std::make_shared<ElementStates>();
  UnmarshalLevel& st = states_->At(level_);
  st.Clear();
  struct Level {
    std::size_t& n;
    explicit Level(std::size_t& l) : n(l) { ++n; }
    ~Level() { --n; }
  } level(level_);

  if (p.kind != K::kStruct) {
    st.text = {t, v, p.text};
  } else if (p.isName) {
    *static_cast<Name*>(v) = Name{std::string(start.name.Space), std::string(start.name.Local)};
  } else if (auto r = prepareRecord(st, t, p, v, start); !r) {
    return r;
  }

  // The save buffer records the raw content for an inner-XML target; an enclosing element may
  // have started it already.
  const bool startedSaving = st.inner.v && !saved_;
  if (startedSaving) {
    saveBuf_.clear();
    saved_ = &saveBuf_;
  }
  const std::size_t saveFrom = st.inner.v ? saved_->size() : 0;
  std::size_t savedAt = 0;
  errors::Status result = readContent(st, t, v, depth, savedAt);
  std::string_view inner;
  if (st.inner.v && result) inner = std::string_view(*saved_).substr(saveFrom, savedAt - saveFrom);
  if (result) result = FinishTargets(st, inner);
  if (startedSaving) saved_ = nullptr;
  return result;
}

errors::Status Decoder::readContent(UnmarshalLevel& st, Type t, void* v, int depth,
                                    std::size_t& savedAt) {
  for (;;) {
    if (saved_) savedAt = saved_->size();
    if (auto r = next(st.tok); !r) return r;
    const TokenRef& tok = st.tok;
    if (tok.kind == TokenKind::kStart) {
      // Where the stack runs short, the element's children go on together on a fresh stack, not
      // each on one of its own: a long list of them at that depth would pay a move for each.
      if (platform::stack::Short(kChildrenReserve)) [[unlikely]]
        return platform::stack::OnFreshStack(
            [&]() -> errors::Status {
              if (auto r = readChild(st, t, v, depth); !r) return r;
              return readContent(st, t, v, depth, savedAt);
            },
            [] { return errors::Status(errors::Fail(Fault(kNoFreshStack))); });
      if (auto r = readChild(st, t, v, depth); !r) return r;
    } else if (tok.kind == TokenKind::kCharData) {
      if (st.text.v) st.data += tok.data;
    } else if (tok.kind == TokenKind::kComment) {
      if (st.comment.v) st.commentData += tok.data;
    } else if (tok.kind == TokenKind::kEnd) {
      return {};
    }
  }
}

errors::Status Decoder::readChild(UnmarshalLevel& st, Type t, void* v, int depth) {
  const TokenRef& tok = st.tok;
  bool path = false;
  const std::size_t i = st.tinfo ? FieldForChild(*st.tinfo, tok, path) : kNoField;
  if (i != kNoField) {
    const FieldInfo* fi = st.tinfo->Ordered[i];
    st.child = fi;
    // A second element for a field of one value would replace the first, or be dropped.
    if (st.Refills(i)) [[unlikely]]
      return errors::Fail(SecondElement(tok, fieldPath(tok)));
    auto [fv, ft] = fi->value(t, v, true);
    return unmarshal(ft, fv, tok, depth + 1);
  }
  if (path) {
    if (auto r = unmarshalPath(*st.tinfo, t, v, 0, nullptr, tok, depth); !r)
      return errors::Fail(r.error());
    return {};
  }
  if (st.any.v) {
    st.child = nullptr;
    if (st.anySingle && std::exchange(st.anyFilled, true)) [[unlikely]]
      return errors::Fail(SecondElement(tok, fieldPath(tok)));
    return unmarshal(st.any.t, st.any.v, tok, depth + 1);
  }
  return Skip();
}

// A child that opens an annotation path: its children are offered one path level further down.
errors::Result<bool> Decoder::unmarshalPath(const TypeInfo& tinfo, Type t, void* v,
                                            std::size_t nparents,
                                            const std::vector<std::string>* parents,
                                            const TokenRef& start, int depth) {
  const std::vector<std::string>* path = nullptr;
  for (std::size_t i = 0; i < tinfo.Ordered.size(); ++i) {
    const FieldInfo& fi = *tinfo.Ordered[i];
    if (!(fi.flags & fElement) || fi.parents.size() < nparents) continue;
    if (!fi.Xmlns.empty() && fi.Xmlns != start.name.Space) continue;
    bool prefix = true;
    for (std::size_t k = 0; k < nparents && prefix; ++k) prefix = fi.parents[k] == (*parents)[k];
    if (!prefix) continue;
    if (fi.parents.size() == nparents && fi.Name == start.name.Local) {
      if (level_ > 0) {
        UnmarshalLevel& record = *states_->levels[level_ - 1];
        record.child = &fi;
        if (record.Refills(i)) [[unlikely]]
          return errors::Fail(SecondElement(start, fieldPath(start)));
      }
      auto [fv, ft] = fi.value(t, v, true);
      auto st = unmarshal(ft, fv, start, depth + 1);
      if (!st) return errors::Fail(st.error());
      return true;
    }
    if (fi.parents.size() > nparents && fi.parents[nparents] == start.name.Local) {
      path = &fi.parents;
      break;
    }
  }
  if (!path) return false;
  TokenRef tok;
  for (;;) {
    if (auto st = next(tok); !st) return errors::Fail(st.error());
    if (tok.kind == TokenKind::kStart) {
      auto r = unmarshalPath(tinfo, t, v, nparents + 1, path, tok, depth);
      if (!r) return r;
      if (!*r)
        if (auto st = Skip(); !st) return errors::Fail(st.error());
    } else if (tok.kind == TokenKind::kEnd) {
      return true;
    }
  }
}

errors::Status Decoder::keepUnknown(rt::AnyData& slot, const TokenRef& start) {
  // A value of a type this side cannot read (a newer server's, or one no name was given for) in a
  // slot of any value: kept by its name, so that what needs it can tell, and skipped. An element
  // that names no type and holds nothing (blanks apart) holds no value: the slot stays empty; one
  // that holds a text alone holds that text, as the same value without its type reads in JSON.
  const std::string_view name = SchemaInstanceType(start);
  if (name.empty()) {
    bool content = false;
    std::string text;
    if (auto st = skipElement(&content, &text); !st || !content) return st;
    if (!text.empty()) {
      const Type s = rt::String();
      if (auto st = chargeBytes(s.Size() + text.size()); !st) return st;
      auto* held = static_cast<std::string*>(rt::New(s));
      *held = std::move(text);
      slot = rt::AnyData{s, held};
      return {};
    }
  } else if (auto st = Skip(); !st) {
    return st;
  }
  return keptAs(slot, name);
}

errors::Status Decoder::keptAs(rt::AnyData& slot, std::string_view name) {
  const Type t = rt::UnknownValue::rtype_();
  if (auto st = chargeValue(t); !st) return st;
  auto* u = static_cast<rt::UnknownValue*>(rt::New(t));
  u->TypeName.assign(name);
  slot = rt::AnyData{t, u};
  return {};
}

errors::Status Decoder::checkNamedType(Type t, TypePlan& p, const TokenRef& start) {
  const std::string_view name = SchemaInstanceType(start);
  if (name.empty() || name == p.fittingName) return {};
  const Type named = namedType(name);
  if (!named.valid()) return {};
  if (!NamedTypeFits(t, named)) return errors::Fail(DoesNotFit(named, t, fieldPath(start)));
  p.fittingName.assign(name);
  return {};
}

std::string Decoder::fieldPath(const TokenRef& start) const {
  // The levels open above the element each hold the field it was reached through; the element
  // itself is named by its tag when no field names it (the decoded element, a catch-all field).
  std::string path;
  const FieldInfo* last = nullptr;
  for (std::size_t i = 0; states_ && i < level_ && i < states_->levels.size(); ++i) {
    last = states_->levels[i]->child;
    if (!last || last->Name.empty()) continue;
    if (!path.empty()) path += '.';
    path += last->Name;
  }
  if (!last || last->Name != start.name.Local) {
    if (!path.empty()) path += '.';
    path += ServerText(start.name.Local);
  }
  return path;
}

}  // namespace stratolink::oxla25::xml
