// Reading JSON text straight into typed values. The text is first outlined (platform/gojson
// outline): only text the parser takes whole, whose objects name each key once, is read here,
// so that the values and errors are those of decoding the parsed document, which walks the same
// members in the same order and stops at the same first error. Member types of the forms below
// are read from the text; any other form is given the parsed value it expects.

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "pkg/api/runtime/codec.h"
#include "pkg/api/runtime/deep.h"
#include "platform/gojson/outline.h"
#include "platform/gojson/parse.h"
#include "platform/gojson/unquote.h"

namespace pkg::api::runtime {

namespace {

namespace gojson = ::platform::gojson;

class TextDecoder {
 public:
  TextDecoder(std::string_view text, const gojson::Outline& outline, DecodeContext& ctx)
      : s_(text), arrays_(outline.arrays), ctx_(ctx) {}

  // Reads the value at the cursor (white space before it allowed) into `value`.
  errors::Status Value(const FieldType& type, void* value) { return Value(type, value, type.form); }

 private:
  // As above, with the type's form already known.
  errors::Status Value(const FieldType& type, void* value, const FieldForm* form) {
    SkipSpace();
    if (form == &detail::kTextForm) return Text(type, value);
    if (form == &detail::kRecordForm) return Record(type, value);
    // A record whose own form readies the value before its members are read (a kind that takes
    // the version of its table): the form is handed null, which it reads as no members, and the
    // members are read here, so that the document is not parsed for it.
    if (type.record && form->encode.get() == &detail::EncodeRecord) {
      static const Json kNoMembers;
      if (auto st = form->decode(type, kNoMembers, value, ctx_); !st) return st;
      return Record(type, value);
    }
    if (form == &detail::kOptionalForm) {
      if (Null()) {
        type.ops->reset(value);
        return {};
      }
      if (type.ops->elem_size)
        if (auto st = Spend(ctx_, 1, type.ops->elem_size, KindAt(), type.elem->go_type); !st) return st;
      return Value(*type.elem, type.ops->emplace(value));
    }
    if (form == &detail::kListForm) return List(type, value);
    if (form == &detail::kMapForm) return Map(type, value);
    if (form == &detail::kBoolForm) return Bool(type, value);
    if (form == kInt64.form.get()) return Int<std::int64_t>(type, value);
    if (form == kInt32.form.get()) return Int<std::int32_t>(type, value);
    return Parsed(type, value);
  }

