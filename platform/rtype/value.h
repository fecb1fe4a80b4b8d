#pragma once
// Storage of values whose type is known only at run time, the operations every type has (make,
// copy, destroy, equality, hashing), and the typed faces generated records use over the same
// storage: `List<T>` ([]T), `Opt<T>` (*T, an optional value), `Any` (interface {}) and
// `Iface<X>` (a slot for X or any record holding X).
//
// Every storage is a plain, non-template layout, so the generic operations walk a value by its
// type's table and the typed faces stay thin. Values are owned: copies share nothing.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/rtype/raise.h"
#include "platform/rtype/type.h"

namespace platform::rtype {

/// A point in time: seconds since 0001-01-01T00:00:00 UTC, nanoseconds, the zone's offset east of
/// UTC in seconds. The zero value is Go's zero time.
struct Time {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  std::int32_t offset = 0;
  bool IsZero() const { return sec == 0 && nsec == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

/// []T: nil (data null) differs from empty (data non-null, length 0).
struct SliceData {
  void* data = nullptr;
  std::size_t len = 0;
  std::size_t cap = 0;
};
/// *T: an owned value or nothing.
struct PtrData {
  void* p = nullptr;
};
/// An interface value: the dynamic type and an owned value of it, or nil (invalid type).
struct AnyData {
  Type type;
  void* p = nullptr;
};
/// map[K]V: nil (impl null) differs from empty.
struct MapData {
  void* impl = nullptr;
};

/// The data pointer of an empty, non-nil slice; never freed.
void* EmptySliceData();

void* Allocate(std::size_t size, std::size_t align);
void Free(void* p, std::size_t size, std::size_t align);

/// Constructs the zero value of t at p (storage of t's size and alignment).
void Construct(Type t, void* p);
void Destroy(Type t, void* p);
/// If it throws (an allocation failing, say), the storage at dst is left unconstructed and the
/// blocks already copied into it are lost; this thread's set-aside work is as before the call.
void CopyConstruct(Type t, void* dst, const void* src);
/// Moves the value at src into the unconstructed storage dst; src is left unconstructed.
void Relocate(Type t, void* dst, void* src);
void Assign(Type t, void* dst, const void* src);
/// Deep equality: pointers and interfaces compare what they hold; nil differs from empty.
bool Equal(Type t, const void* a, const void* b);
/// Work this thread has set aside in deep copies and comparisons (nesting depths and waiting
/// entries): all zero between calls, whatever the calls threw.
struct SetAsideWork {
  int copy_depth;
  std::size_t pending_copies;
  int compare_depth;
  std::size_t pending_compares;
};
SetAsideWork SetAsideWorkOfThisThread();
/// A hash that agrees with Equal; raises for a type that is not comparable.
std::size_t Hash(Type t, const void* p);
/// A new zero value of t on the heap; Delete frees it.
void* New(Type t);
void Delete(Type t, void* p);
/// A new copy of the value at src.
void* Clone(Type t, const void* src);

/// Keeps a copy of the value of type t at p until Keep: ended without it (an error returned, or
/// an exception), it puts the copy back over whatever was written there meanwhile, so that a
/// decoder that fails leaves its target as it was.
class Restorer {
 public:
  Restorer(Type t, void* p) : t_(t), p_(p), copy_(Clone(t, p)) {}
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;
  ~Restorer();
  /// What was written stays.
  void Keep();

 private:
  Type t_;
  void* p_;
  void* copy_;
};
/// Ends an owned value with del(t, p): at once, or, while destructions already nest deeply on this
/// thread, once the outermost of them has done its own work, so a long chain of owned values (a
/// fault's cause of a cause ...) is destroyed without recursing once per link.
void DeleteNested(Type t, void* p, void (*del)(Type, void*));

/// What a decoder may allocate for the values it makes, in bytes: the bound, and what has been
/// charged against it so far.
struct Budget {
  std::size_t max = SIZE_MAX;
  std::size_t used = 0;
  /// Charges n bytes; false, with nothing charged, when they do not fit.
  bool Charge(std::size_t n) {
    if (n > Left()) return false;
    used += n;
    return true;
  }
  std::size_t Left() const { return used < max ? max - used : 0; }
  /// The bound for decoding a text of size bytes when its caller sets none: 16 MiB, and eight
  /// bytes for each byte of the text. Replies as servers write them make a few times their size at
  /// most, sparse records included; a text written to make far more is refused.
  static Budget ForText(std::size_t size) {
    const std::size_t base = std::size_t{16} << 20;
    return Budget{size > (SIZE_MAX - base) / 8 ? SIZE_MAX : base + 8 * size, 0};
  }
};

/// Slices by their element type.
void SliceResize(Type elem, SliceData& s, std::size_t n);
/// Appends a zero element to s and gives it. A full s grows to `expect` elements, a guess of how
/// many it will hold (by an eighth at least), or without a guess (expect not above its length) by
/// half (to 4 at least); the new storage is charged to the budget. Null, with s unchanged, when
/// it does not fit the budget.
void* SliceAppendZero(Type elem, SliceData& s, std::size_t expect, Budget& budget);
void* SliceAt(Type elem, const SliceData& s, std::size_t i);
/// Maps by key and value types.
std::size_t MapLen(const MapData& m);
void* MapFind(Type key, Type value, const MapData& m, const void* k);
/// Inserts or replaces; copies key and value.
void MapSet(Type key, Type value, MapData& m, const void* k, const void* v);
/// Inserts the value at v under k when k is not there yet, moving it (v is left holding the zero
/// value) and copying the key; otherwise changes nothing. Whether it inserted.
bool MapInsertMoving(Type key, Type value, MapData& m, const void* k, void* v);
bool MapErase(Type key, Type value, MapData& m, const void* k);
/// Calls fn(key, value) for each entry in insertion order. fn may erase and set entries of the
/// same map: every entry not yet reached and not erased is visited once, entries set meanwhile
/// are not; the key and value fn got stand until their entry is erased.
void MapEachRaw(const MapData& m, void (*fn)(void*, const void*, const void*), void* ctx);
template <class F>
void MapEach(const MapData& m, F&& fn);
/// Makes a nil map or slice empty.
void MakeEmpty(MapData& m);

// ---- The type of a C++ type: built-ins here, generated records through their package.

inline Type TypeOfImpl(const bool*) { return Bool(); }
inline Type TypeOfImpl(const std::int8_t*) { return Int8(); }
inline Type TypeOfImpl(const std::int16_t*) { return Int16(); }
inline Type TypeOfImpl(const std::int32_t*) { return Int32(); }
inline Type TypeOfImpl(const std::int64_t*) { return Int64(); }
inline Type TypeOfImpl(const std::uint8_t*) { return Uint8(); }
inline Type TypeOfImpl(const std::uint16_t*) { return Uint16(); }
inline Type TypeOfImpl(const std::uint32_t*) { return Uint32(); }
inline Type TypeOfImpl(const std::uint64_t*) { return Uint64(); }
inline Type TypeOfImpl(const float*) { return Float32(); }
inline Type TypeOfImpl(const double*) { return Float64(); }
inline Type TypeOfImpl(const std::string*) { return String(); }
inline Type TypeOfImpl(const Time*) { return TimeType(); }

template <class T>
class List;
template <class T>
class Opt;
template <class K, class V>
class Map;
class Any;
template <class X>
class Iface;

template <class T>
Type TypeOf();
template <class T>
Type TypeOfImpl(const List<T>*) {
  return SliceOf(TypeOf<T>());
}
template <class T>
Type TypeOfImpl(const Opt<T>*) {
  return PointerTo(TypeOf<T>());
}
Type TypeOfImpl(const Any*);

/// Whether two interface values hold equal values, lists and maps by content (Equal); `==` on
/// interface values is Go's and refuses those.
bool DeepEqual(const Any& a, const Any& b);

namespace detail {
// Elements of lists and targets of optional values compare deeply, interface values too.
template <class T>
bool SameElement(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, Any>)
    return DeepEqual(a, b);
  else
    return a == b;
}
}  // namespace detail

/// Generated records and enumerations carry their type as `rtype_()`; built-ins and the
/// typed faces answer through `TypeOfImpl` overloads.
template <class T>
Type TypeOf() {
  if constexpr (requires { T::rtype_(); })
    return T::rtype_();
  else
    return TypeOfImpl(static_cast<const T*>(nullptr));
}

/// []T over SliceData.
template <class T>
class List {
 public:
  List() = default;
  List(std::initializer_list<T> items) {
    Reserve(items.size());
    for (const T& v : items) push_back(v);
  }
  List(const List& o) { CopyFrom(o); }
  List(List&& o) noexcept : d_(std::exchange(o.d_, SliceData{})) {}
  // Assignments take the source first: it may live inside an item this list owns.
  List& operator=(const List& o) {
    if (this != &o) {
      List copy(o);
      Swap(copy);
    }
    return *this;
  }
  List& operator=(List&& o) noexcept {
    if (this != &o) {
      List taken(std::move(o));
      Swap(taken);
    }
    return *this;
  }
  void Swap(List& o) noexcept { std::swap(d_, o.d_); }
  ~List() { Release(); }

