/*
 * Turns a value, given as a run-time type and an address, into JSON text appended to a string.
 * Encode builds one ValueEncoder per call; Top unwraps an outer any-value, then Value switches on
 * the kind and recurses through Struct, Map, Slice and Array. Pointers, any-values, maps and lists
 * other than byte lists go through Nested, which bounds the depth and finds cycles. With
 * discriminators on, Polymorphic raises a flag that TypeMember reads when a record or map opens.
 * An error returns at once through all levels, leaving the text written so far in place.
 */
#include "stratolink/oxla25/json/encode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/gocompat/base64.h"
#include "platform/gocompat/strconv.h"
#include "platform/gojson/floatfmt.h"
#include "platform/gojson/gojson.h"
#include "platform/rtype/unknown.h"
#include "platform/stack/stack.h"
#include "stratolink/oxla25/json/fields.h"
#include "stratolink/oxla25/json/number.h"
#include "stratolink/oxla25/json/timetext.h"

namespace stratolink::oxla25::json {
namespace {

namespace rt = platform::rtype;
namespace errors = platform::errors;

// Cycles are looked for only once this many references, lists and maps are open.
constexpr std::size_t kStartDetectingCyclesAfter = 1000;

// Deep values are written on fresh stacks: wherever the stack a level runs on is running short,
// the encoding goes on on a stack of its own, so the depth allowed does not depend on the
// caller's stack.
errors::Status NoFreshStack() {
  return errors::Fail(errors::New("json: value nested too deep: no memory for a fresh stack"));
}

const void* At(const void* p, std::size_t off) { return static_cast<const char*>(p) + off; }

errors::Status ValueError(std::string str) {
  auto e = std::make_shared<UnsupportedValueError>();
  e->Str = std::move(str);
  return errors::Fail(errors::Error(std::move(e)));
}

errors::Status TypeError(rt::Type t) {
  auto e = std::make_shared<UnsupportedTypeError>();
  e->Type = t;
  return errors::Fail(errors::Error(std::move(e)));
}

// Whether the value of kind k at p is empty, for the kinds whose emptiness needs no more of the
// type than its kind; nullopt for the others.
[[gnu::always_inline]] inline std::optional<bool> IsEmptyOfKind(rt::Kind k, const void* p) {
  // Only zero or not matters here, so signed and unsigned kinds of one width can share a read.
  // Negative zero compares equal to 0 and counts as empty; NaN does not, so it goes on to fail in
  // Float.
  switch (k) {
    case rt::Kind::kBool:
      return !*static_cast<const bool*>(p);
    case rt::Kind::kInt8:
    case rt::Kind::kUint8:
      return *static_cast<const std::uint8_t*>(p) == 0;
    case rt::Kind::kInt16:
      return *static_cast<const std::int16_t*>(p) == 0;
    case rt::Kind::kInt32:
      return *static_cast<const std::int32_t*>(p) == 0;
    case rt::Kind::kInt64:
    case rt::Kind::kUint64:
      return *static_cast<const std::int64_t*>(p) == 0;
    case rt::Kind::kUint16:
      return *static_cast<const std::uint16_t*>(p) == 0;
    case rt::Kind::kUint32:
      return *static_cast<const std::uint32_t*>(p) == 0;
    case rt::Kind::kFloat32:
      return *static_cast<const float*>(p) == 0;
    case rt::Kind::kFloat64:
      return *static_cast<const double*>(p) == 0;
    case rt::Kind::kString:
      return static_cast<const std::string*>(p)->empty();
    case rt::Kind::kSlice:
      return static_cast<const rt::SliceData*>(p)->len == 0;
    case rt::Kind::kMap:
      return rt::MapLen(*static_cast<const rt::MapData*>(p)) == 0;
    case rt::Kind::kPointer:
      return static_cast<const rt::PtrData*>(p)->p == nullptr;
    // An any-value is empty only when it holds no type: one holding the number 0 is not empty.
    case rt::Kind::kInterface:
      return !static_cast<const rt::AnyData*>(p)->type.valid();
    default:
      return std::nullopt;
  }
}

// Arrays count as empty only at length 0, so [0,0,0] is written even under omit_empty. Records
// reach the last line too and are never empty.
bool IsEmptyValue(rt::Type t, const void* p) {
  if (auto empty = IsEmptyOfKind(t.kind(), p)) return *empty;
  return t.kind() == rt::Kind::kArray && t.Len() == 0;
}

class ValueEncoder {
 public:
  ValueEncoder(std::string& out, const EncodeOptions& opts)
      : out_(out),
        opts_(opts),
        discriminators_(!opts.discriminator_type_field.empty() && !opts.discriminator_value_field.empty()),
        all_(opts.discriminator_encode_mode & kDiscriminatorEncodeTypeNameAllObjects) {}

