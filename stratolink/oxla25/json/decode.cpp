#include "stratolink/oxla25/json/decode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>

#include "platform/gocompat/base64.h"
#include "platform/gocompat/strconv.h"
#include "platform/gojson/unquote.h"
#include "platform/rtype/fieldset.h"
#include "platform/rtype/unknown.h"
#include "stratolink/oxla25/json/errors.h"
#include "stratolink/oxla25/json/fields.h"
#include "stratolink/oxla25/json/number.h"
#include "stratolink/oxla25/json/timetext.h"

namespace stratolink::oxla25::json {
namespace {

namespace rt = platform::rtype;
namespace errors = platform::errors;
using platform::gojson::kScanArrayValue;
using platform::gojson::kScanBeginArray;
using platform::gojson::kScanBeginLiteral;
using platform::gojson::kScanBeginObject;
using platform::gojson::kScanEnd;
using platform::gojson::kScanEndArray;
using platform::gojson::kScanEndObject;
using platform::gojson::kScanObjectKey;
using platform::gojson::kScanObjectValue;
using platform::gojson::kScanSkipSpace;

errors::Error OutOfSync() {
  return errors::New("JSON decoder out of sync - data changing underfoot?");
}

void* At(void* p, std::size_t off) { return static_cast<char*>(p) + off; }

// An any-value slot that takes every value (no methods asked of what it holds).
bool IsPlainInterface(rt::Type t) {
  return t.kind() == rt::Kind::kInterface && !t.InterfaceRecord().valid();
}

// What a map costs besides its keys and values: its own record, and per entry the places that
// hold and index it (estimates of the map storage of platform/rtype).
constexpr std::size_t kMapBytes = 128;
constexpr std::size_t kMapEntryBytes = 32;

bool IsUintKind(rt::Kind k) {
  return k == rt::Kind::kUint8 || k == rt::Kind::kUint16 || k == rt::Kind::kUint32 ||
         k == rt::Kind::kUint64;
}

// Stores n into an unsigned integer of kind k; false when it does not fit.
bool StoreUint(rt::Kind k, void* p, std::uint64_t n) {
  switch (k) {
    case rt::Kind::kUint8:
      if (n > UINT8_MAX) return false;
      *static_cast<std::uint8_t*>(p) = static_cast<std::uint8_t>(n);
      return true;
    case rt::Kind::kUint16:
      if (n > UINT16_MAX) return false;
      *static_cast<std::uint16_t*>(p) = static_cast<std::uint16_t>(n);
      return true;
    case rt::Kind::kUint32:
      if (n > UINT32_MAX) return false;
      *static_cast<std::uint32_t*>(p) = static_cast<std::uint32_t>(n);
      return true;
    default:
      *static_cast<std::uint64_t*>(p) = n;
      return true;
  }
}

void SetZero(rt::Type t, void* p) {
  rt::Destroy(t, p);
  rt::Construct(t, p);
}

// A point in time reads itself from a JSON string.
bool IsTime(rt::Type t) { return t.kind() == rt::Kind::kStruct && (t.Flags() & rt::kOpaque); }
errors::Error NotAJSONString() {
  return errors::New("Time.UnmarshalJSON: input is not a JSON string");
}

// A record or map filled member by member from a discriminated object (not a point in time,
// which reads itself from a string).
bool IsNested(rt::Type t) {
  return (t.kind() == rt::Kind::kStruct && !IsTime(t)) || t.kind() == rt::Kind::kMap;
}

// Whether a value of type x may be stored in a slot of type t.
bool Fits(rt::Type x, rt::Type t) {
  return t.kind() == rt::Kind::kInterface ? x.AssignableTo(t) : x == t;
}

bool IsIntKind(rt::Kind k) {
  return k == rt::Kind::kInt8 || k == rt::Kind::kInt16 || k == rt::Kind::kInt32 ||
         k == rt::Kind::kInt64;
}

// Stores n into an integer of kind k; false when it does not fit.
bool StoreInt(rt::Kind k, void* p, std::int64_t n) {
  switch (k) {
    case rt::Kind::kInt8:
      if (n < INT8_MIN || n > INT8_MAX) return false;
      *static_cast<std::int8_t*>(p) = static_cast<std::int8_t>(n);
      return true;
    case rt::Kind::kInt16:
      if (n < INT16_MIN || n > INT16_MAX) return false;
      *static_cast<std::int16_t*>(p) = static_cast<std::int16_t>(n);
      return true;
    case rt::Kind::kInt32:
      if (n < INT32_MIN || n > INT32_MAX) return false;
      *static_cast<std::int32_t*>(p) = static_cast<std::int32_t>(n);
      return true;
    default:
      *static_cast<std::int64_t*>(p) = n;
      return true;
  }
}

// Stores the value at v under key k, moving it (a decoded subtree is not copied); v is left
// holding the zero value.
void MapSetMove(rt::Type kt, rt::Type vt, rt::MapData& m, const void* k, void* v) {
  void* zero = rt::New(vt);
  rt::MapSet(kt, vt, m, k, zero);
  rt::Delete(vt, zero);
  void* slot = rt::MapFind(kt, vt, m, k);
  rt::Destroy(vt, slot);
  rt::Relocate(vt, slot, v);
  rt::Construct(vt, v);
}

bool MapKeyKindOK(rt::Kind k) { return k == rt::Kind::kString || IsIntKind(k) || IsUintKind(k); }

// A key, a type name or a value of the text in an error: as it is when printable, else quoted
// (Quoted: always quoted), and cut; the text may be anything and of any size.
using platform::gocompat::kShownTextBytes;
using platform::gocompat::ServerText;
std::string Quoted(std::string_view text) {
  return platform::gocompat::Quote(text, kShownTextBytes);
}

// UnmarshalTypeError's Value for a number (or a map's key) that does not parse or fit.
std::string NumberValue(std::string_view text) { return "number " + ServerText(text); }

errors::Error SecondTypeMember(const std::string& context) {
  return errors::New("json: a second type member in one object" + context);
}

errors::Error SecondValueMember(const std::string& context) {
  return errors::New("json: a second value member in one object" + context);
}

[[gnu::cold]] errors::Error RepeatedMember(std::string_view key, std::string_view path) {
  return errors::New("json: member " + Quoted(key) + " given twice for " + std::string(path) +
                     ", which holds one value");
}

[[gnu::cold]] errors::Error RepeatedKey(std::string_view key, const std::string& context) {
  return errors::New("json: key " + Quoted(key) + " given twice in one object" + context);
}

// Whether a record may be read from an object whose type member names the type named: the
// record's own type, one derived from it (read as the record, its own members skipped), a
// base slot's name of such a one, or the empty interface (which says nothing).
bool NamedTypeFits(rt::Type record, rt::Type named) {
  if (named.kind() == rt::Kind::kInterface) {
    named = named.InterfaceRecord();
    if (!named.valid()) return true;
  }
  return named.kind() == rt::Kind::kStruct && named.Contains(record);
}

}  // namespace

// One list or object being decoded.
struct DecodeState::Frame {
  enum Kind { kSlice, kArray, kStruct, kMap, kDiscriminated };
  Kind kind;
  Target target;
  rt::Type elem;  // list element or map value
  bool started = false;
  std::size_t count = 0;      // list elements read
  std::size_t list_from = 0;  // a list's opening bracket in the whole text