  bool IsNil() const { return d_.data == nullptr; }
  /// Makes a nil list empty (a present list with no items).
  void SetEmpty() {
    if (!d_.data) d_.data = EmptySliceData();
  }
  /// Back to nil.
  void Reset() { Release(); }
  std::size_t size() const { return d_.len; }
  bool empty() const { return d_.len == 0; }
  T& operator[](std::size_t i) { return Items()[i]; }
  const T& operator[](std::size_t i) const { return Items()[i]; }
  T* begin() { return Items(); }
  T* end() { return Items() + d_.len; }
  const T* begin() const { return Items(); }
  const T* end() const { return Items() + d_.len; }
  T& push_back(T v) {
    if (d_.len == d_.cap) Reserve(d_.cap ? d_.cap * 2 : 4);
    T* slot = new (Items() + d_.len) T(std::move(v));
    ++d_.len;
    return *slot;
  }
  void Reserve(std::size_t n) {
    if (n <= d_.cap) {
      SetEmpty();
      return;
    }
    if (n > PTRDIFF_MAX / sizeof(T)) Raise("runtime error: makeslice: cap out of range");
    auto* fresh = static_cast<T*>(Allocate(n * sizeof(T), alignof(T)));
    for (std::size_t i = 0; i < d_.len; ++i) {
      new (fresh + i) T(std::move(Items()[i]));
      Items()[i].~T();
    }
    if (d_.cap) Free(d_.data, d_.cap * sizeof(T), alignof(T));
    d_.data = fresh;
    d_.cap = n;
  }
  friend bool operator==(const List& a, const List& b) {
    if (a.IsNil() != b.IsNil() || a.d_.len != b.d_.len) return false;
    for (std::size_t i = 0; i < a.d_.len; ++i)
      if (!detail::SameElement(a[i], b[i])) return false;
    return true;
  }
  SliceData& data() { return d_; }
  const SliceData& data() const { return d_; }