  // The unwrapping here bypasses Nested, so an outer any-value uses up no nesting level.
  errors::Status Top(rt::Type t, const void* p) {
    // A value handed over in an any-value slot stands for what it holds.
    if (t.kind() == rt::Kind::kInterface) {
      const auto& a = *static_cast<const rt::AnyData*>(p);
      if (!a.type.valid()) {
        out_ += "null";
        return {};
      }
      t = a.type;
      p = a.p;
    }
    if (discriminators_ && (opts_.discriminator_encode_mode & kDiscriminatorEncodeTypeNameRootValue))
      return Polymorphic(t, p);
    return Value(t, p);
  }

  // The quoted flag matters only to the scalar kinds, which wrap their text in a string; records,
  // maps, lists and arrays ignore it.
  errors::Status Value(rt::Type t, const void* p, bool quoted = false) {
    switch (t.kind()) {
      case rt::Kind::kBool:
        return Scalar(*static_cast<const bool*>(p) ? "true" : "false", quoted);
      case rt::Kind::kInt8:
        return Scalar(std::to_string(*static_cast<const std::int8_t*>(p)), quoted);
      case rt::Kind::kInt16:
        return Scalar(std::to_string(*static_cast<const std::int16_t*>(p)), quoted);
      case rt::Kind::kInt32:
        return Scalar(std::to_string(*static_cast<const std::int32_t*>(p)), quoted);
      case rt::Kind::kInt64:
        return Scalar(std::to_string(*static_cast<const std::int64_t*>(p)), quoted);
      case rt::Kind::kUint8:
        return Scalar(std::to_string(*static_cast<const std::uint8_t*>(p)), quoted);
      case rt::Kind::kUint16:
        return Scalar(std::to_string(*static_cast<const std::uint16_t*>(p)), quoted);
      case rt::Kind::kUint32:
        return Scalar(std::to_string(*static_cast<const std::uint32_t*>(p)), quoted);
      case rt::Kind::kUint64:
        return Scalar(std::to_string(*static_cast<const std::uint64_t*>(p)), quoted);
      case rt::Kind::kFloat32:
        return Float(*static_cast<const float*>(p), 32, quoted);
      case rt::Kind::kFloat64:
        return Float(*static_cast<const double*>(p), 64, quoted);
      case rt::Kind::kString:
        return String(t, *static_cast<const std::string*>(p), quoted);
      case rt::Kind::kStruct:
        // A struct type flagged kOpaque is read as rt::Time and written as one text, so this test
        // must come before the walk over fields.
        if (t.Flags() & rt::kOpaque) return AppendTime(out_, *static_cast<const rt::Time*>(p));
        // What a value of a type nobody knew held is gone: writing its name alone would send
        // another value in its place.
        if (rt::UnknownValue::Is(t)) [[unlikely]]
          return errors::Fail(errors::New("json: cannot write a value of an unknown type (" +
                                          static_cast<const rt::UnknownValue*>(p)->Described() +
                                          ")"));
        return Struct(t, p);
      case rt::Kind::kMap:
        return Map(t, *static_cast<const rt::MapData*>(p));
      case rt::Kind::kSlice:
        return Slice(t, *static_cast<const rt::SliceData*>(p));
      case rt::Kind::kArray:
        return Array(t, p);
      case rt::Kind::kPointer: {
        const void* target = static_cast<const rt::PtrData*>(p)->p;
        // Null is settled before Nested, so it takes no level and a null address never enters the
        // cycle set.
        if (!target) {
          out_ += "null";
          return {};
        }
        return Nested(t, target, [&] { return Value(t.Elem(), target); });
      }
      case rt::Kind::kInterface: {
        const auto& a = *static_cast<const rt::AnyData*>(p);
        if (!a.type.valid()) {
          out_ += "null";
          return {};
        }
        // The any-value slot is where the static type is lost, so this is where the held type gets
        // named.
        if (discriminators_) return Nested(t, a.p, [&] { return Polymorphic(a.type, a.p); });
        return Nested(t, a.p, [&] { return Value(a.type, a.p); });
      }
      default:
        return TypeError(t);
    }
  }

