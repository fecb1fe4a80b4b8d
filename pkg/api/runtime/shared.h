#pragma once
// Holders that share what they hold, as Go's pointers, slices and maps do: copying or assigning a
// holder makes a second handle on the same storage, so a change made through one shows through
// the other. A holder is absent (Go's nil) or present; present and empty stay apart from absent.
// Copies that share nothing are made explicitly (Clone, or a record's DeepCopyInto).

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
template <typename T>
class Shared {
 public:
  using value_type = T;

  Shared() noexcept = default;
  Shared(std::nullopt_t) noexcept {}
  template <typename U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Shared> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> && std::is_constructible_v<T, U &&>)
  Shared(U&& v) : p_(std::make_shared<T>(std::forward<U>(v))) {}

  Shared(const Shared&) noexcept = default;
  Shared(Shared&&) noexcept = default;
  Shared& operator=(const Shared&) noexcept = default;
  Shared& operator=(Shared&&) noexcept = default;
  Shared& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  template <typename U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Shared> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> && std::is_constructible_v<T, U &&>)
  Shared& operator=(U&& v) {
    p_ = std::make_shared<T>(std::forward<U>(v));
    return *this;
  }

  bool has_value() const noexcept { return static_cast<bool>(p_); }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }
  T& value() noexcept { return *p_; }
  const T& value() const noexcept { return *p_; }
  template <typename U>
  T value_or(U&& fallback) const& {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }
  /// As value_or; the content is moved out when no other holder shares it.
  template <typename U>
  T value_or(U&& fallback) && {
    if (!p_) return static_cast<T>(std::forward<U>(fallback));
    if (p_.use_count() == 1) return std::move(*p_);
    return *p_;
  }

  /// New storage for this holder alone, holding T made from `args`.
  template <typename... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_shared<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  /// A holder of new storage with a copy of the content (one allocation; a list's copy has room
  /// for exactly its elements); absent for absent. The content is copied as T copies: deep for
  /// plain values, shared for holders inside records.
  Shared Clone() const {
    Shared out;
    if (p_) out.p_ = std::make_shared<T>(*p_);
    return out;
  }
  /// Whether both hold the same storage (both absent counts as the same).
  bool SharesWith(const Shared& other) const noexcept { return p_ == other.p_; }

  /// Equal when both are absent, or both present with equal contents.
  friend bool operator==(const Shared& a, const Shared& b) {
    if (a.p_ == b.p_) return true;
    if (!a.p_ || !b.p_) return false;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Shared& a, std::nullopt_t) noexcept { return !a.p_; }
  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Shared> && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
  friend bool operator==(const Shared& a, const U& v) {
    return a.p_ && *a.p_ == v;
  }

 private:
  std::shared_ptr<T> p_;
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
inline constexpr ContainerOps kSharedOps{
    [](const void* c) { return static_cast<const Shared<T>*>(c)->has_value(); },
    [](void* c) { static_cast<Shared<T>*>(c)->reset(); },
    [](void* c) -> void* {
      auto& o = *static_cast<Shared<T>*>(c);
      if (!o) o.emplace();
      return &*o;
    },
    [](const void* c) -> const void* { return &**static_cast<const Shared<T>*>(c); },
};

template <typename T>
inline constexpr ContainerOps kSharedListOps{
    kSharedOps<std::vector<T>>.present,
    kSharedOps<std::vector<T>>.reset,
    kSharedOps<std::vector<T>>.emplace,
    kSharedOps<std::vector<T>>.get,
    kListOps<T>.size,
    kListOps<T>.at,
    kListOps<T>.resize,
};

template <typename V>
inline constexpr ContainerOps kSharedMapOps{
    kSharedOps<std::map<std::string, V>>.present,
    kSharedOps<std::map<std::string, V>>.reset,
    kSharedOps<std::map<std::string, V>>.emplace,
    kSharedOps<std::map<std::string, V>>.get,
    nullptr,
    nullptr,
    nullptr,
    kMapOps<V>.each,
    kMapOps<V>.slot,
};
}  // namespace detail

/// Shared<T> as an optional T.
template <typename T>
constexpr FieldType SharedOf(const FieldType* elem) {
  return {"",   &detail::EncodeOptional, &detail::DecodeOptional, &detail::Absent, &detail::Absent,
          elem, nullptr,                 &detail::kSharedOps<T>};
}

/// SharedList<T>.
template <typename T>
constexpr FieldType SharedListOf(const FieldType* elem, std::string_view go_type) {
  return {go_type, &detail::EncodeList, &detail::DecodeList, &detail::AbsentOrEmpty, &detail::Absent,
          elem,    nullptr,             &detail::kSharedListOps<T>};
}

/// SharedMap<V>.
template <typename V>
constexpr FieldType SharedMapOf(const FieldType* elem, std::string_view go_type) {
  return {go_type, &detail::EncodeMap, &detail::DecodeMap, &detail::AbsentOrEmpty, &detail::Absent,
          elem,    nullptr,            &detail::kSharedMapOps<V>};
}

namespace detail {
template <typename T>
errors::Status DecodeVersioned(const FieldType& self, const Json& in, void* value, DecodeContext& ctx) {
  static_cast<T*>(value)->SetVersion(*self.record);
  return DecodeRecord(self, in, value, ctx);
}
}  // namespace detail

/// The field type of a kind T whose objects know their version (T::SetVersion): an object read
/// through this table becomes one of the table's version.
template <typename T>
constexpr FieldType VersionedRecordOf(const RecordType* record, std::string_view go_type) {
  return {go_type, &detail::EncodeRecord, &detail::DecodeVersioned<T>, &detail::NeverEmpty, &detail::RecordZero,
          nullptr, record};
}

/// RawJSON: written compacted as read; a null read is kept as the text "null" (present), as
/// Go's json.RawMessage keeps it.
extern const FieldType kRawJSON;

}  // namespace pkg::api::runtime