  char Cur() const { return s_[pos_]; }
  // Passes over a null at the cursor; false when another value is there.
  bool Null() {
    if (Cur() != 'n') return false;
    pos_ += 4;
    return true;
  }
  void SkipSpace() {
    while (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r') ++pos_;
  }

  // Go's name of the kind of the value at the cursor.
  std::string_view KindAt() const { return gojson::KindOfText(Cur()); }

  // Go's error for a value of the wrong kind at the cursor.
  errors::Status WrongKind(const FieldType& type) {
    Json kind;
    switch (Cur()) {
      case '"':
        kind = "";
        break;
      case '{':
        kind = Json::object();
        break;
      case '[':
        kind = Json::array();
        break;
      case 't':
      case 'f':
        kind = false;
        break;
      case 'n':
        break;
      default:
        kind = 0;
    }
    return errors::Fail(TypeError(kind, type.go_type, ctx_));
  }

  errors::Status Record(const FieldType& type, void* value) {
    if (Null()) return {};
    if (Cur() != '{') return WrongKind(type);
    // Records nested deeper than this thread's stack holds are read on fresh stacks.
    if (platform::stack::Short()) [[unlikely]]
      return platform::stack::OnFreshStack([&] { return Record(type, value); }, [&] {
        return errors::Fail(
            errors::New(TypeError(Json::object(), type.go_type, ctx_).Message() + std::string(kNoFreshStack)));
      });
    ++pos_;
    SkipSpace();
    if (Cur() == '}') {
      ++pos_;
      return {};
    }
    const detail::ResolvedRecord& rec = detail::Resolve(*type.record);
    for (;;) {
      SkipSpace();
      const std::string_view key = Key();
      void* owner = value;
      const detail::ResolvedField* f = detail::FindField(rec, key, false, owner);
      if (!f && ctx_.fold_case) {
        owner = value;
        f = detail::FindField(rec, key, true, owner);
      }
      if (f) {
        const std::string_view saved = ctx_.record;
        ctx_.record = rec.name;
        ctx_.keys.push_back(key);
        auto st = Value(*f->type, f->Member(owner), f->form);
        ctx_.keys.pop_back();
        ctx_.record = saved;
        if (!st) return st;
      } else {
        Skip();
      }
      SkipSpace();
      if (s_[pos_++] == '}') return {};
    }
  }

  errors::Status List(const FieldType& type, void* value) {
    const ContainerOps& ops = *type.ops;
    if (Null()) {
      ops.reset(value);
      return {};
    }
    if (Cur() != '[') return WrongKind(type);
    // The list takes its final length before its elements are read, as when decoding a parsed
    // array; the outline lists the arrays in text order.
    while (arrays_[next_array_].first < pos_) ++next_array_;
    const std::size_t n = arrays_[next_array_++].second;
    if (auto st = Spend(ctx_, n, ops.elem_size, "array", type.go_type); !st) return st;
    ++pos_;
    void* content = ops.emplace(value);
    ops.resize(content, n);
    if (n == 0) {
      SkipSpace();
      ++pos_;
      return {};
    }
    char* at = static_cast<char*>(ops.data(content));
    const FieldType& elem = *type.elem;
    for (std::size_t i = 0; i < n; ++i, at += ops.elem_size) {
      if (auto st = Value(elem, at); !st) return st;
      SkipSpace();
      ++pos_;  // ',' or ']'
    }
    return {};
  }

  errors::Status Map(const FieldType& type, void* value) {
    const ContainerOps& ops = *type.ops;
    if (Null()) {
      ops.reset(value);
      return {};
    }
    if (Cur() != '{') return WrongKind(type);
    ++pos_;
    void* content = ops.emplace(value);
    SkipSpace();
    if (Cur() == '}') {
      ++pos_;
      return {};
    }
    const FieldType& elem = *type.elem;
    for (;;) {
      SkipSpace();
      key_.assign(Key());
      if (auto st = Spend(ctx_, 1, ops.elem_size, "object", type.go_type); !st) return st;
      if (auto st = Value(elem, ops.slot(content, key_)); !st) return st;
      SkipSpace();
      if (s_[pos_++] == '}') return {};
    }
  }

  errors::Status Text(const FieldType& type, void* value) {
    if (Null()) return {};
    if (Cur() != '"') return WrongKind(type);
    static_cast<std::string*>(value)->assign(String());
    return {};
  }

  errors::Status Bool(const FieldType& type, void* value) {
    switch (Cur()) {
      case 'n':
        pos_ += 4;
        return {};
      case 't':
        pos_ += 4;
        *static_cast<bool*>(value) = true;
        return {};
      case 'f':
        pos_ += 5;
        *static_cast<bool*>(value) = false;
        return {};
      default:
        return WrongKind(type);
    }
  }

  template <typename I>
  errors::Status Int(const FieldType& type, void* value) {
    if (Null()) return {};
    if (Cur() != '-' && (Cur() < '0' || Cur() > '9')) return WrongKind(type);
    const std::string_view lit = Number();
    Json n;
    gojson::NumberValue(lit, n);  // the outline has seen it within float64
    if (n.is_number_integer() && !n.is_number_unsigned()) {
      const auto i = n.get<std::int64_t>();
      if (i >= std::numeric_limits<I>::min() && i <= std::numeric_limits<I>::max()) {
        *static_cast<I*>(value) = static_cast<I>(i);
        return {};
      }
    }
    // A fraction, an exponent, or beyond I (an unsigned value beyond int64 is beyond I).
    return errors::Fail(NumberTextError(lit, type.go_type, ctx_));
  }

  // A member type of another form reads the parsed value, with the value's text as its source.
  errors::Status Parsed(const FieldType& type, void* value) {
    const std::size_t start = pos_;
    Json v;
    Json* in = &v;
    switch (Cur()) {
      case '"':
        // Texts (time stamps, quantities) are read into one kept value, without an allocation
        // each: the member's decoder does not come back here while it reads it.
        if (!text_value_.is_string()) text_value_ = std::string();
        text_value_.get_ref<std::string&>().assign(String());
        in = &text_value_;
        break;
      case 't':
        v = true;
        pos_ += 4;
        break;
      case 'f':
        v = false;
        pos_ += 5;
        break;
      case 'n':
        pos_ += 4;
        break;
      case '{':
      case '[': {
        Skip();
        auto parsed = gojson::Parse(s_.substr(start, pos_ - start));
        if (!parsed) return errors::Fail(parsed.error());  // not reached: the outline took the text
        v = std::move(*parsed);
        break;
      }
      default:
        gojson::NumberValue(Number(), v);
    }
    const std::string_view saved_source = ctx_.source;
    const Json* saved_root = ctx_.root;
    std::shared_ptr<void> saved_spans = std::move(ctx_.spans);
    ctx_.source = s_.substr(start, pos_ - start);
    ctx_.root = in;
    ctx_.spans.reset();
    auto st = type.Decode(*in, value, ctx_);
    ctx_.source = saved_source;
    ctx_.root = saved_root;
    ctx_.spans = std::move(saved_spans);
    return st;
  }

  // A key (plain text: the outline refuses others) and its colon.
  std::string_view Key() {
    const std::size_t start = ++pos_;
    pos_ += gojson::PlainPrefix(s_.substr(pos_));
    const std::string_view key = s_.substr(start, pos_ - start);
    ++pos_;
    SkipSpace();
    ++pos_;  // ':'
    return key;
  }

  // A string value as written between its quotes; `plain` tells whether that is its value.
  std::string_view RawString(bool& plain) {
    const std::size_t start = ++pos_;
    plain = true;
    for (;;) {
      pos_ += gojson::PlainPrefix(s_.substr(pos_));
      if (Cur() == '"') break;
      plain = false;
      pos_ += Cur() == '\\' ? 2 : 1;
    }
    return s_.substr(start, pos_++ - start);
  }

  // A string value, decoded; it views the text or scratch_ until the next call.
  std::string_view String() {
    bool plain;
    const std::string_view content = RawString(plain);
    if (plain) return content;
    return gojson::Unquote(content, scratch_).value_or(std::string_view());
  }

  std::string_view Number() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && std::strchr("0123456789+-.eE", s_[pos_]) && s_[pos_] != '\0') ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Passes over the value at the cursor.
  void Skip() {
    std::size_t depth = 0;
    do {
      SkipSpace();
      switch (Cur()) {
        case '"': {
          bool plain;
          RawString(plain);
          break;
        }
        case '{':
        case '[':
          ++depth;
          ++pos_;
          break;
        case '}':
        case ']':
          --depth;
          ++pos_;
          break;
        case ',':
        case ':':
          ++pos_;
          break;
        default:
          while (pos_ < s_.size() && !std::strchr(" \t\r\n,]}", s_[pos_])) ++pos_;
      }
    } while (depth > 0);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  const std::vector<std::pair<std::size_t, std::size_t>>& arrays_;
  std::size_t next_array_ = 0;
  DecodeContext& ctx_;
  std::string scratch_;
  std::string key_;
  Json text_value_;
};

}  // namespace

errors::Status DecodeText(const FieldType& type, std::string_view text, const gojson::Outline& outline, void* value,
                          const DecodeOptions& opts) {
  DecodeContext ctx;
  ctx.fold_case = opts.fold_case;
  ctx.budget = ctx.budget_left = opts.budget ? opts.budget : DecodeBudget(text.size());
  return TextDecoder(text, outline, ctx).Value(type, value);
}

errors::Status DecodeText(const FieldType& type, std::string_view text, void* value, const DecodeOptions& opts) {
  if (auto outline = gojson::OutlineOf(text)) return DecodeText(type, text, *outline, value, opts);
  auto parsed = ParseJSON(text);
  if (!parsed) return errors::Fail(parsed.error());
  return DecodeValue(type, *parsed, value, text, opts);
}

}  // namespace pkg::api::runtime