 private:
  // The name written for a type; records of a list name one type many times.
  const std::string& TypeName(rt::Type t) {
    // One entry is cached. The returned reference points at name_, which the next call for a
    // different type overwrites, so a caller that recurses must copy it first.
    if (!named_.valid() || named_.package() != t.package() || named_.index() != t.index()) {
      name_ = opts_.type_to_discriminator ? opts_.type_to_discriminator(t) : ShortName(t);
      named_ = t;
    }
    return name_;
  }

  // A value in a polymorphic slot names its type: records and maps with a leading type member,
  // anything else inside a wrapper object.
  errors::Status Polymorphic(rt::Type t, const void* p) {
    for (;;) {
      switch (t.kind()) {
        case rt::Kind::kMap:
        case rt::Kind::kStruct:
          if (!(t.Flags() & rt::kOpaque)) {
            // Records and maps carry the type as their own first member, so no wrapper is written;
            // the flag passes the request on to TypeMember.
            pending_ = true;
            return Value(t, p);
          }
          break;
        case rt::Kind::kPointer:
          // Pointers are followed before naming, so the name written is that of the type pointed
          // at, and a null pointer gives a bare null without any type.
          p = static_cast<const rt::PtrData*>(p)->p;
          if (!p) {
            out_ += "null";
            return {};
          }
          t = t.Elem();
          continue;

        default:
          break;
      }
      const std::string name = TypeName(t);  // a copy: Value below names types of its own
      // An empty name switches the wrapper off for this type, and the value is written plain.
      if (name.empty()) return Value(t, p);
      // With member names "t" and "v", a type named int32 and the value 5, this writes
      // {"t":"int32","v":5}.
      out_ += "{\"";
      out_ += opts_.discriminator_type_field;
      out_ += "\":\"";
      out_ += name;
      out_ += "\",\"";
      out_ += opts_.discriminator_value_field;
      out_ += "\":";
      if (auto st = Value(t, p); !st) return st;
      out_ += '}';
      return {};
    }
  }

  // Writes the type member of a record or map when one is asked for; whether it was written.
  bool TypeMember(rt::Type t) {
    // The result tells the caller whether a member already stands in the object, and so whether a
    // comma is due before the next one.
    if (!discriminators_ || !(pending_ || all_)) return false;
    const std::string& name = TypeName(t);
    if (name.empty()) return false;
    out_ += '"';
    out_ += opts_.discriminator_type_field;
    out_ += "\":\"";
    out_ += name;
    out_ += '"';
    // Clearing the flag keeps records nested in this one from being named as well, unless all_
    // asks for it.
    pending_ = false;
    return true;
  }

  // Nothing is escaped here, so callers must pass text that needs no escaping, such as digits,
  // true, false or a checked number literal.
  errors::Status Scalar(std::string_view text, bool quoted) {
    if (quoted) out_ += '"';
    out_ += text;
    if (quoted) out_ += '"';
    return {};
  }

  errors::Status Float(double f, int bits, bool quoted) {
    // JSON has no NaN or infinities. The text made here serves only the error message, for example
    // "+Inf".
    if (std::isnan(f) || std::isinf(f)) return ValueError(platform::gojson::FormatFloatShortest(f, 'g', bits));
    // A float32 arrives widened to double; passing 32 keeps its own shortest form, so 0.1f gives
    // 0.1 and not 0.10000000149011612.
    return Scalar(platform::gojson::FormatFloat(f, bits), quoted);
  }

  errors::Status String(rt::Type t, const std::string& s, bool quoted) {
    // A Number is stored as text but written as a bare number, so it has to be checked first:
    // anything else would break the surrounding JSON. Empty text stands for 0.
    if (Number::Is(t)) {
      const std::string_view text = s.empty() ? std::string_view("0") : std::string_view(s);
      if (!IsValidNumber(text))
        return errors::Fail(errors::New("json: invalid number literal " + platform::gocompat::Quote(s)));
      return Scalar(text, quoted);
    }
    if (!quoted) {
      platform::gojson::AppendQuotedString(out_, s, opts_.escape_html, false);
      return {};
    }
    std::string inner;
    platform::gojson::AppendQuotedString(inner, s, false, false);
    platform::gojson::AppendQuotedString(out_, inner, opts_.escape_html, false);
    return {};
  }

