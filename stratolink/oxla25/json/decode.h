#pragma once
// Decoding one JSON value into values of the program's types, led by their run-time type
// information. Mismatches between the text and the types are recorded and decoding goes on;
// the first recorded one is the result.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/gojson/scanner.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/json/discriminator.h"
#include "stratolink/oxla25/json/fields.h"

namespace stratolink::oxla25::json {

/// The state of one decoding; its settings persist from one decoding to the next.
class DecodeState {
 public:
  DecodeState();
  DecodeState(DecodeState&&) noexcept;
  DecodeState& operator=(DecodeState&&) noexcept;
  ~DecodeState();

  /// Numbers bound for an any-value slot are stored as `Number` text, not as float64.
  bool use_number = false;
  /// A key that matches no record field is recorded as an error.
  bool disallow_unknown_fields = false;
  /// Type discriminators: on when both member names are set.
  std::string discriminator_type_field;
  std::string discriminator_value_field;
  DiscriminatorToTypeFunc discriminator_to_type;
  /// The most bytes the records, lists, fixed arrays and maps that a decoding makes may take in
  /// all (texts are not counted: they are no longer than the text). A short object may stand for
  /// a large record, so a small text could otherwise fill memory; past the bound decoding fails
  /// with "json: decoded values exceed N bytes". 0: the bound that platform::rtype::Budget::ForText
  /// gives for the size of the text decoded.
  std::size_t max_value_bytes = 0;
  /// What the last decoding charged against that bound.
  std::size_t ValueBytes() const { return budget_.used; }

  /// Decodes `data`, which must be one valid JSON value (the caller has checked its syntax),
  /// into what `v` refers to; `t` is the type of the value at `v` and must be a pointer.
  platform::errors::Status Unmarshal(std::string_view data, platform::rtype::Type t, const void* v);

 private:
  struct Target {
    platform::rtype::Type t;
    void* p = nullptr;     ///< storage of a value of t; null: read the value and drop it
    bool settable = true;  ///< false for what is reached only through an any-value slot
  };
  struct Frame;

  Frame& Push(int kind, Target t, platform::rtype::Type elem);
  void Pop();
  void ScanNext();
  void ScanWhile(int op);
  void Skip();
  /// Reads past the literal at hand (whose first byte has been fed) and feeds the byte after it.
  void RescanLiteral();
  /// The text of a JSON string literal, quotes included, read earlier.
  std::optional<std::string_view> StringContent(std::string_view quoted,
                                                std::string& scratch) const;
  std::size_t ReadIndex() const { return off_ - 1; }