  // Objects.
  const StructFields* fields = nullptr;
  std::size_t next_field = 0;  // members usually come in field order: tried before the index
  rt::Type saved_struct;
  std::size_t saved_fields = 0;
  std::size_t key_start = 0;
  std::string key;
  bool saw_type = false;     // the object's type member has been read
  void* map_elem = nullptr;  // the reused element of a map, owned
  rt::FieldSet filled;       // a record's fields given a member so far, by index in fields->list
  // A map that held entries before the object: the keys the object gave, as stored (a map that
  // starts empty holds only those).
  std::unique_ptr<std::unordered_set<std::string>> map_keys;

  // A discriminated object: the value made for it (owned until placed) and the state of the
  // enclosing text, restored when the value is complete.
  rt::Type made_type;
  void* made = nullptr;
  std::string_view outer_data;
  std::size_t outer_off = 0;  // the object's brace in outer_data
  bool nested = false;        // the object itself was read into the value
  std::string enum_name;      // the type member's name, when it names an enumeration
  platform::gojson::Scanner outer_scan;
  std::optional<errors::Error> outer_error;
  std::vector<std::string_view> outer_fields;

  Frame(Kind k, Target t, rt::Type e) : kind(k), target(t), elem(e) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() { Release(); }

  /// Frees what the frame owns, keeping its storage for the next use.
  void Release() {
    if (map_elem) rt::Delete(elem, map_elem);
    if (made) rt::Delete(made_type, made);
    map_elem = made = nullptr;
  }
  /// Makes a released frame a fresh one.
  void Reuse(Kind k, Target t, rt::Type e) {
    kind = k;
    target = t;
    elem = e;
    started = false;
    count = 0;
    list_from = 0;
    fields = nullptr;
    next_field = 0;
    saved_struct = rt::Type();
    saved_fields = key_start = 0;
    key.clear();
    saw_type = false;
    map_keys.reset();
    made_type = rt::Type();
    outer_data = {};
    outer_off = 0;
    nested = false;
    enum_name.clear();
    outer_error.reset();
    outer_fields.clear();
  }
};

DecodeState::DecodeState() = default;

DecodeState::Frame& DecodeState::Push(int kind, Target t, rt::Type elem) {
  if (spare_.empty()) {
    frames_.push_back(std::make_unique<Frame>(static_cast<Frame::Kind>(kind), t, elem));
  } else {
    frames_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    frames_.back()->Reuse(static_cast<Frame::Kind>(kind), t, elem);
  }
  return *frames_.back();
}

void DecodeState::Pop() {
  std::unique_ptr<Frame> f = std::move(frames_.back());
  frames_.pop_back();
  f->Release();
  spare_.push_back(std::move(f));
}
DecodeState::DecodeState(DecodeState&&) noexcept = default;
DecodeState& DecodeState::operator=(DecodeState&&) noexcept = default;
DecodeState::~DecodeState() = default;

void DecodeState::ScanNext() {
  if (off_ < data_.size()) {
    opcode_ = scan_.Step(static_cast<unsigned char>(data_[off_]));
    ++off_;
  } else {
    opcode_ = scan_.Eof();
    off_ = data_.size() + 1;
  }
}

void DecodeState::ScanWhile(int op) {
  for (std::size_t i = off_; i < data_.size();) {
    const int next = scan_.Step(static_cast<unsigned char>(data_[i]));
    ++i;
    if (next != op) {
      opcode_ = next;
      off_ = i;
      return;
    }
  }
  off_ = data_.size() + 1;
  opcode_ = scan_.Eof();
}

void DecodeState::Skip() {
  const std::size_t depth = scan_.parse_state.size();
  std::size_t i = off_;
  for (; i < data_.size();) {
    const int op = scan_.Step(static_cast<unsigned char>(data_[i]));
    ++i;
    if (scan_.parse_state.size() < depth) {
      opcode_ = op;
      break;
    }
  }
  off_ = i;
}

void DecodeState::RescanLiteral() {
  std::size_t i = off_;
  switch (data_[off_ - 1]) {
    case '"':
      i += platform::gojson::PlainPrefix(data_.substr(i));
      if (i < data_.size() && data_[i] == '"') {
        plain_literal_ = data_.data() + off_ - 1;
        ++i;
        break;
      }
      for (;;) {
        i += platform::gojson::PlainPrefix(data_.substr(std::min(i, data_.size())));
        if (i >= data_.size()) break;
        if (data_[i] == '"') {
          ++i;
          break;
        }
        i += data_[i] == '\\' ? 2 : 1;
      }
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      for (; i < data_.size(); ++i) {
        const char c = data_[i];
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
          break;
      }
      break;
    case 't':
      i += 3;
      break;
    case 'f':
      i += 4;
      break;
    case 'n':
      i += 3;
      break;
  }
  if (i < data_.size() && !scan_.parse_state.empty()) {
    opcode_ = scan_.StepAfterValue(static_cast<unsigned char>(data_[i]));
  } else {
    // A top-level value: what follows is blank, or lies outside the view of a discriminated
    // object and is read by the enclosing text's scanner.
    scan_.end_top = true;
    opcode_ = kScanEnd;
  }
  off_ = i + 1;
}

std::optional<std::string_view> DecodeState::StringContent(std::string_view quoted,
                                                           std::string& scratch) const {
  const std::string_view content = quoted.substr(1, quoted.size() - 2);
  if (quoted.data() == plain_literal_) return content;
  return platform::gojson::Unquote(content, scratch);
}

errors::Error DecodeState::AddErrorContext(errors::Error err) const {
  if (!ctx_struct_.valid() && ctx_fields_.empty()) return err;
  const auto* te = dynamic_cast<const UnmarshalTypeError*>(err.Impl());
  if (!te) return err;
  auto copy = std::make_shared<UnmarshalTypeError>(*te);
  copy->Struct = std::string(ctx_struct_.Name());
  copy->Field.clear();
  for (std::size_t i = 0; i < ctx_fields_.size(); ++i) {
    if (i) copy->Field += '.';
    copy->Field += ctx_fields_[i];
  }
  return errors::Error(std::move(copy));
}

void DecodeState::SaveError(errors::Error err) {
  if (!saved_error_) saved_error_ = AddErrorContext(std::move(err));
}

void DecodeState::SaveTypeError(std::string value, rt::Type t, std::int64_t offset) {
  if (saved_error_) return;
  auto e = std::make_shared<UnmarshalTypeError>();
  e->Value = std::move(value);
  e->Type = t;
  e->Offset = offset;
  SaveError(errors::Error(std::move(e)));
}

errors::Error DecodeState::InvalidUse(std::string_view item, rt::Type t) const {
  return errors::New("json: invalid use of ,string struct tag, trying to unmarshal " +
                     Quoted(item) + " into " + t.String());
}

errors::Result<DecodeState::Target> DecodeState::Indirect(Target v, bool decoding_null) {
  for (;;) {
    if (v.t.kind() == rt::Kind::kInterface) {
      const auto& a = *static_cast<const rt::AnyData*>(v.p);
      if (a.type.valid() && a.type.kind() == rt::Kind::kPointer &&
          static_cast<rt::PtrData*>(a.p)->p &&
          (!decoding_null || a.type.Elem().kind() == rt::Kind::kPointer)) {
        v = Target{a.type, a.p, false};
        continue;
      }
    }
    if (v.t.kind() != rt::Kind::kPointer) return v;
    if (decoding_null && v.settable) return v;
    auto& ptr = *static_cast<rt::PtrData*>(v.p);
    const rt::Type elem = v.t.Elem();
    if (!ptr.p) {
      auto made = Make(elem);
      if (!made) return errors::Fail(made.error());
      ptr.p = *made;
    }
    v = Target{elem, ptr.p, true};
  }
}

errors::Status DecodeState::Charge(std::size_t n) {
  if (budget_.Charge(n)) return {};
  return errors::Fail(
      errors::New("json: decoded values exceed " + std::to_string(budget_.max) + " bytes"));
}

errors::Result<void*> DecodeState::Make(rt::Type t) {
  if (auto st = Charge(t.Size()); !st) return errors::Fail(st.error());
  return rt::New(t);
}

errors::Result<void*> DecodeState::MakeAny(void* p, rt::Type t) {
  auto fresh = Make(t);
  if (!fresh) return fresh;
  auto& a = *static_cast<rt::AnyData*>(p);
  rt::Destroy(rt::EmptyInterface(), &a);
  a = rt::AnyData{t, *fresh};
  return fresh;
}

errors::Status DecodeState::MakeMap(rt::MapData& m) {
  if (m.impl) return {};
  if (auto st = Charge(kMapBytes); !st) return st;
  rt::MakeEmpty(m);
  return {};
}

std::optional<std::size_t> DecodeState::CloseOf(std::size_t open, std::size_t* cursor) {
  // Each opening bracket of the text with its closing one, found in one pass on first need.
  if (text_.size() > UINT32_MAX) return std::nullopt;
  if (!closes_built_) {
    closes_built_ = true;
    closes_.clear();
    std::vector<std::size_t> opened;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '"') {
        // A string, its plain stretches passed over in bulk.
        for (++i; i < text_.size(); ++i) {
          i += platform::gojson::PlainPrefix(text_.substr(i));
          if (i >= text_.size() || text_[i] == '"') break;
          if (text_[i] == '\\') ++i;
        }
      } else if (c == '{' || c == '[') {
        opened.push_back(closes_.size());
        closes_.push_back({static_cast<std::uint32_t>(i), 0});
      } else if ((c == '}' || c == ']') && !opened.empty()) {
        closes_[opened.back()].second = static_cast<std::uint32_t>(i);
        opened.pop_back();
      }
    }
  }
  // A walk forward through the text goes forward through the index too: from the cursor, the
  // brackets nested in what it jumped over are passed one by one, not searched for again.
  std::size_t k;
  if (cursor && *cursor < closes_.size() && closes_[*cursor].first <= open) {
    for (k = *cursor; k < closes_.size() && closes_[k].first < open;) ++k;
  } else {
    k = static_cast<std::size_t>(
        std::lower_bound(closes_.begin(), closes_.end(), open,
                         [](const std::pair<std::uint32_t, std::uint32_t>& e, std::size_t pos) {
                           return e.first < pos;
                         }) -
        closes_.begin());
  }
  if (cursor) *cursor = k;
  if (k == closes_.size() || closes_[k].first != open || closes_[k].second <= open)
    return std::nullopt;
  return closes_[k].second;
}