  // Runs write for a reference, list or map at identity id: counts the nesting and, deep down,
  // refuses to enter one already open.
  template <class F>
  errors::Status Nested(rt::Type t, const void* id, F&& write, std::size_t len = 0) {
    // Level 10000 is still written and level 10001 fails. Each way out of this function takes back
    // the increment, so level_ equals the number of open calls.
    if (++level_ > kMaxEncodeDepth) {
      --level_;
      return ValueError("exceeded max depth of " + std::to_string(kMaxEncodeDepth) + " via " + t.String());
    }
    bool tracked = false;
    // Shallow values skip the cost of the set. A cycle is therefore caught late: a record pointing
    // at itself is first stored at level 1001 and refused at 1002. The length is part of the key,
    // so a shorter list starting at the same address is not taken for the open one.
    if (level_ > kStartDetectingCyclesAfter) {
      if (!seen_.emplace(id, len).second) {
        --level_;
        return ValueError("encountered a cycle via " + t.String());
      }
      tracked = true;
    }
    auto st = platform::stack::OnStack(write, NoFreshStack);
    // Dropping the entry on the way out lets the same target appear again beside this one; only a
    // target still open counts as a cycle.
    if (tracked) seen_.erase({id, len});
    --level_;
    return st;
  }

  errors::Status Struct(rt::Type t, const void* p) {
    const StructFields& fields = CachedTypeFields(t);
    out_ += '{';
    bool first = !TypeMember(t);
    for (std::size_t i = 0; i < fields.list.size(); ++i) {
      // An empty field left out is passed over on its compact probe alone.
      const OmitProbe& probe = fields.omit[i];
      // The probe list runs parallel to the field list. kInvalid means there is no quick test, and
      // a kind that the quick test cannot decide falls through to the full check below.
      if (probe.kind != rt::Kind::kInvalid && IsEmptyOfKind(probe.kind, At(p, probe.offset)).value_or(false)) continue;
      const FieldInfo& f = fields.list[i];
      rt::Type ft = t;
      const void* fv = p;
      bool absent = false;
      if (f.index.size() == 1) {
        ft = f.declared;
        fv = At(p, f.offset);
      } else {
        // Walks the index path down through nested records. A pointer is followed only when
        // another step comes after it, so a null one on the way drops the field, while a null in
        // the final field is still written as null.
        for (int i : f.index) {
          if (ft.kind() == rt::Kind::kPointer) {
            fv = static_cast<const rt::PtrData*>(fv)->p;
            if (!fv) {
              absent = true;
              break;
            }
            ft = ft.Elem();
          }
          const rt::Field sf = ft.FieldAt(static_cast<std::size_t>(i));
          ft = sf.type();
          fv = At(fv, sf.offset);
        }
      }
      if (absent || (f.omit_empty && IsEmptyValue(ft, fv))) continue;
      if (!first) out_ += ',';
      first = false;
      // The prepared name text already includes its quotes and the colon, which is why neither is
      // added here.
      out_ += opts_.escape_html ? f.name_esc_html : f.name_non_esc;
      if (auto st = Value(ft, fv, f.quoted); !st) return st;
    }
    out_ += '}';
    return {};
  }

