#pragma once
// Shared references to API records of one family (a device and every record that extends it): the
// client-side device lists hold their records through them, so a selection refers to the records
// of the list it came from and a change through one reference shows through every other.

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/rtype/value.h"

namespace stratolink::object {

/// Whether the record R holds X through its chain of embedded first members (X itself included).
template <class X, class R>
inline constexpr bool kHolds = [] {
  if constexpr (std::is_same_v<X, R>)
    return true;
  else if constexpr (requires { typename R::BaseType; })
    return kHolds<X, typename R::BaseType>;
  else
    return false;
}();

/// A shared reference to a record that holds X (its X part sits at the record's start), or
/// nothing. Copies refer to the same record; compare them by identity.
template <class X>
class Ref {
 public:
  Ref() = default;

  /// A new record of its own, holding the value given.
  template <class R>
  requires kHolds<X, R>
  static Ref New(R record) {
    Ref r;
    r.rec_ = std::make_shared<R>(std::move(record));
    r.type_ = R::rtype_();
    return r;
  }

  /// A new record copied from the one an interface slot holds; nothing for a nil slot or a
  /// record that does not hold X.
  template <class Y>
  static Ref Copy(const ::platform::rtype::Iface<Y>& slot) {
    if (slot.IsNil()) return {};
    const ::platform::rtype::Type rec = slot.type().Elem();
    const void* src = static_cast<const ::platform::rtype::PtrData*>(slot.get())->p;
    if (!src || !rec.Contains(X::rtype_())) return {};
    Ref r;
    r.rec_ = std::shared_ptr<void>(::platform::rtype::Clone(rec, src),
                                   [rec](void* p) { ::platform::rtype::Delete(rec, p); });
    r.type_ = rec;
    return r;
  }

  /// A reference of a narrower family is one of every wider family.
  template <class Y>
  requires(kHolds<X, Y> && !std::is_same_v<X, Y>) Ref(const Ref<Y>& o)
      : rec_(o.rec_), type_(o.type_) {}  // NOLINT: widening, as Go's interfaces

  /// The same record seen as a Y, or nothing when the record does not hold Y.
  template <class Y>
  Ref<Y> To() const {
    Ref<Y> r;
    if (rec_ && type_.Contains(Y::rtype_())) {
      r.rec_ = rec_;
      r.type_ = type_;
    }
    return r;
  }
  /// The record when it is exactly an R.
  template <class R>
  R* As() const {
    return rec_ && type_ == R::rtype_() ? static_cast<R*>(rec_.get()) : nullptr;
  }
  /// Whether the record holds Y.
  template <class Y>
  bool Is() const {
    return rec_ && type_.Contains(Y::rtype_());
  }

  explicit operator bool() const { return rec_ != nullptr; }
  X* get() const { return static_cast<X*>(rec_.get()); }
  X* operator->() const { return get(); }
  X& operator*() const { return *get(); }
  /// The record's own type (VirtualE1000 for a network card seen as a device); invalid for nothing.
  ::platform::rtype::Type RecordType() const { return type_; }

  /// An interface slot holding a copy of the record (nil for nothing): the form the API's
  /// records hold devices in.
  ::platform::rtype::Iface<X> Slot() const {
    ::platform::rtype::Iface<X> out;
    if (!rec_) return out;
    ::platform::rtype::PtrData p{rec_.get()};
    out.SetValue(::platform::rtype::PointerTo(type_), &p);
    return out;
  }

  friend bool operator==(const Ref& a, const Ref& b) { return a.rec_ == b.rec_; }

 private:
  template <class>
  friend class Ref;
  std::shared_ptr<void> rec_;
  ::platform::rtype::Type type_;
};

}  // namespace stratolink::object