 private:
  T* Items() const { return static_cast<T*>(d_.data); }
  void CopyFrom(const List& o) {
    if (o.IsNil()) return;
    SetEmpty();
    Reserve(o.d_.len);
    for (const T& v : o) push_back(v);
  }
  void Release() {
    for (std::size_t i = 0; i < d_.len; ++i) Items()[i].~T();
    if (d_.cap) Free(d_.data, d_.cap * sizeof(T), alignof(T));
    d_ = SliceData{};
  }
  SliceData d_;
};

/// *T over PtrData: an owned optional value, copied deeply.
template <class T>
class Opt {
 public:
  Opt() = default;
  Opt(T v) { emplace(std::move(v)); }  // NOLINT: a value converts to a present optional
  Opt(const Opt& o) {
    if (o.d_.p) emplace(*o);
  }
  Opt(Opt&& o) noexcept : d_(std::exchange(o.d_, PtrData{})) {}
  // Assignments take the source first: it may live inside the value this one owns
  // (`cause = cause->next`).
  Opt& operator=(const Opt& o) {
    if (this != &o) {
      Opt copy(o);
      std::swap(d_, copy.d_);
    }
    return *this;
  }
  Opt& operator=(Opt&& o) noexcept {
    if (this != &o) {
      Opt taken(std::move(o));
      std::swap(d_, taken.d_);
    }
    return *this;
  }
  ~Opt() { reset(); }