  platform::errors::Status Run(Target top);
  /// Starts decoding the value whose first opcode is at hand into v: a literal is stored at
  /// once (done is set), a list or object pushes a frame or is skipped.
  platform::errors::Status BeginValue(Target v, bool& done);
  platform::errors::Status BeginArray(Target v, bool& done);
  platform::errors::Status BeginObject(Target v, bool& done);
  /// Skips the array or object at hand; the value is then done.
  void SkipComposite(bool& done);
  /// Where the array or object at hand goes: v through its pointers, or none when it is dropped
  /// (then skipped). A point in time takes only text.
  platform::errors::Result<std::optional<Target>> OpenComposite(Target v, bool& done);
  /// Continues the innermost frame after one of its values ended; done when it closed.
  platform::errors::Status Resume(bool& done);
  platform::errors::Status NextMember(Frame& f, bool& pushed);
  bool DiscriminatorsOn() const {
    return !discriminator_type_field.empty() && !discriminator_value_field.empty();
  }
  /// Decodes the object at hand through its type member into v.
  platform::errors::Status BeginDiscriminated(Target v, bool& done);
  /// Reads the members of the object at hand for its type member (type: invalid when it has
  /// none, or when it names a type neither lookup knows) and value member. named holds the name
  /// as given where the type is unknown or an enumeration, and is empty otherwise. A second type
  /// or value member is an error.
  platform::errors::Status FindDiscriminator(std::size_t base, platform::rtype::Type& type,
                                             bool& nested, std::optional<std::size_t>& value_pos,
                                             std::string& named);
  /// Reads the type member's value at hand (base: where the text it stands in begins, for
  /// messages): a string that is not empty.
  platform::errors::Result<std::string_view> TypeMemberName(std::size_t base);
  /// The type a type member names, remembered for the decoding; unknown is set (with an
  /// invalid type) for a plain name neither lookup knows.
  platform::errors::Result<platform::rtype::Type> TypeNamed(std::string_view name, bool& unknown);
  /// The type member of the record of frame f, at hand: the record's own type, one derived from
  /// it, or a type nobody knows; once in an object.
  platform::errors::Status RecordTypeMember(Frame& f);
  /// " in field a.b" for the fields entered, or nothing at the top.
  std::string FieldContext() const;
  /// The fields entered and then last, as "a.b.last".
  std::string FieldPath(std::string_view last) const;
  /// Makes the value of the discriminated object of frame f, which a slot of any value receives,
  /// the unknown value of the type name read (empty: none was given), or none for an object
  /// without members and type name; the object has been read.
  platform::errors::Status KeepUnknown(Frame& f, const std::string& name, bool& done);
  platform::errors::Status EndDiscriminated(Frame& f, bool& done);
  void SkipValue();
  /// Skips the rest of the list or object whose opening bracket was fed last.
  void SkipToClose();
  platform::errors::Status LiteralStore(std::string_view item, Target v, bool from_quoted);
  platform::errors::Result<Target> Indirect(Target v, bool decoding_null);
  /// Charges n bytes of values made against the budget; the budget error when they do not fit.
  platform::errors::Status Charge(std::size_t n);
  /// A new zero value of t, charged.
  platform::errors::Result<void*> Make(platform::rtype::Type t);
  /// Makes the any-value slot at p hold a new zero value of t (charged) and gives its storage.
  platform::errors::Result<void*> MakeAny(void* p, platform::rtype::Type t);
  /// Makes the map at m present (charged when it was absent).
  platform::errors::Status MakeMap(platform::rtype::MapData& m);
  /// The element that the next member of the list frame f goes into: an element it has, else a
  /// new one appended (a full list growing to hold the rest of its elements, charged).
  platform::errors::Result<void*> NextElement(Frame& f, platform::rtype::SliceData& s,
                                              std::size_t i);
  /// The elements of a list from the one beginning at `from` to its closing bracket at `close`.
  std::size_t ElementsFrom(std::size_t from, std::size_t close);
  /// The position in text_ of the bracket that closes the list or object opening at `open`.
  /// cursor, when given, holds a place in the index kept from one call to the next by a caller
  /// that walks forward (SIZE_MAX to start).
  std::optional<std::size_t> CloseOf(std::size_t open, std::size_t* cursor = nullptr);

  void SaveError(platform::errors::Error err);
  void SaveTypeError(std::string value, platform::rtype::Type t, std::int64_t offset);
  platform::errors::Error AddErrorContext(platform::errors::Error err) const;
  platform::errors::Error InvalidUse(std::string_view item, platform::rtype::Type t) const;

  std::string_view text_;  ///< the whole text being decoded
  std::string_view data_;  ///< the part read now: the text, or a view of a discriminated object
  std::size_t off_ = 0;
  int opcode_ = 0;
  platform::gojson::Scanner scan_;
  std::optional<platform::errors::Error> saved_error_;
  platform::rtype::Type ctx_struct_;
  std::vector<std::string_view> ctx_fields_;
  std::deque<std::unique_ptr<Frame>> frames_;
  std::vector<std::unique_ptr<Frame>> spare_;  ///< frames kept for reuse
  std::string scratch_;
  /// The opening quote of the last string literal read that has no escape and only printable
  /// ASCII: its content is its text.
  const char* plain_literal_ = nullptr;
  /// Type names read in this decoding and what they resolved to: a reply names few types
  /// many times.
  std::unordered_map<std::string, platform::rtype::Type, TextHash, std::equal_to<>> type_names_;
  static constexpr std::size_t kMaxCachedTypeNames = 4096;
  /// The record type and type member last found to fit each other.
  platform::rtype::Type fitting_record_;
  std::string fitting_name_;
  /// The record type last found to have no field named as the type member.
  platform::rtype::Type typeless_record_;
  /// Each opening bracket of text_ with its closing bracket, by position; made on first need.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> closes_;
  bool closes_built_ = false;
  platform::rtype::Budget budget_;
};

/// Checks the syntax of `data` as one JSON value, then decodes it into what `v` (of type `t`)
/// refers to.
platform::errors::Status Unmarshal(std::string_view data, platform::rtype::Type t, const void* v);

template <class T>
platform::errors::Status Unmarshal(std::string_view data, T* v) {
  platform::rtype::PtrData p{v};
  return Unmarshal(data, platform::rtype::PointerTo(platform::rtype::TypeOf<T>()), &p);
}

}  // namespace stratolink::oxla25::json
