#pragma once
// Holders that share what they hold, as Go's pointers, slices and maps do: copying or assigning a
// holder makes a second handle on the same storage, so a change made through one shows through
// the other. A holder is absent (Go's nil) or present; present and empty stay apart from absent.
// Copies that share nothing are made explicitly (Clone, or a record's DeepCopyInto).

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/api/runtime/codec.h"

namespace pkg::api::runtime {

/// An optional value, list, map or byte buffer held in reference-counted storage. The interface
/// follows std::optional, except that copies share: `emplace` and assigning a value make new
/// storage for this holder only (as assigning a new pointer or slice in Go), while changes made
/// through `*` or `->` reach every holder of the same storage.
namespace detail {
/// The storage of a holder: the content and its count of holders, in one allocation. Counted by
/// hand rather than with std::shared_ptr, whose control block brings a virtual table and type
/// information per content type into the relocated data of every program that links the types.
template <typename T>
struct SharedBox {
  template <typename... Args>
  explicit SharedBox(Args&&... args) : value(std::forward<Args>(args)...) {}
  std::atomic<long> holders{1};
  T value;
};
}  // namespace detail

/// An optional value, list, map or byte buffer held in reference-counted storage. The interface
/// follows std::optional, except that copies share: `emplace` and assigning a value make new
/// storage for this holder only (as assigning a new pointer or slice in Go), while changes made
/// through `*` or `->` reach every holder of the same storage.
template <typename T>
class Shared {
 public:
  using value_type = T;

  Shared() noexcept = default;
  Shared(std::nullopt_t) noexcept {}
  template <typename U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Shared> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
           std::is_constructible_v<T, U&&>) Shared(U&& v)
      : p_(new Box(std::forward<U>(v))) {}

