#include "platform/rtype/value.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/rtype/texthash.h"
#include "platform/stack/stack.h"

namespace platform::rtype {

namespace {

unsigned char empty_slice_marker;

// Entries in insertion order; an erased entry leaves a hole (null key and value) until holes
// make up half the entries, when the entries close up. From kIndexFrom entries on, an
// open-addressed hash index (entry position + 1 per slot, 0 for a free slot, kErasedSlot for an
// erased entry's slot; at most half full) finds a key without a scan. While Each walks the
// entries (walks: how many are under way), entries keep their positions: holes are not closed
// up, so that an erase from inside the walk moves no entry it has yet to reach; a map dropped
// meanwhile (its holder replaced or destroyed) is freed when the last walk ends. Walks of one
// map from several threads at once only read it (the count is atomic).
struct MapImpl {
  Type key, value;
  std::vector<void*> keys, values;
  std::vector<std::size_t> slots;
  std::size_t holes = 0;
  std::atomic<std::size_t> walks{0};
  bool dropped = false;
};
constexpr std::size_t kIndexFrom = 8;
constexpr std::size_t kErasedSlot = static_cast<std::size_t>(-1);

void RebuildIndex(MapImpl* impl, Type key);

std::size_t Mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

char* At(void* p, std::size_t off) { return static_cast<char*>(p) + off; }
const char* At(const void* p, std::size_t off) { return static_cast<const char*>(p) + off; }
std::string* TextAt(void* p, std::size_t off) { return reinterpret_cast<std::string*>(At(p, off)); }

MapImpl* CloneMap(const MapImpl* m) {
  // The copy has no holes; its index is made afresh when the original's has erased slots.
  auto* out =
      new MapImpl{m->key, m->value, {}, {}, m->holes ? std::vector<std::size_t>{} : m->slots};
  out->keys.reserve(m->keys.size() - m->holes);
  out->values.reserve(m->values.size() - m->holes);
  for (std::size_t i = 0; i < m->keys.size(); ++i) {
    if (!m->keys[i]) continue;
    out->keys.push_back(Clone(m->key, m->keys[i]));
    out->values.push_back(Clone(m->value, m->values[i]));
  }
  if (m->holes) RebuildIndex(out, out->key);
  return out;
}

void FreeMap(MapImpl* m) {
  if (m->walks) {
    m->dropped = true;
    return;
  }
  for (std::size_t i = 0; i < m->keys.size(); ++i) {
    Delete(m->key, m->keys[i]);
    Delete(m->value, m->values[i]);
  }
  delete m;
}

// Destructions waiting for the outermost one on this thread (see DeleteNested).
struct DeferredDelete {
  Type t;
  void* p;
  void (*del)(Type, void*);
};
constexpr int kNestedDeleteLimit = 64;
thread_local int nested_deletes = 0;
thread_local std::vector<DeferredDelete>* deferred_deletes = nullptr;

template <class T>
std::size_t HashFloat(T v) {
  if (v == 0) return 0;  // +0 and -0 are equal
  if (v != v) {
    // No NaN equals anything, so each one hashes apart from the others: many of them in one map
    // do not pile up on one slot.
    static std::atomic<std::size_t> nans{0};
    return Mix(0x7FF8, nans.fetch_add(1, std::memory_order_relaxed));
  }
  return std::hash<T>()(v);
}

}  // namespace

void* EmptySliceData() { return &empty_slice_marker; }

namespace {

// Blocks this large (the storage of long lists) are mapped on their own, in huge pages where the
// system gives them: filling one then costs a page fault per 2 MiB, not per 4 KiB.
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t LargeBlockLength(std::size_t size) {
  return (size + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* Allocate(std::size_t size, std::size_t align) {
  if (size >= kLargeBlock && align <= kHugePage) {
    const std::size_t len = LargeBlockLength(size);
    if (len < size) throw std::bad_alloc();
    // Mapped with a huge page to spare, then cut to a block that starts on a huge-page boundary.
    void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(raw, aligned - start);
    if (const std::size_t tail = start + len + kHugePage - (aligned + len); tail > 0)
      ::munmap(reinterpret_cast<void*>(aligned + len), tail);
    ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }
  return ::operator new(size ? size : 1, std::align_val_t(align));
}

void Free(void* p, std::size_t size, std::size_t align) {
  if (size >= kLargeBlock && align <= kHugePage) {
    ::munmap(p, LargeBlockLength(size));
    return;
  }
  ::operator delete(p, size ? size : 1, std::align_val_t(align));
}

namespace {

// A record or array is one block: its zero value is all zero bits but for the texts in it (which
// point into themselves), and it owns other storage only through the pointers, lists, maps and
// interface values in it. The layout lists both, at their offsets from the block's start, through
// every record and array held inline, so that making, moving and ending a value is one pass over
// a flat list instead of a walk of the type's fields at every level.
struct Layout {
  std::vector<std::uint32_t> texts;
  std::vector<std::pair<std::uint32_t, Type>> owners;  // in reverse field order
};

void Collect(Type t, std::uint32_t base, Layout& l) {
  switch (t.kind()) {
    case Kind::kString:
      l.texts.push_back(base);
      return;
    case Kind::kStruct:
      if (t.Flags() & kOpaque) return;
      for (std::size_t i = 0, n = t.NumField(); i < n; ++i) {
        Field f = t.FieldAt(i);
        Collect(f.type(), base + static_cast<std::uint32_t>(f.offset), l);
      }
      return;
    case Kind::kArray: {
      Type e = t.Elem();
      Layout one;
      Collect(e, 0, one);
      if (one.texts.empty() && one.owners.empty()) return;
      const auto es = static_cast<std::uint32_t>(e.Size());
      for (std::uint32_t i = 0; i < t.Len(); ++i) {
        for (std::uint32_t off : one.texts) l.texts.push_back(base + i * es + off);
        for (const auto& [off, ot] : one.owners) l.owners.emplace_back(base + i * es + off, ot);
      }
      return;
    }
    case Kind::kPointer:
    case Kind::kSlice:
    case Kind::kMap:
    case Kind::kInterface:
      l.owners.emplace_back(base, t);
      return;
    default:
      return;
  }
}

struct LayoutKey {
  const Package* pkg;
  std::uint32_t index;
  friend bool operator==(const LayoutKey&, const LayoutKey&) = default;
};
struct LayoutKeyHash {
  std::size_t operator()(const LayoutKey& k) const {
    return std::hash<const void*>()(k.pkg) ^
           (static_cast<std::size_t>(k.index) * 0x9E3779B97F4A7C15ull);
  }
};

// Layouts by type handle, made once and kept for the life of the process (as the types are);
// each thread looks them up through a small table of its own first.
const Layout& LayoutOf(Type t) {
  struct Front {
    const Package* pkg = nullptr;
    std::uint32_t index = 0;
    const Layout* layout = nullptr;
  };
  thread_local std::array<Front, 64> front{};
  const LayoutKey key{t.package(), t.index()};
  Front& f = front[(reinterpret_cast<std::uintptr_t>(key.pkg) / 8 + key.index * 7) % front.size()];
  if (f.layout && f.pkg == key.pkg && f.index == key.index) return *f.layout;
  static std::shared_mutex mu;
  static auto* layouts =
      new std::unordered_map<LayoutKey, std::unique_ptr<const Layout>, LayoutKeyHash>();
  const Layout* found = nullptr;
  {
    std::shared_lock lock(mu);
    if (auto it = layouts->find(key); it != layouts->end()) found = it->second.get();
  }
  if (!found) {
    auto made = std::make_unique<Layout>();
    Collect(t, 0, *made);
    std::reverse(made->owners.begin(), made->owners.end());
    made->texts.shrink_to_fit();
    made->owners.shrink_to_fit();
    std::unique_lock lock(mu);
    auto [it, fresh] = layouts->try_emplace(key, std::move(made));
    found = it->second.get();
  }
  f = Front{key.pkg, key.index, found};
  return *found;
}

}  // namespace

void Construct(Type t, void* p) {
  switch (t.kind()) {
    case Kind::kString:
      new (p) std::string();
      return;
    case Kind::kStruct:
    case Kind::kArray:
      std::memset(p, 0, t.Size());
      for (std::uint32_t off : LayoutOf(t).texts) new (At(p, off)) std::string();
      return;
    case Kind::kInterface:
      new (p) AnyData();
      return;
    case Kind::kInvalid:
      Raise("reflect: zero value of an invalid type");
    default:
      std::memset(p, 0, t.Size());
  }
}

namespace {

// Destroying a deeply nested value does not recurse once per level: past kDeferDepth nested
// calls, owned blocks (referred values, held values, list storage, maps) are set aside and
// released one after another by the outermost call.
constexpr int kDeferDepth = 64;

// Whether a walk this many steps deep sets its next step aside: past kDeferDepth, or where the
// stack it runs on is running short (a small thread's, or in a build whose frames are large).
bool Defer(int depth) { return depth > kDeferDepth || (depth > 0 && platform::stack::Short()); }

struct PendingBlock {
  enum Kind { kValue, kList, kMapImpl } kind;
  Type t;  // the value's type; a list's element type
  void* p;
  std::size_t len, cap;
};

thread_local int destroy_depth = 0;
thread_local std::vector<PendingBlock> pending_blocks;

void DestroyOne(Type t, void* p);

void ReleaseBlock(const PendingBlock& b) {
  switch (b.kind) {
    case PendingBlock::kValue:
      DestroyOne(b.t, b.p);
      Free(b.p, b.t.Size(), b.t.Align());
      return;
    case PendingBlock::kList:
      for (std::size_t i = 0; i < b.len; ++i) DestroyOne(b.t, At(b.p, i * b.t.Size()));
      if (b.cap) Free(b.p, b.cap * b.t.Size(), b.t.Align());
      return;
    case PendingBlock::kMapImpl:
      FreeMap(static_cast<MapImpl*>(b.p));
      return;
  }
}

// Releases the block now, or sets it aside when the nesting is deep.
void Release(const PendingBlock& b) {
  if (Defer(destroy_depth)) {
    pending_blocks.push_back(b);
    return;
  }
  ++destroy_depth;
  ReleaseBlock(b);
  --destroy_depth;
}

void DestroyOne(Type t, void* p) {
  switch (t.kind()) {
    case Kind::kString:
      static_cast<std::string*>(p)->~basic_string();
      return;
    case Kind::kStruct:
    case Kind::kArray: {
      const Layout& l = LayoutOf(t);
      for (const auto& [off, ot] : l.owners) DestroyOne(ot, At(p, off));
      for (std::uint32_t off : l.texts) TextAt(p, off)->~basic_string();
      return;
    }
    case Kind::kPointer: {
      auto* d = static_cast<PtrData*>(p);
      if (d->p) Release({PendingBlock::kValue, t.Elem(), d->p, 0, 0});
      d->p = nullptr;
      return;
    }
    case Kind::kSlice: {
      auto* d = static_cast<SliceData*>(p);
      if (d->len || d->cap) Release({PendingBlock::kList, t.Elem(), d->data, d->len, d->cap});
      *d = SliceData{};
      return;
    }
    case Kind::kMap: {
      auto* d = static_cast<MapData*>(p);
      if (d->impl) Release({PendingBlock::kMapImpl, Type(), d->impl, 0, 0});
      d->impl = nullptr;
      return;
    }
    case Kind::kInterface: {
      auto* d = static_cast<AnyData*>(p);
      if (d->type.valid()) Release({PendingBlock::kValue, d->type, d->p, 0, 0});
      *d = AnyData{};
      return;
    }
    default:
      return;
  }
}

}  // namespace

void Destroy(Type t, void* p) {
  const bool outermost = destroy_depth == 0;
  ++destroy_depth;
  DestroyOne(t, p);
  --destroy_depth;
  if (!outermost) return;
  while (!pending_blocks.empty()) {
    const PendingBlock b = pending_blocks.back();
    pending_blocks.pop_back();
    ++destroy_depth;
    ReleaseBlock(b);
    --destroy_depth;
  }
}

namespace {

// Copying and comparing deeply nested values do not recurse once per level either: past
// kDeferDepth nested steps, the copy of an owned block (or the comparison of two) is set aside and
// done by the loop of the public call that started the walk.
struct PendingCopy {
  Type t;
  void* dst;
  const void* src;
  std::size_t n;  // values of t one after another
};
thread_local int copy_depth = 0;
thread_local std::vector<PendingCopy> pending_copies;

void CopyOne(Type t, void* dst, const void* src);

// A new block holding copies of the n values of t at src.
void* CopyBlock(Type t, const void* src, std::size_t n) {
  const std::size_t es = t.Size();
  void* p = Allocate(n * es, t.Align());
  if (Defer(copy_depth)) {
    pending_copies.push_back({t, p, src, n});
    return p;
  }
  ++copy_depth;
  for (std::size_t i = 0; i < n; ++i) CopyOne(t, At(p, i * es), At(src, i * es));
  --copy_depth;
  return p;
}

void CopyOne(Type t, void* dst, const void* src) {
  switch (t.kind()) {
    case Kind::kString:
      new (dst) std::string(*static_cast<const std::string*>(src));
      return;
    case Kind::kStruct:
      if (t.Flags() & kOpaque) {
        std::memcpy(dst, src, t.Size());
        return;
      }
      std::memset(dst, 0, t.Size());
      for (std::size_t i = 0, n = t.NumField(); i < n; ++i) {
        Field f = t.FieldAt(i);
        CopyOne(f.type(), At(dst, f.offset), At(src, f.offset));
      }
      return;
    case Kind::kArray: {
      Type e = t.Elem();
      for (std::size_t i = 0; i < t.Len(); ++i)
        CopyOne(e, At(dst, i * e.Size()), At(src, i * e.Size()));
      return;
    }
    case Kind::kPointer: {
      auto* s = static_cast<const PtrData*>(src);
      new (dst) PtrData{s->p ? CopyBlock(t.Elem(), s->p, 1) : nullptr};
      return;
    }
    case Kind::kSlice: {
      auto* s = static_cast<const SliceData*>(src);
      auto* d = new (dst) SliceData{};
      if (!s->data) return;
      if (s->len == 0) {
        d->data = EmptySliceData();
        return;
      }
      d->data = CopyBlock(t.Elem(), s->data, s->len);
      d->len = d->cap = s->len;
      return;
    }
    case Kind::kMap: {
      auto* s = static_cast<const MapData*>(src);
      new (dst) MapData{s->impl ? CloneMap(static_cast<const MapImpl*>(s->impl)) : nullptr};
      return;
    }
    case Kind::kInterface: {
      auto* s = static_cast<const AnyData*>(src);
      new (dst) AnyData{s->type, s->type.valid() ? CopyBlock(s->type, s->p, 1) : nullptr};
      return;
    }
    case Kind::kInvalid:
      Raise("reflect: copy of an invalid type");
    default:
      std::memcpy(dst, src, t.Size());
  }
}

}  // namespace

namespace {

// Puts this thread's copy state back as the call found it when the call throws: the depth, and the
// copies set aside above its start, whose blocks are freed (they were allocated but not filled; the
// values that refer to them are part of the unfinished copy, which nobody destroys). The blocks
// already filled, and the one being filled, stay allocated.
class CopyScope {
 public:
  CopyScope() : base_(pending_copies.size()), depth_(copy_depth) {}
  CopyScope(const CopyScope&) = delete;
  CopyScope& operator=(const CopyScope&) = delete;
  ~CopyScope() {
    while (pending_copies.size() > base_) {
      const PendingCopy c = pending_copies.back();
      pending_copies.pop_back();
      Free(c.dst, c.n * c.t.Size(), c.t.Align());
    }
    copy_depth = depth_;
  }
  std::size_t base() const { return base_; }

 private:
  std::size_t base_;
  int depth_;
};

}  // namespace

void CopyConstruct(Type t, void* dst, const void* src) {
  CopyScope scope;
  const std::size_t base = scope.base();
  ++copy_depth;
  CopyOne(t, dst, src);
  while (pending_copies.size() > base) {
    const PendingCopy c = pending_copies.back();
    pending_copies.pop_back();
    const std::size_t es = c.t.Size();
    for (std::size_t i = 0; i < c.n; ++i) CopyOne(c.t, At(c.dst, i * es), At(c.src, i * es));
  }
}

namespace {

// Moves n values of t, one after another, from src to the unconstructed storage dst.
void RelocateN(Type t, void* dst, void* src, std::size_t n) {
  if (n == 0) return;
  const Kind k = t.kind();
  if (k != Kind::kString && k != Kind::kStruct && k != Kind::kArray) {
    std::memcpy(dst, src, n * t.Size());  // no storage of these points into itself
    return;
  }
  if (k == Kind::kString) {
    for (std::size_t i = 0; i < n; ++i) Relocate(t, At(dst, i * t.Size()), At(src, i * t.Size()));
    return;
  }
  std::memcpy(dst, src, n * t.Size());
  const Layout& l = LayoutOf(t);
  if (l.texts.empty()) return;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t off : l.texts) {
      std::string* s = TextAt(src, i * t.Size() + off);
      new (At(dst, i * t.Size() + off)) std::string(std::move(*s));
      s->~basic_string();
    }
  }
}

}  // namespace

void Relocate(Type t, void* dst, void* src) {
  switch (t.kind()) {
    case Kind::kString: {
      // A short string points into its own storage: it must be moved, not copied bytewise.
      auto* s = static_cast<std::string*>(src);
      new (dst) std::string(std::move(*s));
      s->~basic_string();
      return;
    }
    case Kind::kStruct:
    case Kind::kArray:
      // The bytes as they are, then each text again: a short one points into itself.
      std::memcpy(dst, src, t.Size());
      for (std::uint32_t off : LayoutOf(t).texts) {
        std::string* s = TextAt(src, off);
        new (At(dst, off)) std::string(std::move(*s));
        s->~basic_string();
      }
      return;
    default:
      std::memcpy(dst, src, t.Size());  // the other storages hold no pointer into themselves
  }
}

void Assign(Type t, void* dst, const void* src) {
  if (dst == src) return;
  // Copy first: src may live inside dst (a record holding its own source through a pointer).
  void* tmp = Clone(t, src);
  Destroy(t, dst);
  Relocate(t, dst, tmp);
  Free(tmp, t.Size(), t.Align());
}

namespace {

struct PendingCompare {
  Type t;
  const void* a;
  const void* b;
  std::size_t n;
};
thread_local int compare_depth = 0;
thread_local std::vector<PendingCompare> pending_compares;

bool EqualOne(Type t, const void* a, const void* b);

// Compares the n values of t at a and b, or sets the comparison aside (true for now).
bool EqualBlock(Type t, const void* a, const void* b, std::size_t n) {
  if (Defer(compare_depth)) {
    pending_compares.push_back({t, a, b, n});
    return true;
  }
  ++compare_depth;
  bool same = true;
  for (std::size_t i = 0; i < n && same; ++i)
    same = EqualOne(t, At(a, i * t.Size()), At(b, i * t.Size()));
  --compare_depth;
  return same;
}

bool EqualOne(Type t, const void* a, const void* b) {
  switch (t.kind()) {
    case Kind::kBool:
    case Kind::kInt8:
    case Kind::kUint8:
      return *static_cast<const std::uint8_t*>(a) == *static_cast<const std::uint8_t*>(b);
    case Kind::kInt16:
      return *static_cast<const std::int16_t*>(a) == *static_cast<const std::int16_t*>(b);
    case Kind::kInt32:
      return *static_cast<const std::int32_t*>(a) == *static_cast<const std::int32_t*>(b);
    case Kind::kInt64:
    case Kind::kUint64:
      return *static_cast<const std::int64_t*>(a) == *static_cast<const std::int64_t*>(b);
    case Kind::kUint16:
      return *static_cast<const std::uint16_t*>(a) == *static_cast<const std::uint16_t*>(b);
    case Kind::kUint32:
      return *static_cast<const std::uint32_t*>(a) == *static_cast<const std::uint32_t*>(b);
    case Kind::kFloat32:
      return *static_cast<const float*>(a) == *static_cast<const float*>(b);
    case Kind::kFloat64:
      return *static_cast<const double*>(a) == *static_cast<const double*>(b);
    case Kind::kString:
      return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
    case Kind::kStruct:
      if (t.Flags() & kOpaque) return std::memcmp(a, b, t.Size()) == 0;
      for (std::size_t i = 0, n = t.NumField(); i < n; ++i) {
        Field f = t.FieldAt(i);
        if (!EqualOne(f.type(), At(a, f.offset), At(b, f.offset))) return false;
      }
      return true;
    case Kind::kArray: {
      Type e = t.Elem();
      for (std::size_t i = 0; i < t.Len(); ++i)
        if (!EqualOne(e, At(a, i * e.Size()), At(b, i * e.Size()))) return false;
      return true;
    }
    case Kind::kPointer: {
      auto *x = static_cast<const PtrData*>(a), *y = static_cast<const PtrData*>(b);
      if (!x->p || !y->p) return x->p == y->p;
      return x->p == y->p || EqualBlock(t.Elem(), x->p, y->p, 1);
    }
    case Kind::kSlice: {
      auto *x = static_cast<const SliceData*>(a), *y = static_cast<const SliceData*>(b);
      if ((x->data == nullptr) != (y->data == nullptr) || x->len != y->len) return false;
      return x->len == 0 || EqualBlock(t.Elem(), x->data, y->data, x->len);
    }
    case Kind::kMap: {
      auto *x = static_cast<const MapData*>(a), *y = static_cast<const MapData*>(b);
      if ((x->impl == nullptr) != (y->impl == nullptr)) return false;
      if (!x->impl) return true;
      auto *mx = static_cast<const MapImpl*>(x->impl), *my = static_cast<const MapImpl*>(y->impl);
      if (mx->keys.size() - mx->holes != my->keys.size() - my->holes) return false;
      for (std::size_t i = 0; i < mx->keys.size(); ++i) {
        if (!mx->keys[i]) continue;
        void* v = MapFind(t.Key(), t.Elem(), *y, mx->keys[i]);
        if (!v || !EqualBlock(t.Elem(), mx->values[i], v, 1)) return false;
      }
      return true;
    }
    case Kind::kInterface: {
      auto *x = static_cast<const AnyData*>(a), *y = static_cast<const AnyData*>(b);
      if (!(x->type == y->type)) return false;
      return !x->type.valid() || EqualBlock(x->type, x->p, y->p, 1);
    }
    default:
      return false;
  }
}

}  // namespace

bool Equal(Type t, const void* a, const void* b) {
  const std::size_t base = pending_compares.size();
  // The depth and the list as this call found them, also when the call throws.
  struct Restore {
    std::size_t base;
    int depth;
    ~Restore() {
      pending_compares.resize(base);
      compare_depth = depth;
    }
  } restore{base, compare_depth};
  ++compare_depth;
  bool same = EqualOne(t, a, b);
  while (same && pending_compares.size() > base) {
    const PendingCompare c = pending_compares.back();
    pending_compares.pop_back();
    for (std::size_t i = 0; i < c.n && same; ++i)
      same = EqualOne(c.t, At(c.a, i * c.t.Size()), At(c.b, i * c.t.Size()));
  }
  return same;
}

SetAsideWork SetAsideWorkOfThisThread() {
  return {copy_depth, pending_copies.size(), compare_depth, pending_compares.size()};
}

std::size_t Hash(Type t, const void* p) {
  switch (t.kind()) {
    case Kind::kBool:
    case Kind::kInt8:
    case Kind::kUint8:
      return *static_cast<const std::uint8_t*>(p);
    case Kind::kInt16:
      return static_cast<std::size_t>(*static_cast<const std::int16_t*>(p));
    case Kind::kInt32:
      return static_cast<std::size_t>(*static_cast<const std::int32_t*>(p));
    case Kind::kInt64:
      return static_cast<std::size_t>(*static_cast<const std::int64_t*>(p));
    case Kind::kUint16:
      return *static_cast<const std::uint16_t*>(p);
    case Kind::kUint32:
      return *static_cast<const std::uint32_t*>(p);
    case Kind::kUint64:
      return static_cast<std::size_t>(*static_cast<const std::uint64_t*>(p));
    case Kind::kFloat32:
      return HashFloat(*static_cast<const float*>(p));
    case Kind::kFloat64:
      return HashFloat(*static_cast<const double*>(p));
    case Kind::kString:
      return HashText(*static_cast<const std::string*>(p));
    case Kind::kStruct: {
      if (t.Flags() & kOpaque) {
        auto* tp = static_cast<const Time*>(p);
        return Mix(Mix(std::hash<std::int64_t>()(tp->sec), tp->nsec), tp->offset);
      }
      std::size_t h = 0x51ED27;
      for (std::size_t i = 0, n = t.NumField(); i < n; ++i) {
        Field f = t.FieldAt(i);
        h = Mix(h, Hash(f.type(), At(p, f.offset)));
      }
      return h;
    }
    case Kind::kArray: {
      Type e = t.Elem();
      std::size_t h = 0xA77A;
      for (std::size_t i = 0; i < t.Len(); ++i) h = Mix(h, Hash(e, At(p, i * e.Size())));
      return h;
    }
    case Kind::kPointer: {
      auto* d = static_cast<const PtrData*>(p);
      return d->p ? Mix(1, Hash(t.Elem(), d->p)) : 0;
    }
    case Kind::kInterface: {
      auto* d = static_cast<const AnyData*>(p);
      if (!d->type.valid()) return 0;
      if (!d->type.Comparable())
        Raise("runtime error: hash of unhashable type " + d->type.String());
      return Mix(d->type.Hash(), Hash(d->type, d->p));
    }
    default:
      Raise("runtime error: hash of unhashable type " + t.String());
  }
}

void* New(Type t) {
  void* p = Allocate(t.Size(), t.Align());
  Construct(t, p);
  return p;
}

void Delete(Type t, void* p) {
  if (!p) return;
  Destroy(t, p);
  Free(p, t.Size(), t.Align());
}

void DeleteNested(Type t, void* p, void (*del)(Type, void*)) {
  if (nested_deletes >= kNestedDeleteLimit) {
    if (!deferred_deletes) deferred_deletes = new std::vector<DeferredDelete>;
    deferred_deletes->push_back({t, p, del});
    return;
  }
  ++nested_deletes;
  del(t, p);
  if (nested_deletes == 1 && deferred_deletes) {
    while (!deferred_deletes->empty()) {
      DeferredDelete d = deferred_deletes->back();
      deferred_deletes->pop_back();
      d.del(d.t, d.p);
    }
    delete std::exchange(deferred_deletes, nullptr);
  }
  --nested_deletes;
}

void* Clone(Type t, const void* src) {
  void* p = Allocate(t.Size(), t.Align());
  CopyConstruct(t, p, src);
  return p;
}

Restorer::~Restorer() {
  if (!copy_) return;
  Destroy(t_, p_);
  Relocate(t_, p_, copy_);
  Free(copy_, t_.Size(), t_.Align());
}

void Restorer::Keep() {
  Delete(t_, copy_);
  copy_ = nullptr;
}

namespace {

// Gives s room for cap elements (more than it has), moving those it holds.
void Regrow(Type elem, SliceData& s, std::size_t cap) {
  const std::size_t es = elem.Size();
  void* fresh = Allocate(cap * es, elem.Align());
  RelocateN(elem, fresh, s.data, s.len);
  if (s.cap) Free(s.data, s.cap * es, elem.Align());
  s.data = fresh;
  s.cap = cap;
}

}  // namespace

void SliceResize(Type elem, SliceData& s, std::size_t n) {
  std::size_t es = elem.Size();
  if (es && n > PTRDIFF_MAX / es) Raise("runtime error: makeslice: len out of range");
  if (n > s.cap) Regrow(elem, s, n);
  for (; s.len > n;) {
    --s.len;
    Destroy(elem, At(s.data, s.len * es));
  }
  for (; s.len < n; ++s.len) Construct(elem, At(s.data, s.len * es));
  if (!s.data) s.data = EmptySliceData();
}

void* SliceAppendZero(Type elem, SliceData& s, std::size_t expect, Budget& budget) {
  const std::size_t es = elem.Size();
  if (s.len == s.cap) {
    // What the list grows to depends on the list and the guess alone, never on what the budget
    // has left: a budget too small by one byte for a value is refused whatever the value's shape.
    std::size_t cap = std::max<std::size_t>(4, s.cap + s.cap / 2);
    // A guess grows the list by an eighth at least, so that guesses a little low each time still
    // fill it in a few steps.
    if (expect > s.len) cap = std::max(expect, s.len + s.len / 8 + 4);
    if (es && (cap > PTRDIFF_MAX / es || (cap - s.cap) > budget.Left() / es)) return nullptr;
    if (!budget.Charge((cap - s.cap) * es)) return nullptr;
    Regrow(elem, s, cap);
  }
  void* slot = At(s.data, s.len * es);
  Construct(elem, slot);
  ++s.len;
  return slot;
}

void* SliceAt(Type elem, const SliceData& s, std::size_t i) {
  if (i >= s.len) Raise("runtime error: index out of range");
  return At(s.data, i * elem.Size());
}

std::size_t MapLen(const MapData& m) {
  if (!m.impl) return 0;
  auto* impl = static_cast<const MapImpl*>(m.impl);
  return impl->keys.size() - impl->holes;
}

namespace {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// A value of this process that keys cannot be chosen against.
std::uint64_t SlotSeed() { return ProcessHashKey().k0; }

// The first slot to try for a key's hash: the hash, mixed with the seed so that a peer cannot
// pick keys that all land on one slot, and every bit of it stirred into the low ones (the hashes
// of small integers and of multiples of a power of two differ only in some of their bits).
std::size_t HomeSlot(std::size_t hash, std::size_t nslots) {
  std::uint64_t x = static_cast<std::uint64_t>(hash) ^ SlotSeed();
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<std::size_t>(x) & (nslots - 1);
}

void PlaceInIndex(MapImpl* impl, Type key, std::size_t entry) {
  const std::size_t mask = impl->slots.size() - 1;
  std::size_t i = HomeSlot(Hash(key, impl->keys[entry]), impl->slots.size());
  while (impl->slots[i]) i = (i + 1) & mask;
  impl->slots[i] = entry + 1;
}

// Whether hashing a value of this type can meet a value that has no hash: one held in an `Any`,
// or a list or map behind a pointer (a pointer hashes what it points to). Types on the way are
// in `seen`, so that a record that refers to itself ends the search.
bool HashMightRaise(Type t, std::vector<Type>& seen) {
  switch (t.kind()) {
    case Kind::kInterface:
    case Kind::kSlice:
    case Kind::kMap:
    case Kind::kInvalid:
      return true;
    case Kind::kPointer:
    case Kind::kArray:
    case Kind::kStruct: {
      if (t.kind() == Kind::kArray && t.Len() == 0) return false;
      if (t.kind() == Kind::kStruct && (t.Flags() & kOpaque)) return false;
      for (const Type& s : seen)
        if (s == t) return false;
      seen.push_back(t);
      bool might = false;
      if (t.kind() != Kind::kStruct) {
        might = HashMightRaise(t.Elem(), seen);
      } else {
        for (std::size_t i = 0, n = t.NumField(); i < n && !might; ++i)
          might = HashMightRaise(t.FieldAt(i).type(), seen);
      }
      seen.pop_back();
      return might;
    }
    default:
      return false;
  }
}

// A key that cannot be hashed is refused by every map operation, whatever the map's size (a map
// without an index compares keys and would otherwise take it).
void CheckKey(Type key, const void* k) {
  switch (key.kind()) {
    case Kind::kInterface:
    case Kind::kPointer:
    case Kind::kArray:
    case Kind::kStruct: {
      std::vector<Type> seen;
      if (HashMightRaise(key, seen)) static_cast<void>(Hash(key, k));
      return;
    }
    default:
      return;
  }
}

// Builds the index afresh for the entries there are (closing up the holes first, unless a walk
// is under way), or drops it for a small map.
void RebuildIndex(MapImpl* impl, Type key) {
  if (impl->holes && !impl->walks) {
    std::size_t to = 0;
    for (std::size_t e = 0; e < impl->keys.size(); ++e) {
      if (!impl->keys[e]) continue;
      impl->keys[to] = impl->keys[e];
      impl->values[to] = impl->values[e];
      ++to;
    }
    impl->keys.resize(to);
    impl->values.resize(to);
    impl->holes = 0;
  }
  impl->slots.clear();
  const std::size_t n = impl->keys.size();
  // Holes a walk keeps count: finding a key must not scan them.
  if (n < kIndexFrom) return;
  std::size_t nslots = 16;
  while (nslots < 2 * n) nslots *= 2;
  impl->slots.assign(nslots, 0);
  for (std::size_t e = 0; e < n; ++e)
    if (impl->keys[e]) PlaceInIndex(impl, key, e);
}

// The slot of the index that names the entry with key k, or kNotFound.
std::size_t FindSlot(const MapImpl* impl, Type key, const void* k) {
  const std::size_t mask = impl->slots.size() - 1;
  for (std::size_t i = HomeSlot(Hash(key, k), impl->slots.size()); impl->slots[i];
       i = (i + 1) & mask) {
    if (impl->slots[i] == kErasedSlot) continue;
    if (Equal(key, impl->keys[impl->slots[i] - 1], k)) return i;
  }
  return kNotFound;
}

std::size_t FindEntry(const MapImpl* impl, Type key, const void* k) {
  if (impl->slots.empty()) {
    CheckKey(key, k);
    for (std::size_t e = 0; e < impl->keys.size(); ++e)
      if (impl->keys[e] && Equal(key, impl->keys[e], k)) return e;
    return kNotFound;
  }
  const std::size_t i = FindSlot(impl, key, k);
  return i == kNotFound ? kNotFound : impl->slots[i] - 1;
}

// Appends an entry of a key not in the map (both stored values owned by it), indexing it.
void AddEntry(MapImpl* impl, Type key, void* k, void* v) {
  impl->keys.push_back(k);
  impl->values.push_back(v);
  const std::size_t n = impl->keys.size();
  if (impl->slots.empty() ? n >= kIndexFrom : 2 * n > impl->slots.size())
    RebuildIndex(impl, key);
  else if (!impl->slots.empty())
    PlaceInIndex(impl, key, n - 1);
}

}  // namespace

void* MapFind(Type key, Type, const MapData& m, const void* k) {
  if (!m.impl) {
    CheckKey(key, k);
    return nullptr;
  }
  auto* impl = static_cast<const MapImpl*>(m.impl);
  const std::size_t e = FindEntry(impl, key, k);
  return e == kNotFound ? nullptr : impl->values[e];
}

void MapSet(Type key, Type value, MapData& m, const void* k, const void* v) {
  if (!m.impl) m.impl = new MapImpl{key, value, {}, {}, {}};
  auto* impl = static_cast<MapImpl*>(m.impl);
  impl->key = key;
  impl->value = value;
  if (void* old = MapFind(key, value, m, k)) {
    Assign(value, old, v);
    return;
  }
  AddEntry(impl, key, Clone(key, k), Clone(value, v));
}

bool MapInsertMoving(Type key, Type value, MapData& m, const void* k, void* v) {
  if (!m.impl) m.impl = new MapImpl{key, value, {}, {}, {}};
  auto* impl = static_cast<MapImpl*>(m.impl);
  impl->key = key;
  impl->value = value;
  if (FindEntry(impl, key, k) != kNotFound) return false;
  void* moved = Allocate(value.Size(), value.Align());
  Relocate(value, moved, v);
  Construct(value, v);
  AddEntry(impl, key, Clone(key, k), moved);
  return true;
}

bool MapErase(Type key, Type value, MapData& m, const void* k) {
  if (!m.impl) {
    CheckKey(key, k);
    return false;
  }
  auto* impl = static_cast<MapImpl*>(m.impl);
  std::size_t e;
  if (impl->slots.empty()) {
    e = FindEntry(impl, key, k);
    if (e == kNotFound) return false;
  } else {
    const std::size_t i = FindSlot(impl, key, k);
    if (i == kNotFound) return false;
    e = impl->slots[i] - 1;
    impl->slots[i] = kErasedSlot;
  }
  Delete(key, std::exchange(impl->keys[e], nullptr));
  Delete(value, std::exchange(impl->values[e], nullptr));
  ++impl->holes;
  // The entries close up once holes are half of them: each erase costs a constant on average.
  if (2 * impl->holes >= impl->keys.size() && !impl->walks) RebuildIndex(impl, key);
  return true;
}

void MakeEmpty(MapData& m) {
  if (!m.impl) m.impl = new MapImpl{};
}

void MapEachRaw(const MapData& m, void (*fn)(void*, const void*, const void*), void* ctx) {
  if (!m.impl) return;
  // fn may erase and set entries of this very map: positions hold until the last walk ends.
  // Entries set meanwhile are not visited, so a walk that adds as it goes still ends.
  auto* impl = static_cast<MapImpl*>(m.impl);
  bool freed = false;
  struct Walk {
    MapImpl* impl;
    bool& freed;
    Walk(MapImpl* i, bool& f) : impl(i), freed(f) {
      impl->walks.fetch_add(1, std::memory_order_relaxed);
    }
    ~Walk() {
      if (impl->walks.fetch_sub(1, std::memory_order_acq_rel) == 1 && impl->dropped) {
        FreeMap(impl);
        freed = true;
      }
    }
  };
  const std::size_t holes_before = impl->holes;
  {
    Walk walk(impl, freed);
    for (std::size_t i = 0, n = impl->keys.size(); i < n; ++i)
      if (impl->keys[i]) fn(ctx, impl->keys[i], impl->values[i]);
  }
  // A walk that erased closes the holes up once no walk is left: only a walk that writes may
  // (others may be reading the map on other threads).
  if (!freed && impl->holes != holes_before && impl->walks.load(std::memory_order_acquire) == 0 &&
      2 * impl->holes >= impl->keys.size())
    RebuildIndex(impl, impl->key);
}

Type TypeOfImpl(const Any*) { return EmptyInterface(); }

void Any::Set(Type t, const void* v) {
  if (!t.valid()) Raise("reflect: Set of an invalid type");
  void* copy = Clone(t, v);
  reset();
  d_ = AnyData{t, copy};
}

void Any::reset() { Destroy(EmptyInterface(), &d_); }

void Any::CopyFrom(const Any& o) { CopyConstruct(EmptyInterface(), &d_, &o.d_); }

namespace {

// Go's == on two values of the comparable type t, without recursion: interface values held
// inside (also in interface values) are compared in order, and one whose type cannot be
// compared is refused when it is reached.
bool GoEqual(Type top, const void* a, const void* b) {
  struct Pending {
    Type t;
    const void* a;
    const void* b;
  };
  std::vector<Pending> todo{{top, a, b}};
  while (!todo.empty()) {
    const Pending p = todo.back();
    todo.pop_back();
    std::vector<Type> seen;
    if (p.t.kind() != Kind::kInterface && !HashMightRaise(p.t, seen)) {
      if (!Equal(p.t, p.a, p.b)) return false;
      continue;
    }
    switch (p.t.kind()) {
      case Kind::kInterface: {
        auto *x = static_cast<const AnyData*>(p.a), *y = static_cast<const AnyData*>(p.b);
        if (!(x->type == y->type)) return false;
        if (!x->type.valid()) break;
        if (!x->type.Comparable())
          Raise("runtime error: comparing uncomparable type " + x->type.String());
        todo.push_back({x->type, x->p, y->p});
        break;
      }
      case Kind::kStruct:
        for (std::size_t i = p.t.NumField(); i-- > 0;) {
          Field f = p.t.FieldAt(i);
          todo.push_back({f.type(), At(p.a, f.offset), At(p.b, f.offset)});
        }
        break;
      case Kind::kArray: {
        Type e = p.t.Elem();
        for (std::size_t i = p.t.Len(); i-- > 0;)
          todo.push_back({e, At(p.a, i * e.Size()), At(p.b, i * e.Size())});
        break;
      }
      default:  // a pointer: what it points to, deeply
        if (!Equal(p.t, p.a, p.b)) return false;
    }
  }
  return true;
}

}  // namespace

bool operator==(const Any& a, const Any& b) { return GoEqual(EmptyInterface(), &a.d_, &b.d_); }

bool DeepEqual(const Any& a, const Any& b) { return Equal(EmptyInterface(), &a.data(), &b.data()); }

void CheckAssignable(Type t, Type iface) {
  if (!t.AssignableTo(iface))
    Raise("reflect.Set: value of type " + t.String() + " is not assignable to type " +
          iface.String());
}

List<std::string> EnumTexts(const std::string_view* values, std::size_t n) {
  List<std::string> out;
  out.SetEmpty();
  out.Reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(values[i]));
  return out;
}

}  // namespace platform::rtype