  errors::Status Map(rt::Type t, const rt::MapData& m) {
    if (!m.impl) {
      out_ += "null";
      return {};
    }
    const rt::Type kt = t.Key(), vt = t.Elem();
    const rt::Kind kk = kt.kind();
    // Key kinds are checked before the map is entered, so an empty map with bool keys fails too; a
    // null map has already been written as null.
    if (kk != rt::Kind::kString && kk != rt::Kind::kInt8 && kk != rt::Kind::kInt16 && kk != rt::Kind::kInt32 &&
        kk != rt::Kind::kInt64 && kk != rt::Kind::kUint8 && kk != rt::Kind::kUint16 && kk != rt::Kind::kUint32 &&
        kk != rt::Kind::kUint64)
      return TypeError(t);
    return Nested(t, m.impl, [&]() -> errors::Status {
      // The entries keep addresses of values inside the map, so the map must not change until the
      // loop below is done.
      std::vector<std::pair<std::string, const void*>> entries;
      rt::MapEach(m, [&](const void* k, const void* v) {
        std::string key;
        switch (kk) {
          case rt::Kind::kString: key = *static_cast<const std::string*>(k); break;
          case rt::Kind::kInt8: key = std::to_string(*static_cast<const std::int8_t*>(k)); break;
          case rt::Kind::kInt16: key = std::to_string(*static_cast<const std::int16_t*>(k)); break;
          case rt::Kind::kInt32: key = std::to_string(*static_cast<const std::int32_t*>(k)); break;
          case rt::Kind::kInt64: key = std::to_string(*static_cast<const std::int64_t*>(k)); break;
          case rt::Kind::kUint16: key = std::to_string(*static_cast<const std::uint16_t*>(k)); break;
          case rt::Kind::kUint32: key = std::to_string(*static_cast<const std::uint32_t*>(k)); break;
          case rt::Kind::kUint64: key = std::to_string(*static_cast<const std::uint64_t*>(k)); break;
          // Only kUint8 can arrive here, as the check on kk has turned away the remaining kinds.
          default: key = std::to_string(*static_cast<const std::uint8_t*>(k)); break;
        }
        entries.emplace_back(std::move(key), v);
      });
      // Map iteration order is not relied on: sorting by key text gives stable output. Integer
      // keys sort as text as well, so -2, 10, 9 come in that order.
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out_ += '{';
      // TypeMember has to run first, as it writes the member; the comma follows only if an entry
      // does, so an empty map does not end in a stray comma.
      if (TypeMember(t) && !entries.empty()) out_ += ',';
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out_ += ',';
        platform::gojson::AppendQuotedString(out_, entries[i].first, opts_.escape_html, false);
        out_ += ':';
        if (auto st = Value(vt, entries[i].second); !st) return st;
      }
      out_ += '}';
      return {};
    });
  }

  errors::Status Slice(rt::Type t, const rt::SliceData& s) {
    // A list without storage is null, while one with storage and length 0 becomes [] or, for
    // bytes, "".
    if (!s.data) {
      out_ += "null";
      return {};
    }
    const rt::Type et = t.Elem();
    // Bytes are written as one base64 string, whose alphabet needs no JSON escaping. They hold no
    // further values, so Nested is not needed.
    if (et.kind() == rt::Kind::kUint8) {
      out_ += '"';
      out_ += platform::gocompat::Base64Encode(std::string_view(static_cast<const char*>(s.data), s.len));
      out_ += '"';
      return {};
    }
    return Nested(
        t, s.data, [&] { return Elements(et, s.data, s.len); }, s.len);
  }

  // Array elements lie in place at p, so an array cannot contain itself and adds no level.
  errors::Status Array(rt::Type t, const void* p) { return Elements(t.Elem(), p, t.Len()); }

  errors::Status Elements(rt::Type et, const void* data, std::size_t n) {
    out_ += '[';
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out_ += ',';
      if (auto st = Value(et, At(data, i * et.Size())); !st) return st;
    }
    out_ += ']';
    return {};
  }

  // Both references are borrowed, so the string and the options must outlive the encoder.
  std::string& out_;
  const EncodeOptions& opts_;
  const bool discriminators_;
  const bool all_;
  bool pending_ = false;  // the next record or map leads with its type member
  rt::Type named_;        // the type last named, and its name
  std::string name_;
  std::size_t level_ = 0;
  std::set<std::pair<const void*, std::size_t>> seen_;
};

}  // namespace

// A new encoder for each call means that a flag or name left over from a failed encoding cannot
// reach the next one.
errors::Status Encode(std::string& out, rt::Type t, const void* v, const EncodeOptions& opts) {
  ValueEncoder enc(out, opts);
  return enc.Top(t, v);
}

errors::Result<std::string> Marshal(rt::Type t, const void* v, const EncodeOptions& opts) {
  std::string out;
  // The partial text is dropped with the local string, so callers get either the whole text or an
  // error.
  if (auto st = Encode(out, t, v, opts); !st) return errors::Fail(st.error());
  return out;
}

}  // namespace stratolink::oxla25::json