std::size_t DecodeState::ElementsFrom(std::size_t from, std::size_t close) {
  // One more than the commas of the list's own level: strings are read through, nested lists
  // and objects jumped over by their closing brackets.
  std::size_t commas = 0, cursor = SIZE_MAX;
  for (std::size_t i = from; i < close; ++i) {
    const char c = text_[i];
    if (c == ',') {
      ++commas;
    } else if (c == '"') {
      for (++i; i < close; ++i) {
        i += platform::gojson::PlainPrefix(text_.substr(i, close - i));
        if (i >= close || text_[i] == '"') break;
        if (text_[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      auto end = CloseOf(i, &cursor);
      if (!end) return 0;
      i = *end;
    }
  }
  return commas + 1;
}

errors::Result<void*> DecodeState::NextElement(Frame& f, rt::SliceData& s, std::size_t i) {
  if (i < s.len) return At(s.data, i * f.elem.Size());
  // A list that is full past its first few elements grows once to hold what the rest of it
  // holds, counted in the text.
  std::size_t expect = 0;
  if (i > 0 && s.len == s.cap)
    if (auto close = CloseOf(f.list_from))
      expect = i + ElementsFrom(static_cast<std::size_t>(data_.data() - text_.data()) + ReadIndex(),
                                *close);
  void* elem = rt::SliceAppendZero(f.elem, s, expect, budget_);
  if (!elem)
    return errors::Fail(
        errors::New("json: decoded values exceed " + std::to_string(budget_.max) + " bytes"));
  return elem;
}

errors::Status DecodeState::Unmarshal(std::string_view data, rt::Type t, const void* v) {
  if (!t.valid() || t.kind() != rt::Kind::kPointer || !v ||
      !static_cast<const rt::PtrData*>(v)->p) {
    auto e = std::make_shared<InvalidUnmarshalError>();
    e->Type = t;
    return errors::Fail(errors::Error(std::move(e)));
  }
  data_ = text_ = data;
  closes_built_ = false;
  budget_ = max_value_bytes ? rt::Budget{max_value_bytes, 0} : rt::Budget::ForText(data.size());
  off_ = 0;
  saved_error_.reset();
  ctx_struct_ = rt::Type();
  ctx_fields_.clear();
  frames_.clear();
  type_names_.clear();
  fitting_record_ = typeless_record_ = rt::Type();
  plain_literal_ = nullptr;
  scan_.Reset();
  ScanWhile(kScanSkipSpace);
  // A value that fails to decode leaves the target as it was: no list half filled, no record
  // with some members of the text and not others.
  rt::Restorer before(t.Elem(), static_cast<const rt::PtrData*>(v)->p);
  auto st = Run(Target{t, const_cast<void*>(v), false});
  frames_.clear();
  if (!st) return errors::Fail(AddErrorContext(st.error()));
  if (saved_error_) return errors::Fail(*saved_error_);
  before.Keep();
  return {};
}

errors::Status DecodeState::Run(Target top) {
  bool done = false;
  if (auto st = BeginValue(top, done); !st) return st;
  while (!frames_.empty()) {
    if (auto st = Resume(done); !st) return st;
  }
  return {};
}

errors::Status DecodeState::BeginValue(Target v, bool& done) {
  done = false;
  switch (opcode_) {
    case kScanBeginArray:
      return BeginArray(v, done);
    case kScanBeginObject:
      return BeginObject(v, done);
    case kScanBeginLiteral: {
      const std::size_t start = ReadIndex();
      RescanLiteral();
      done = true;
      if (!v.p) return {};
      return LiteralStore(data_.substr(start, ReadIndex() - start), v, false);
    }
    default:
      return errors::Fail(OutOfSync());
  }
}

void DecodeState::SkipComposite(bool& done) {
  Skip();
  ScanNext();
  done = true;
}

errors::Result<std::optional<DecodeState::Target>> DecodeState::OpenComposite(Target v,
                                                                              bool& done) {
  if (!v.p) {
    SkipComposite(done);
    return std::nullopt;
  }
  auto u = Indirect(v, false);
  if (!u) return errors::Fail(u.error());
  if (IsTime(u->t)) return errors::Fail(NotAJSONString());
  return *u;
}

errors::Status DecodeState::BeginArray(Target v, bool& done) {
  auto opened = OpenComposite(v, done);
  if (!opened) return errors::Fail(opened.error());
  if (!*opened) return {};
  const Target u = **opened;
  switch (u.t.kind()) {
    case rt::Kind::kInterface:
      if (IsPlainInterface(u.t)) {
        const rt::Type list = rt::SliceOf(rt::EmptyInterface());
        auto slot = MakeAny(u.p, list);
        if (!slot) return errors::Fail(slot.error());
        Push(Frame::kSlice, Target{list, *slot}, rt::EmptyInterface()).list_from =
            static_cast<std::size_t>(data_.data() - text_.data()) + ReadIndex();
        return {};
      }
      break;
    case rt::Kind::kSlice:
      Push(Frame::kSlice, u, u.t.Elem()).list_from =
          static_cast<std::size_t>(data_.data() - text_.data()) + ReadIndex();
      return {};
    case rt::Kind::kArray:
      Push(Frame::kArray, u, u.t.Elem());
      return {};
    default:
      break;
  }
  SaveTypeError("array", u.t, static_cast<std::int64_t>(off_));
  SkipComposite(done);
  return {};
}

errors::Status DecodeState::BeginObject(Target v, bool& done) {
  auto opened = OpenComposite(v, done);
  if (!opened) return errors::Fail(opened.error());
  if (!*opened) return {};
  const Target u = **opened;
  if (DiscriminatorsOn() && u.t.kind() != rt::Kind::kMap && u.t.kind() != rt::Kind::kStruct)
    return BeginDiscriminated(u, done);
  if (IsPlainInterface(u.t)) {
    const rt::Type map = rt::MapOf(rt::String(), rt::EmptyInterface());
    auto m = MakeAny(u.p, map);
    if (!m) return errors::Fail(m.error());
    if (auto st = MakeMap(*static_cast<rt::MapData*>(*m)); !st) return st;
    Push(Frame::kMap, Target{map, *m}, rt::EmptyInterface());
  } else if (u.t.kind() == rt::Kind::kMap) {
    if (!MapKeyKindOK(u.t.Key().kind())) {
      SaveTypeError("object", u.t, static_cast<std::int64_t>(off_));
      SkipComposite(done);
      return {};
    }
    if (auto st = MakeMap(*static_cast<rt::MapData*>(u.p)); !st) return st;
    Frame& f = Push(Frame::kMap, u, u.t.Elem());
    if (rt::MapLen(*static_cast<rt::MapData*>(u.p)) > 0)
      f.map_keys = std::make_unique<std::unordered_set<std::string>>();
  } else if (u.t.kind() == rt::Kind::kStruct) {
    Frame& f = Push(Frame::kStruct, u, rt::Type());
    f.fields = &CachedTypeFields(u.t);
    f.filled.Reset(f.fields->list.size());
  } else {
    SaveTypeError("object", u.t, static_cast<std::int64_t>(off_));
    SkipComposite(done);
    return {};
  }
  Frame& f = *frames_.back();
  f.saved_struct = ctx_struct_;
  f.saved_fields = ctx_fields_.size();
  return {};
}

errors::Status DecodeState::Resume(bool& done) {
  Frame& f = *frames_.back();
  if (f.kind == Frame::kDiscriminated) return EndDiscriminated(f, done);
  const bool list = f.kind == Frame::kSlice || f.kind == Frame::kArray;
  if (!f.started) {
    f.started = true;
    ScanWhile(kScanSkipSpace);
  } else {
    // One element or member has been read.
    if (f.kind == Frame::kMap) {
      const rt::Type kt = f.target.t.Key();
      auto& m = *static_cast<rt::MapData*>(f.target.p);
      // A new entry is charged; the type member is no entry, whatever the key type.
      const bool type_member = DiscriminatorsOn() && f.key == discriminator_type_field;
      if (!type_member)
        if (auto st = Charge(kt.Size() + f.elem.Size() + kMapEntryBytes); !st) return st;
      // A second member under one key would replace the first. A map that held entries before
      // the object may have its older ones replaced.
      auto store = [&](const void* k) -> errors::Status {
        if (!f.map_keys) {
          if (!rt::MapInsertMoving(kt, f.elem, m, k, f.map_elem))
            return errors::Fail(RepeatedKey(f.key, FieldContext()));
          return {};
        }
        const std::string stored = kt.kind() == rt::Kind::kString
                                       ? f.key
                                       : std::string(static_cast<const char*>(k), kt.Size());
        if (!f.map_keys->insert(stored).second)
          return errors::Fail(RepeatedKey(f.key, FieldContext()));
        MapSetMove(kt, f.elem, m, k, f.map_elem);
        return {};
      };
      switch (type_member ? rt::Kind::kInvalid : kt.kind()) {
        case rt::Kind::kInvalid:
          break;
        case rt::Kind::kString:
          if (auto st = store(&f.key); !st) return st;
          break;
        case rt::Kind::kUint8:
        case rt::Kind::kUint16:
        case rt::Kind::kUint32:
        case rt::Kind::kUint64: {
          auto n = platform::gocompat::ParseUint(f.key, 10, 64);
          alignas(8) unsigned char k[8];
          if (!n || !StoreUint(kt.kind(), k, *n)) {
            SaveTypeError(NumberValue(f.key), kt, static_cast<std::int64_t>(f.key_start + 1));
            break;
          }
          if (auto st = store(k); !st) return st;
          break;
        }
        default: {
          auto n = platform::gocompat::ParseInt(f.key, 10, 64);
          alignas(8) unsigned char k[8];
          if (!n || !StoreInt(kt.kind(), k, *n)) {
            SaveTypeError(NumberValue(f.key), kt, static_cast<std::int64_t>(f.key_start + 1));
            break;
          }
          if (auto st = store(k); !st) return st;
          break;
        }
      }
    }
    if (!list) {
      ctx_fields_.resize(f.saved_fields);
      ctx_struct_ = f.saved_struct;
    }
    if (opcode_ == kScanSkipSpace) ScanWhile(kScanSkipSpace);
    const int close = list ? kScanEndArray : kScanEndObject;
    if (opcode_ != close) {
      if (opcode_ != (list ? kScanArrayValue : kScanObjectValue)) return errors::Fail(OutOfSync());
      ScanWhile(kScanSkipSpace);
    }
  }

  if (opcode_ == (list ? kScanEndArray : kScanEndObject)) {
    if (f.kind == Frame::kArray) {
      for (std::size_t i = f.count; i < f.target.t.Len(); ++i)
        SetZero(f.elem, At(f.target.p, i * f.elem.Size()));
    } else if (f.kind == Frame::kSlice) {
      auto& s = *static_cast<rt::SliceData*>(f.target.p);
      if (f.count < s.len) rt::SliceResize(f.elem, s, f.count);
      if (!s.data) s.data = rt::EmptySliceData();
    }
    Pop();
    if (!frames_.empty() && frames_.back()->kind == Frame::kDiscriminated) {
      // The top value of a discriminated object's view: the byte after it belongs to the
      // enclosing text, whose scanner takes it.
      off_ = off_ < data_.size() ? off_ + 1 : data_.size() + 1;
    } else {
      ScanNext();
    }
    done = true;
    return {};
  }

  if (list) {
    Target elem;
    const std::size_t i = f.count++;
    if (f.kind == Frame::kSlice) {
      auto& s = *static_cast<rt::SliceData*>(f.target.p);
      auto at = NextElement(f, s, i);
      if (!at) return errors::Fail(at.error());
      elem = Target{f.elem, *at};
    } else if (i < f.target.t.Len()) {
      elem = Target{f.elem, At(f.target.p, i * f.elem.Size())};
    }
    return BeginValue(elem, done);
  }
  bool pushed = false;
  return NextMember(f, pushed);
}

errors::Status DecodeState::NextMember(Frame& f, bool& pushed) {
  if (opcode_ != kScanBeginLiteral) return errors::Fail(OutOfSync());
  f.key_start = ReadIndex();
  RescanLiteral();
  const std::string_view item = data_.substr(f.key_start, ReadIndex() - f.key_start);
  if (item.size() < 2) return errors::Fail(OutOfSync());
  auto unquoted = StringContent(item, scratch_);
  if (!unquoted) return errors::Fail(OutOfSync());
  const std::string_view key = *unquoted;

  Target subv;
  bool destring = false, type_member = false;
  if (f.kind == Frame::kMap) {
    f.key.assign(key);  // stored once the value is read
    if (f.map_elem) {
      SetZero(f.elem, f.map_elem);
    } else {
      auto made = Make(f.elem);
      if (!made) return errors::Fail(made.error());
      f.map_elem = *made;
    }
    // The type member names the map's type: it is no entry, and its text is no value.
    if (DiscriminatorsOn() && key == discriminator_type_field) {
      if (std::exchange(f.saw_type, true)) return errors::Fail(SecondTypeMember(FieldContext()));
      subv = Target{};
    } else {
      subv = Target{f.elem, f.map_elem};
    }
  } else {
    const FieldInfo* field = nullptr;
    const auto& list = f.fields->list;
    if (f.next_field < list.size() && list[f.next_field].name == key) {
      field = &list[f.next_field++];
    } else if (DiscriminatorsOn() && key == discriminator_type_field &&
               (typeless_record_ == f.target.t || !f.fields->name_index.contains(key))) {
      // The type member of a record that has no field of its exact name: no field, and no
      // search ignoring case through all of them for every record. The records of a list are
      // of one type: the last one found to have no such field is not looked up again.
      typeless_record_ = f.target.t;
      type_member = true;
    } else if (auto it = f.fields->name_index.find(key); it != f.fields->name_index.end()) {
      field = &list[it->second];
      f.next_field = it->second + 1;
    } else {
      for (const FieldInfo& ff : f.fields->list) {
        if (ff.equal_fold(ff.name, key)) {
          field = &ff;
          break;
        }
      }
    }
    if (field) {
      // A second member for a field would replace the first (or, for a record, fill it again).
      if (f.filled.TestAndSet(static_cast<std::size_t>(field - list.data()))) [[unlikely]] {
        return errors::Fail(RepeatedMember(key, FieldPath(field->name)));
      }
      subv = f.target;
      destring = field->quoted;
      if (field->index.size() == 1) {
        subv = Target{field->declared, At(subv.p, field->offset)};  // a field of the record itself
      } else {
        for (int i : field->index) {
          if (subv.t.kind() == rt::Kind::kPointer) {
            auto& ptr = *static_cast<rt::PtrData*>(subv.p);
            if (!ptr.p) {
              if (!subv.settable) {
                SaveError(errors::New("json: cannot set embedded pointer to unexported struct: " +
                                      subv.t.Elem().String()));
                subv = Target{};
                destring = false;
                break;
              }
              auto made = Make(subv.t.Elem());
              if (!made) return errors::Fail(made.error());
              ptr.p = *made;
            }
            subv = Target{subv.t.Elem(), ptr.p};
          }
          const rt::Field sf = subv.t.FieldAt(static_cast<std::size_t>(i));
          subv = Target{sf.type(), At(subv.p, sf.offset),
                        !sf.name.empty() && sf.name[0] >= 'A' && sf.name[0] <= 'Z'};
        }
      }
      ctx_fields_.push_back(field->name);
      ctx_struct_ = f.target.t;
    } else if (disallow_unknown_fields &&
               !(DiscriminatorsOn() && key == discriminator_type_field)) {
      // The type member names the record's type: it is no unknown field.
      SaveError(errors::New("json: unknown field " + Quoted(key)));
    }
  }

  if (opcode_ == kScanSkipSpace) ScanWhile(kScanSkipSpace);
  if (opcode_ != kScanObjectKey) return errors::Fail(OutOfSync());
  ScanWhile(kScanSkipSpace);

  if (type_member) return RecordTypeMember(f);
  if (destring) {
    // The value must be a JSON string (whose content is read as a literal) or null.
    if (opcode_ == kScanBeginLiteral) {
      const std::size_t start = ReadIndex();
      RescanLiteral();
      const std::string_view lit = data_.substr(start, ReadIndex() - start);
      if (lit[0] == 'n') return LiteralStore("null", subv, false);
      if (lit[0] == '"') {
        std::string scratch;
        auto content = StringContent(lit, scratch);
        if (!content) return errors::Fail(OutOfSync());
        const std::string text(*content);
        return LiteralStore(text, subv, true);
      }
    } else {
      Skip();
      ScanNext();
    }
    SaveError(errors::New(
        "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " +
        subv.t.String()));
    return {};
  }
  bool done = false;
  auto st = BeginValue(subv, done);
  pushed = !done;
  return st;
}

errors::Status DecodeState::LiteralStore(std::string_view item, Target v, bool from_quoted) {
  if (item.empty()) {
    SaveError(InvalidUse(item, v.t));
    return {};
  }
  const char c = item[0];
  auto indirect = Indirect(v, c == 'n');
  if (!indirect) return errors::Fail(indirect.error());
  const Target u = *indirect;
  const rt::Kind kind = u.t.kind();
  const auto offset = static_cast<std::int64_t>(ReadIndex());

  if (IsTime(u.t)) {
    if (c == 'n') return {};
    if (c != '"' || item.size() < 2 || item.back() != '"') {
      if (from_quoted) return errors::Fail(InvalidUse(item, u.t));
      return errors::Fail(NotAJSONString());
    }
    auto t = ParseTime(item.substr(1, item.size() - 2));
    if (!t) return errors::Fail(t.error());
    *static_cast<rt::Time*>(u.p) = *t;
    return {};
  }

  if (c == 'n') {
    if (from_quoted && item != "null") {
      SaveError(InvalidUse(item, u.t));
      return {};
    }
    if (kind == rt::Kind::kInterface || kind == rt::Kind::kPointer || kind == rt::Kind::kMap ||
        kind == rt::Kind::kSlice)
      SetZero(u.t, u.p);
    return {};
  }

  if (c == 't' || c == 'f') {
    const bool value = c == 't';
    if (from_quoted && item != "true" && item != "false") {
      SaveError(InvalidUse(item, u.t));
      return {};
    }
    if (kind == rt::Kind::kBool) {
      *static_cast<bool*>(u.p) = value;
    } else if (IsPlainInterface(u.t)) {
      auto slot = MakeAny(u.p, rt::Bool());
      if (!slot) return errors::Fail(slot.error());
      *static_cast<bool*>(*slot) = value;
    } else if (from_quoted) {
      SaveError(InvalidUse(item, u.t));
    } else {
      SaveTypeError("bool", u.t, offset);
    }
    return {};
  }

  if (c == '"') {
    std::optional<std::string_view> s;
    if (item.size() >= 2 && item.back() == '"') s = StringContent(item, scratch_);
    if (!s) {
      if (from_quoted) return errors::Fail(InvalidUse(item, u.t));
      return errors::Fail(OutOfSync());
    }
    if (kind == rt::Kind::kSlice) {
      if (u.t.Elem().kind() != rt::Kind::kUint8) {
        SaveTypeError("string", u.t, offset);
        return {};
      }
      auto bytes = platform::gocompat::Base64Decode(*s);
      if (!bytes) {
        SaveError(bytes.error());
        return {};
      }
      auto& sd = *static_cast<rt::SliceData*>(u.p);
      SetZero(u.t, u.p);
      rt::SliceResize(u.t.Elem(), sd, bytes->size());
      if (!bytes->empty()) std::memcpy(sd.data, bytes->data(), bytes->size());
    } else if (kind == rt::Kind::kString) {
      if (Number::Is(u.t) && !IsValidNumber(*s))
        return errors::Fail(errors::New("json: invalid number literal, trying to unmarshal " +
                                        Quoted(item) + " into Number"));
      static_cast<std::string*>(u.p)->assign(*s);
    } else if (IsPlainInterface(u.t)) {
      auto slot = MakeAny(u.p, rt::String());
      if (!slot) return errors::Fail(slot.error());
      *static_cast<std::string*>(*slot) = std::string(*s);
    } else {
      SaveTypeError("string", u.t, offset);
    }
    return {};
  }

  if (c != '-' && (c < '0' || c > '9')) {
    if (from_quoted) return errors::Fail(InvalidUse(item, u.t));
    return errors::Fail(OutOfSync());
  }
  const std::string s(item);
  if (IsPlainInterface(u.t)) {
    if (use_number) {
      auto slot = MakeAny(u.p, Number::rtype_());
      if (!slot) return errors::Fail(slot.error());
      static_cast<Number*>(*slot)->text = s;
      return {};
    }
    auto f = ParseFloat(s, 64);
    if (!f) {
      SaveTypeError(NumberValue(s), rt::Float64(), static_cast<std::int64_t>(off_));
      return {};
    }
    auto slot = MakeAny(u.p, rt::Float64());
    if (!slot) return errors::Fail(slot.error());
    *static_cast<double*>(*slot) = *f;
    return {};
  }
  if (IsIntKind(kind)) {
    auto n = platform::gocompat::ParseInt(s, 10, 64);
    alignas(8) unsigned char tmp[8];
    if (!n || !StoreInt(kind, tmp, *n)) {
      SaveTypeError(NumberValue(s), u.t, offset);
      return {};
    }
    StoreInt(kind, u.p, *n);
    return {};
  }
  if (IsUintKind(kind)) {
    auto n = platform::gocompat::ParseUint(s, 10, 64);
    alignas(8) unsigned char tmp[8];
    if (!n || !StoreUint(kind, tmp, *n)) {
      SaveTypeError(NumberValue(s), u.t, offset);
      return {};
    }
    StoreUint(kind, u.p, *n);
    return {};
  }
  if (kind == rt::Kind::kFloat32 || kind == rt::Kind::kFloat64) {
    const int bits = kind == rt::Kind::kFloat32 ? 32 : 64;
    auto f = ParseFloat(s, bits);
    if (!f) {
      SaveTypeError(NumberValue(s), u.t, offset);
      return {};
    }
    if (bits == 32)
      *static_cast<float*>(u.p) = static_cast<float>(*f);
    else
      *static_cast<double*>(u.p) = *f;
    return {};
  }
  if (kind == rt::Kind::kString && Number::Is(u.t)) {
    static_cast<std::string*>(u.p)->assign(s);
    return {};
  }
  if (from_quoted) return errors::Fail(InvalidUse(item, u.t));
  SaveTypeError("number", u.t, offset);
  return {};
}

void DecodeState::SkipValue() {
  if (opcode_ == kScanBeginArray || opcode_ == kScanBeginObject) {
    SkipToClose();
    ScanNext();
  } else {
    RescanLiteral();
  }
}

void DecodeState::SkipToClose() {
  // A type member after large members makes every level of nested objects skip what it then
  // reads: the closing bracket of each list and object of the text, found once, keeps that
  // linear.
  const auto at = static_cast<std::size_t>(data_.data() - text_.data()) + ReadIndex();
  const auto close = CloseOf(at);
  if (!close) {
    Skip();  // a text past 4 GiB; never for valid text otherwise
    return;
  }
  // Where Skip would stop: on the closing bracket, the list or object closed in the scanner.
  off_ = *close - (at - ReadIndex()) + 1;
  opcode_ = data_[off_ - 1] == '}' ? kScanEndObject : kScanEndArray;
  scan_.PopParseState();
}

errors::Result<std::string_view> DecodeState::TypeMemberName(std::size_t base) {
  const std::size_t value_start = ReadIndex();
  if (opcode_ != kScanBeginLiteral || data_[value_start] != '"')
    return errors::Fail(errors::New("json: discriminator type at offset " +
                                    std::to_string(base + value_start) + " is not string"));
  RescanLiteral();
  const std::string_view lit = data_.substr(value_start, ReadIndex() - value_start);
  auto name = StringContent(lit, scratch_);
  if (!name) return errors::Fail(OutOfSync());
  if (name->empty())
    return errors::Fail(errors::New("json: discriminator type at offset " +
                                    std::to_string(base + value_start) + " is empty"));
  return *name;
}

errors::Result<rt::Type> DecodeState::TypeNamed(std::string_view name, bool& unknown) {
  if (auto it = type_names_.find(name); it != type_names_.end()) {
    unknown = !it->second.valid();
    return it->second;
  }
  auto t = ParseDiscriminatorType(name, discriminator_to_type, &unknown);
  if (!t && !unknown) return t;
  const rt::Type type = t ? *t : rt::Type();
  if (type_names_.size() < kMaxCachedTypeNames) type_names_.emplace(name, type);
  return type;
}

std::string DecodeState::FieldPath(std::string_view last) const {
  // An object read through its type member starts a context of its own: the fields entered
  // before it come first.
  std::string path;
  auto add = [&](std::string_view name) {
    if (!path.empty()) path += '.';
    path += name;
  };
  for (const auto& f : frames_)
    if (f->kind == Frame::kDiscriminated)
      for (std::string_view name : f->outer_fields) add(name);
  for (std::string_view name : ctx_fields_) add(name);
  if (!last.empty()) add(last);
  return path;
}

std::string DecodeState::FieldContext() const {
  std::string path = FieldPath({});
  return path.empty() ? path : " in field " + path;
}

errors::Status DecodeState::RecordTypeMember(Frame& f) {
  if (std::exchange(f.saw_type, true)) return errors::Fail(SecondTypeMember(FieldContext()));
  auto name = TypeMemberName(0);
  if (!name) return errors::Fail(name.error());
  const std::string_view named = *name;
  // The records of a list name one type: the last record type and name found to fit come first.
  if (fitting_record_ == f.target.t && named == fitting_name_) return {};
  bool unknown = false;
  auto type = TypeNamed(named, unknown);
  // A name this side cannot read (a newer server's type) leaves the record read as the slot's.
  if (!type || unknown) return {};
  if (!NamedTypeFits(f.target.t, *type))
    return errors::Fail(errors::New("json: discriminator type " + ServerText(named) +
                                    " does not match " + f.target.t.String() + FieldContext()));
  fitting_record_ = f.target.t;
  fitting_name_.assign(named);
  return {};
}

errors::Status DecodeState::FindDiscriminator(std::size_t base, rt::Type& type, bool& nested,
                                              std::optional<std::size_t>& value_pos,
                                              std::string& named) {
  bool have_type = false;
  std::string key;
  for (;;) {
    ScanWhile(kScanSkipSpace);
    if (opcode_ == kScanEndObject) break;
    if (opcode_ != kScanBeginLiteral) return errors::Fail(OutOfSync());
    const std::size_t key_start = ReadIndex();
    RescanLiteral();
    const std::string_view item = data_.substr(key_start, ReadIndex() - key_start);
    auto k = StringContent(item, scratch_);
    if (!k) return errors::Fail(OutOfSync());
    key.assign(*k);
    if (opcode_ == kScanSkipSpace) ScanWhile(kScanSkipSpace);
    if (opcode_ != kScanObjectKey) return errors::Fail(OutOfSync());
    ScanWhile(kScanSkipSpace);
    const std::size_t value_start = ReadIndex();
    if (key == discriminator_type_field) {
      if (have_type) return errors::Fail(SecondTypeMember(FieldContext()));
      auto name = TypeMemberName(base);
      if (!name) return errors::Fail(name.error());
      bool not_known = false;
      auto t = TypeNamed(*name, not_known);
      if (!t) return errors::Fail(t.error());
      type = *t;
      if (not_known || (type.Flags() & rt::kEnumeration))
        named.assign(*name);
      else
        named.clear();
      have_type = true;
      nested = IsNested(type);
      // A record or map is read whole from its brace, where a second type member is found; a
      // wrapper is read to its end for one.
      if (nested) break;
    } else if (key == discriminator_value_field) {
      if (value_pos) return errors::Fail(SecondValueMember(FieldContext()));
      value_pos = value_start;
      SkipValue();
    } else {
      SkipValue();
    }
    if (opcode_ == kScanSkipSpace) ScanWhile(kScanSkipSpace);
    if (opcode_ == kScanEndObject) break;
    if (opcode_ != kScanObjectValue) return errors::Fail(OutOfSync());
  }
  if (!have_type) type = rt::Type();
  return {};
}

errors::Status DecodeState::BeginDiscriminated(Target v, bool& done) {
  // The object is read in a view that starts at its brace, so offsets inside it count from
  // there; its end is found by reading it (a record or map) or by skipping it afterwards.
  const std::size_t start = ReadIndex();
  Frame& f = Push(Frame::kDiscriminated, v, rt::Type());
  f.started = true;
  f.outer_data = data_;
  f.outer_off = start;
  std::swap(f.outer_scan, scan_);
  scan_.Reset();
  f.outer_error = std::move(saved_error_);
  saved_error_.reset();
  f.saved_struct = ctx_struct_;
  ctx_struct_ = rt::Type();
  f.outer_fields = std::move(ctx_fields_);
  ctx_fields_.clear();
  data_ = data_.substr(start);
  off_ = 0;
  ScanWhile(kScanSkipSpace);

  rt::Type type;
  bool nested = false;
  std::optional<std::size_t> value_pos;
  std::string named;
  if (auto st = FindDiscriminator(start, type, nested, value_pos, named); !st) return st;
  if (!type.valid()) {
    const std::string& unknown = named;
    // A type this side does not know (a newer server's), or none named, reads as the slot's own.
    if (IsPlainInterface(v.t)) return KeepUnknown(f, unknown, done);
    if (v.t.kind() == rt::Kind::kInterface) {
      // A record in a slot of a base record (a newer server's device in a device list, say) is
      // read as that base: what it shares with its base is kept.
      type = v.t.InterfaceRecord();
      nested = true;
    } else if (!unknown.empty()) {
      type = v.t;
      nested = false;
    } else {
      return errors::Fail(errors::New("json: missing discriminator"));
    }
  }
  // A slot of Base<X> named as a type (a fault alias such as "DvsFaultFault") is no type a value
  // can have: what the object holds would land in the slot as an interface inside an interface.
  if (type.kind() == rt::Kind::kInterface && type.InterfaceRecord().valid())
    return errors::Fail(
        errors::New("json: discriminator type " + ShortName(type) + " is not a concrete type"));
  if (!nested && !value_pos) return errors::Fail(errors::New("json: missing discriminator value"));
  f.nested = nested;

  auto made = Make(type);
  if (!made) return errors::Fail(made.error());
  f.made_type = type;
  f.made = *made;
  if (type.Flags() & rt::kEnumeration) f.enum_name = std::move(named);
  if (type.kind() == rt::Kind::kMap)
    if (auto st = MakeMap(*static_cast<rt::MapData*>(f.made)); !st) return st;
  if (type.kind() == rt::Kind::kSlice)
    static_cast<rt::SliceData*>(f.made)->data = rt::EmptySliceData();

  scan_.Reset();
  off_ = nested ? 0 : *value_pos;
  ScanWhile(kScanSkipSpace);
  bool value_done = false;
  done = false;
  return BeginValue(Target{type, f.made}, value_done);
}

errors::Status DecodeState::KeepUnknown(Frame& f, const std::string& name, bool& done) {
  // The value a slot of any value cannot read is kept by its name, so that what needs it can
  // tell; the search read the object to its closing brace, where a record's reading ends too.
  // An object without members names no type and holds nothing: the slot is left as it was.
  f.nested = true;
  done = false;
  const std::size_t close = off_ - 1;
  off_ = off_ < data_.size() ? off_ + 1 : data_.size() + 1;
  if (name.empty() && data_.find_first_not_of(" \t\r\n", 1) == close) return {};
  auto made = Make(rt::UnknownValue::rtype_());
  if (!made) return errors::Fail(made.error());
  f.made_type = rt::UnknownValue::rtype_();
  f.made = *made;
  static_cast<rt::UnknownValue*>(f.made)->TypeName = name;
  return {};
}

errors::Status DecodeState::EndDiscriminated(Frame& f, bool& done) {
  std::optional<errors::Error> recorded = std::move(saved_error_);
  // Where reading stopped: after the closing brace of a record or map, after the value member's
  // value otherwise (the byte after it has been fed since).
  const std::size_t object_end = off_ - 1;
  data_ = f.outer_data;
  std::swap(scan_, f.outer_scan);
  if (f.nested) {
    off_ = f.outer_off + object_end;
    scan_.Step('}');
  } else {
    // Only the members after the value are left to skip: the outer scanner, standing after
    // the brace, is brought to the state after a member's value first.
    off_ = f.outer_off + object_end;
    for (const char c : std::string_view("\"\":0")) scan_.Step(static_cast<unsigned char>(c));
    Skip();
  }
  saved_error_ = std::move(f.outer_error);
  ctx_struct_ = f.saved_struct;
  ctx_fields_ = std::move(f.outer_fields);
  f.outer_fields.clear();

  // An error recorded inside the value is the decoding's error, whatever the value holds: the
  // value is not placed, and the target stays as it was. An error recorded before the object
  // came first.
  if (recorded) return errors::Fail(saved_error_ ? *saved_error_ : *recorded);

  const Target& t = f.target;
  if (!f.made) {
    Pop();
    ScanNext();
    done = true;
    return {};
  }
  if (IsPlainInterface(f.made_type) && IsPlainInterface(t.t)) {
    // "any" named as the type: a slot of any value receives what the value member held, as an
    // assignment of one interface value to another does.
    auto* inner = static_cast<rt::AnyData*>(f.made);
    auto& a = *static_cast<rt::AnyData*>(t.p);
    rt::Destroy(t.t, &a);
    a = std::exchange(*inner, rt::AnyData{});
    Pop();
    ScanNext();
    done = true;
    return {};
  }
  if ((f.made_type.Flags() & rt::kEnumeration) && IsPlainInterface(t.t) &&
      static_cast<const std::string*>(f.made)->empty()) {
    // No value of an enumeration is empty: a slot of any value keeps what came as the unknown
    // value of the type's name, which whatever needs the value refuses, as XML does.
    auto unknown = Make(rt::UnknownValue::rtype_());
    if (!unknown) return errors::Fail(unknown.error());
    rt::Delete(f.made_type, f.made);
    f.made_type = rt::UnknownValue::rtype_();
    f.made = *unknown;
    static_cast<rt::UnknownValue*>(f.made)->TypeName = std::move(f.enum_name);
  }
  const rt::Type ptr = CachedPointerTo(f.made_type);
  if (Fits(f.made_type, t.t)) {
    if (t.t.kind() == rt::Kind::kInterface) {
      auto& a = *static_cast<rt::AnyData*>(t.p);
      rt::Destroy(t.t, &a);
      a = rt::AnyData{f.made_type, f.made};
    } else {
      rt::Destroy(t.t, t.p);
      rt::Relocate(t.t, t.p, f.made);
      rt::Free(f.made, f.made_type.Size(), f.made_type.Align());
    }
    f.made = nullptr;
  } else if (Fits(ptr, t.t)) {
    if (auto st = Charge(ptr.Size()); !st) return st;
    auto* holder = static_cast<rt::PtrData*>(rt::New(ptr));
    holder->p = f.made;
    f.made = nullptr;
    if (t.t.kind() == rt::Kind::kInterface) {
      auto& a = *static_cast<rt::AnyData*>(t.p);
      rt::Destroy(t.t, &a);
      a = rt::AnyData{ptr, holder};
    } else {
      rt::Destroy(t.t, t.p);
      rt::Relocate(t.t, t.p, holder);
      rt::Free(holder, ptr.Size(), ptr.Align());
    }
  } else {
    const rt::Kind k = f.made_type.kind();
    if (k == rt::Kind::kStruct && t.t.InterfaceRecord().valid())
      return errors::Fail(errors::New("json: discriminator type " + ShortName(f.made_type) +
                                      " does not match " + t.t.String() + FieldContext()));
    const std::string_view kind = k == rt::Kind::kMap     ? "map"
                                  : k == rt::Kind::kSlice ? "slice"
                                                          : "ptr";
    return errors::Fail(
        errors::New("json: unsupported discriminator kind: " + std::string(kind) + FieldContext()));
  }
  Pop();
  ScanNext();
  done = true;
  return {};
}

errors::Status Unmarshal(std::string_view data, rt::Type t, const void* v) {
  if (auto err = platform::gojson::CheckValid(data)) return errors::Fail(*err);
  DecodeState d;
  return d.Unmarshal(data, t, v);
}

}  // namespace stratolink::oxla25::json