  Shared(const Shared& o) noexcept : p_(o.p_) { Hold(); }
  Shared(Shared&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Shared& operator=(const Shared& o) noexcept {
    // The new storage is held before the old is let go: it may lie inside the old.
    Box* old = p_;
    p_ = o.p_;
    Hold();
    Release(old);
    return *this;
  }
  Shared& operator=(Shared&& o) noexcept {
    if (this != &o) {
      Box* old = p_;
      p_ = std::exchange(o.p_, nullptr);
      Release(old);
    }
    return *this;
  }
  ~Shared() { Release(p_); }
  Shared& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  template <typename U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Shared> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> && std::is_constructible_v<T, U &&>)
  Shared& operator=(U&& v) {
      Replace(new Box(std::forward<U>(v)));
      return *this;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() noexcept { return p_->value; }
  const T& operator*() const noexcept { return p_->value; }
  T* operator->() noexcept { return &p_->value; }
  const T* operator->() const noexcept { return &p_->value; }
  T& value() noexcept { return p_->value; }
  const T& value() const noexcept { return p_->value; }
  template <typename U>
  T value_or(U&& fallback) const& {
    return p_ ? p_->value : static_cast<T>(std::forward<U>(fallback));
  }
  /// As value_or; the content is moved out when no other holder shares it.
  template <typename U>
  T value_or(U&& fallback) && {
    if (!p_) return static_cast<T>(std::forward<U>(fallback));
    if (p_->holders.load(std::memory_order_acquire) == 1) return std::move(p_->value);
    return p_->value;
  }

  /// New storage for this holder alone, holding T made from `args`.
  template <typename... Args>
  T& emplace(Args&&... args) {
    Replace(new Box(std::forward<Args>(args)...));
    return p_->value;
  }
  void reset() noexcept { Release(std::exchange(p_, nullptr)); }

  /// A holder of new storage with a copy of the content (one allocation; a list's copy has room
  /// for exactly its elements); absent for absent. The content is copied as T copies: deep for
  /// plain values, shared for holders inside records.
  Shared Clone() const {
    Shared out;
    if (p_) out.p_ = new Box(p_->value);
    return out;
  }
  /// Whether both hold the same storage (both absent counts as the same).
  bool SharesWith(const Shared& other) const noexcept { return p_ == other.p_; }

  /// Equal when both are absent, or both present with equal contents.
  friend bool operator==(const Shared& a, const Shared& b) {
    if (a.p_ == b.p_) return true;
    if (!a.p_ || !b.p_) return false;
    return a.p_->value == b.p_->value;
  }
  friend bool operator==(const Shared& a, std::nullopt_t) noexcept { return !a.p_; }
  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Shared> && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
  friend bool operator==(const Shared& a, const U& v) {
      return a.p_ && a.p_->value == v;
  }

 private:
  using Box = detail::SharedBox<T>;

  void Hold() const noexcept {
    if (p_) p_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  static void Release(Box* b) noexcept {
    if (b && b->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
  }
  // Takes new storage; the old is let go last, as it may hold what the new was made from.
  void Replace(Box* b) noexcept { Release(std::exchange(p_, b)); }

  Box* p_ = nullptr;
};

/// A list held in shared storage.
template <typename T>
using SharedList = Shared<std::vector<T>>;
/// A map of text keys held in shared storage.
template <typename V>
using SharedMap = Shared<std::map<std::string, V>>;
/// Raw JSON bytes held in shared storage, kept as read and never interpreted; absent is written
/// as null. Text set by code that is not one JSON value makes TryMarshal fail.
using RawJSON = Shared<std::string>;

namespace detail {
template <typename T>
inline constexpr ContainerOps kSharedOps{&ContainerCall<Shared<T>, T>, ContainerOps::Shape::kOptional,
                                         kElemSize<Shared<T>, T>};

template <typename T>
inline constexpr ContainerOps kSharedListOps{
    &ContainerCall<SharedList<T>, std::vector<T>, ContainerOps::Shape::kList>,
    ContainerOps::Shape::kList, sizeof(T)};

template <typename V>
inline constexpr ContainerOps kSharedMapOps{
    &ContainerCall<SharedMap<V>, std::map<std::string, V>, ContainerOps::Shape::kMap>,
    ContainerOps::Shape::kMap, kElemSize<SharedMap<V>, std::map<std::string, V>, ContainerOps::Shape::kMap>};
}  // namespace detail

/// Shared<T> as an optional T.
template <typename T>
constexpr FieldType SharedOf(const FieldType* elem) {
  return {"", &detail::kOptionalForm, elem, nullptr, &detail::kSharedOps<T>};
}

/// SharedList<T>.
template <typename T>
constexpr FieldType SharedListOf(const FieldType* elem, std::string_view go_type) {
  return {go_type, &detail::kListForm, elem, nullptr, &detail::kSharedListOps<T>};
}

/// SharedMap<V>.
template <typename V>
constexpr FieldType SharedMapOf(const FieldType* elem, std::string_view go_type) {
  return {go_type, &detail::kMapForm, elem, nullptr, &detail::kSharedMapOps<V>};
}

namespace detail {
template <typename T>
errors::Status DecodeVersioned(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  static_cast<T*>(value)->SetVersion(*self.record);
  return DecodeRecord(self, in, value, ctx);
}
template <typename T>
inline constexpr FieldForm kVersionedForm{&EncodeRecord, &DecodeVersioned<T>, &NeverEmpty,
                                          &RecordZero};
}  // namespace detail

/// The field type of a kind T whose objects know their version (T::SetVersion): an object read
/// through this table becomes one of the table's version.
template <typename T>
constexpr FieldType VersionedRecordOf(const RecordType* record, std::string_view go_type) {
  return {go_type, &detail::kVersionedForm<T>, nullptr, record};
}

/// RawJSON: written compacted as read; a null read is kept as the text "null" (present), as
/// Go's json.RawMessage keeps it.
extern const FieldType kRawJSON;

}  // namespace pkg::api::runtime