  bool has_value() const { return d_.p != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() const { return *static_cast<T*>(d_.p); }
  T* operator->() const { return static_cast<T*>(d_.p); }
  T* get() const { return static_cast<T*>(d_.p); }
  T& emplace(T v) {
    void* mem = Allocate(sizeof(T), alignof(T));
    T* fresh = new (mem) T(std::move(v));
    reset();
    d_.p = fresh;
    return *fresh;
  }
  void reset() {
    if (!d_.p) return;
    void* p = std::exchange(d_.p, nullptr);
    DeleteNested(Type(), p, [](Type, void* q) {
      static_cast<T*>(q)->~T();
      Free(q, sizeof(T), alignof(T));
    });
  }
  friend bool operator==(const Opt& a, const Opt& b) {
    if (!a.d_.p || !b.d_.p) return a.d_.p == b.d_.p;
    return detail::SameElement(*a, *b);
  }
  PtrData& data() { return d_; }
  const PtrData& data() const { return d_; }

 private:
  PtrData d_;
};

/// interface {}: any value with its type, or nil.
class Any {
 public:
  Any() = default;
  Any(const Any& o) { CopyFrom(o); }
  Any(Any&& o) noexcept : d_(std::exchange(o.d_, AnyData{})) {}
  // Assignments take the source first: it may live inside the value this one holds.
  Any& operator=(const Any& o) {
    if (this != &o) {
      Any copy(o);
      std::swap(d_, copy.d_);
    }
    return *this;
  }
  Any& operator=(Any&& o) noexcept {
    if (this != &o) {
      Any taken(std::move(o));
      std::swap(d_, taken.d_);
    }
    return *this;
  }
  ~Any() { reset(); }

  template <class T>
  static Any Of(const T& v) {
    Any a;
    a.Set(TypeOf<T>(), &v);
    return a;
  }
  bool IsNil() const { return !d_.type.valid(); }
  Type type() const { return d_.type; }
  /// The held value (of type()), or null.
  void* get() const { return d_.p; }
  /// The held value as T when it is exactly of T's type.
  template <class T>
  T* As() const {
    return (!IsNil() && d_.type == TypeOf<T>()) ? static_cast<T*>(d_.p) : nullptr;
  }
  /// Holds a copy of the value at v of type t.
  void Set(Type t, const void* v);
  void reset();
  /// Go's == on interface values: equal types and equal values. Two values of one type that
  /// cannot be compared (a list, a map, a record or array holding one) raise "runtime error:
  /// comparing uncomparable type <type>"; arrays and records compare in order and stop at the
  /// first difference. Values behind pointers compare deeply, as Equal does.
  friend bool operator==(const Any& a, const Any& b);
  AnyData& data() { return d_; }
  const AnyData& data() const { return d_; }

 protected:
  void CopyFrom(const Any& o);
  AnyData d_;
};

/// map[K]V over MapData: nil differs from empty; keys and values are copied in and compared by
/// their types (deep equality), in insertion order.
template <class K, class V>
class Map {
 public:
  Map() = default;
  Map(const Map& o) { CopyConstruct(Type_(), &d_, &o.d_); }
  Map(Map&& o) noexcept : d_(std::exchange(o.d_, MapData{})) {}
  Map& operator=(const Map& o) {
    if (this != &o) {
      Map copy(o);
      std::swap(d_, copy.d_);
    }
    return *this;
  }
  Map& operator=(Map&& o) noexcept {
    if (this != &o) {
      Map taken(std::move(o));
      std::swap(d_, taken.d_);
    }
    return *this;
  }
  ~Map() { Destroy(Type_(), &d_); }

  bool IsNil() const { return d_.impl == nullptr; }
  void SetEmpty() { MakeEmpty(d_); }
  std::size_t size() const { return MapLen(d_); }
  /// The value under k, or null.
  V* Find(const K& k) const { return static_cast<V*>(MapFind(TypeOf<K>(), TypeOf<V>(), d_, &k)); }
  void Set(const K& k, const V& v) { MapSet(TypeOf<K>(), TypeOf<V>(), d_, &k, &v); }
  bool Erase(const K& k) { return MapErase(TypeOf<K>(), TypeOf<V>(), d_, &k); }
  template <class F>
  void Each(F&& fn) const {
    MapEach(d_, [&](const void* k, const void* v) {
      fn(*static_cast<const K*>(k), *static_cast<const V*>(v));
    });
  }
  friend bool operator==(const Map& a, const Map& b) { return Equal(Type_(), &a.d_, &b.d_); }
  MapData& data() { return d_; }
  const MapData& data() const { return d_; }

 private:
  static Type Type_() { return MapOf(TypeOf<K>(), TypeOf<V>()); }
  MapData d_;
};

template <class K, class V>
Type TypeOfImpl(const Map<K, V>*) {
  return MapOf(TypeOf<K>(), TypeOf<V>());
}

/// Checks that t may go into the interface slot and raises otherwise.
void CheckAssignable(Type t, Type iface);

/// A slot of the interface Base<X>: nil, or a *R where the record R holds X through its chain of
/// embedded first fields. Get gives the X part of the held record.
template <class X>
class Iface : public Any {
 public:
  Iface() = default;
  template <class R>
  requires(!std::is_base_of_v<Any, std::remove_cvref_t<R>>)
      Iface(R v) {  // NOLINT: a record converts to the slot, as *R does in Go
    Set(std::move(v));
  }
  template <class R>
  void Set(R v) {
    Opt<R> p(std::move(v));
    SetValue(TypeOf<Opt<R>>(), &p);
  }
  /// Holds a copy of a value of type t (a pointer type); raises when t is not assignable.
  void SetValue(Type t, const void* v);
  /// The X part of the held record (the record's first bytes), or null for nil.
  X* Get() const {
    if (IsNil()) return nullptr;
    return static_cast<X*>(static_cast<PtrData*>(d_.p)->p);
  }
  /// The held record as R when it is exactly of R's type.
  template <class R>
  R* As() const {
    auto* p = Any::As<Opt<R>>();
    return p ? p->get() : nullptr;
  }
  static Type InterfaceType();
};

template <class X>
void Iface<X>::SetValue(Type t, const void* v) {
  CheckAssignable(t, InterfaceType());
  Any::Set(t, v);
}

template <class X>
Type TypeOfImpl(const Iface<X>*) {
  return Iface<X>::InterfaceType();
}

template <class X>
Type Iface<X>::InterfaceType() {
  return X::rtype_base_();
}

/// The X part of a record that holds X through its chain of embedded first members (X itself
/// gives itself); a record outside X's family does not compile.
template <class X, class R>
X& Get(R& r) {
  if constexpr (std::is_same_v<R, X>)
    return r;
  else
    return Get<X>(r.base_part());
}
template <class X, class R>
const X& Get(const R& r) {
  return Get<X>(const_cast<R&>(r));
}

/// The values of a text enumeration (records holding one `value` text) as plain texts, in order;
/// an empty list gives an empty list.
template <class E>
List<std::string> EnumStrings(const List<E>& values) {
  List<std::string> out;
  out.SetEmpty();
  out.Reserve(values.size());
  for (const E& v : values) out.push_back(v.value);
  return out;
}

/// The texts of an enumeration's values as a present list, in order (one function for every
/// enumeration: the generated code keeps a table of texts per enumeration, not a list builder).
List<std::string> EnumTexts(const std::string_view* values, std::size_t n);

/// The values of the enumeration E from the table of its texts, as a present list in order.
template <class E>
List<E> EnumValues(const std::string_view* values, std::size_t n) {
  List<E> out;
  out.SetEmpty();
  out.Reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(E{std::string(values[i])});
  return out;
}

template <class F>
void MapEach(const MapData& m, F&& fn) {
  MapEachRaw(
      m,
      [](void* ctx, const void* k, const void* v) {
        (*static_cast<std::remove_reference_t<F>*>(ctx))(k, v);
      },
      &fn);
}

}  // namespace platform::rtype
