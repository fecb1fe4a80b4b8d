#include "platform/rtype/value.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtype/texthash.h"
#include "platform/stack/stack.h"
#include "platform/testing/growth.h"
#include "platform/testing/testing.h"

namespace platform::rtype {
namespace {

TEST(TypeTest, GoTextsOfBuiltinsAndComposites) {
  struct Case {
    Type t;
    std::string text;
    Kind kind;
  };
  const Case cases[] = {
      {String(), "string", Kind::kString},
      {Bool(), "bool", Kind::kBool},
      {Uint8(), "uint8", Kind::kUint8},
      {Uint16(), "uint16", Kind::kUint16},
      {Uint32(), "uint32", Kind::kUint32},
      {Uint64(), "uint64", Kind::kUint64},
      {TimeType(), "time.Time", Kind::kStruct},
      {EmptyInterface(), "interface {}", Kind::kInterface},
      {Bytes(), "[]uint8", Kind::kSlice},
      {SliceOf(String()), "[]string", Kind::kSlice},
      {ArrayOf(3, Int32()), "[3]int32", Kind::kArray},
      {MapOf(String(), EmptyInterface()), "map[string]interface {}", Kind::kMap},
      {PointerTo(SliceOf(PointerTo(Int64()))), "*[]*int64", Kind::kPointer},
      {SliceOf(ArrayOf(2, MapOf(Int32(), Float64()))), "[][2]map[int32]float64", Kind::kSlice},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.String(), c.text);
    EXPECT_EQ(c.t.kind(), c.kind) << c.text;
  }
  EXPECT_EQ(KindName(PointerTo(Int8()).kind()), "ptr");
}

TEST(TypeTest, CompositesAreOneTypePerStructure) {
  EXPECT_EQ(SliceOf(String()), SliceOf(String()));
  EXPECT_EQ(SliceOf(Uint8()), Bytes());  // made at run time and built in: one type
  EXPECT_FALSE(SliceOf(String()) == SliceOf(Int8()));
  EXPECT_FALSE(ArrayOf(2, Int8()) == ArrayOf(3, Int8()));
  EXPECT_FALSE(MapOf(String(), Int8()) == MapOf(Int8(), Int8()));
  EXPECT_EQ(SliceOf(Uint8()).Hash(), Bytes().Hash());
  EXPECT_EQ(ArrayOf(4, String()).Size(), 4 * sizeof(std::string));
}

TEST(TypeTest, Comparability) {
  EXPECT_TRUE(String().Comparable());
  EXPECT_TRUE(PointerTo(SliceOf(String())).Comparable());
  EXPECT_TRUE(ArrayOf(2, String()).Comparable());
  EXPECT_FALSE(ArrayOf(2, SliceOf(String())).Comparable());
  EXPECT_FALSE(SliceOf(String()).Comparable());
  EXPECT_FALSE(MapOf(String(), String()).Comparable());
  EXPECT_TRUE(EmptyInterface().Comparable());
}

TEST(TypeTest, ManyCompositesFromManyThreadsGetOneHandleEach) {
  std::vector<std::thread> threads;
  std::vector<Type> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Type t = Int8();
      for (int d = 0; d < 50; ++d) t = SliceOf(t);
      seen[i] = t;
    });
  for (auto& t : threads) t.join();
  for (const auto& t : seen) {
    EXPECT_EQ(t, seen[0]);
    EXPECT_EQ(t.index(), seen[0].index());
  }
}

TEST(ValueTest, ShortStringsSurviveGrowthAndAssignment) {
  // A short string points into its own storage; moving it bytewise would leave it dangling.
  SliceData s;
  SliceResize(String(), s, 1);
  *static_cast<std::string*>(SliceAt(String(), s, 0)) = "short";
  SliceResize(String(), s, 100);
  EXPECT_EQ(*static_cast<std::string*>(SliceAt(String(), s, 0)), "short");
  Destroy(SliceOf(String()), &s);

  std::string dst = "before", src = "after";
  Assign(String(), &dst, &src);
  EXPECT_EQ(dst, "after");
  Map<std::string, std::string> m;
  m.Set("k", "one");
  m.Set("k", "two");
  EXPECT_EQ(*m.Find("k"), "two");
}

TEST(ValueTest, DeepValuesAreDestroyedWithoutDeepRecursion) {
  // 200,000 nested levels of an any-value holding a list holding the next level: recursing per
  // level would take far more than a default stack.
  const Type list = SliceOf(EmptyInterface());
  AnyData value{};
  for (int i = 0; i < 200000; ++i) {
    auto* s = static_cast<SliceData*>(New(list));
    SliceResize(EmptyInterface(), *s, 1);
    *static_cast<AnyData*>(SliceAt(EmptyInterface(), *s, 0)) = value;
    value = AnyData{list, s};
  }
  Destroy(EmptyInterface(), &value);
  EXPECT_FALSE(value.type.valid());
}

TEST(ValueTest, DeepValuesAreCopiedAndComparedWithoutDeepRecursion) {
  // 200,000 levels of an any-value holding a list holding the next level, a text at the bottom;
  // then the same inside a map.
  const Type list = SliceOf(EmptyInterface());
  AnyData value{String(), New(String())};
  *static_cast<std::string*>(value.p) = "leaf";
  for (int i = 0; i < 200000; ++i) {
    auto* s = static_cast<SliceData*>(New(list));
    SliceResize(EmptyInterface(), *s, 1);
    *static_cast<AnyData*>(SliceAt(EmptyInterface(), *s, 0)) = value;
    value = AnyData{list, s};
  }
  AnyData copy{};
  CopyConstruct(EmptyInterface(), &copy, &value);
  EXPECT_TRUE(Equal(EmptyInterface(), &copy, &value));
  AnyData* at = &copy;
  while (at->type == list)
    at = static_cast<AnyData*>(SliceAt(EmptyInterface(), *static_cast<SliceData*>(at->p), 0));
  ASSERT_EQ(*static_cast<std::string*>(at->p), "leaf");
  *static_cast<std::string*>(at->p) = "other";
  EXPECT_FALSE(Equal(EmptyInterface(), &copy, &value));

  const Type map = MapOf(String(), EmptyInterface());
  MapData m{}, n{};
  const std::string key = "k";
  MapSet(String(), EmptyInterface(), m, &key, &value);
  MapSet(String(), EmptyInterface(), n, &key, &copy);
  MapData mc{};
  CopyConstruct(map, &mc, &m);
  EXPECT_TRUE(Equal(map, &mc, &m));
  EXPECT_FALSE(Equal(map, &mc, &n));
  for (MapData* d : {&m, &n, &mc}) Destroy(map, d);
  Destroy(EmptyInterface(), &copy);
  Destroy(EmptyInterface(), &value);
}

TEST(ValueTest, SliceNilEmptyAndCopies) {
  Type t = SliceOf(String());
  SliceData nil, empty, full;
  SliceResize(String(), empty, 0);
  SliceResize(String(), full, 3);
  *static_cast<std::string*>(SliceAt(String(), full, 1)) = std::string(100, 'x');
  EXPECT_FALSE(Equal(t, &nil, &empty));
  EXPECT_TRUE(Equal(t, &nil, &nil));

  SliceData copy;
  Destroy(t, &copy);
  CopyConstruct(t, &copy, &full);
  EXPECT_TRUE(Equal(t, &copy, &full));
  static_cast<std::string*>(SliceAt(String(), copy, 1))->assign("y");
  EXPECT_EQ(*static_cast<std::string*>(SliceAt(String(), full, 1)), std::string(100, 'x'));
  EXPECT_NE(copy.data, full.data);

  SliceData empty_copy;
  CopyConstruct(t, &empty_copy, &empty);
  EXPECT_NE(empty_copy.data, nullptr);  // empty stays empty, not nil
  for (auto* s : {&empty, &full, &copy, &empty_copy}) Destroy(t, s);
}

TEST(ValueTest, GrowingASliceMovesShortTextsAndRecordsOfTexts) {
  // A short text lives inside its own storage: growing must move it, not copy its bytes.
  Type pair = ArrayOf(2, String());
  for (Type elem : {String(), pair}) {
    SliceData s;
    for (std::size_t n = 1; n <= 40; ++n) {
      SliceResize(elem, s, n);
      auto* text = static_cast<std::string*>(SliceAt(elem, s, n - 1));
      *text = std::to_string(n);
    }
    for (std::size_t n = 1; n <= 40; ++n)
      EXPECT_EQ(*static_cast<std::string*>(SliceAt(elem, s, n - 1)), std::to_string(n))
          << elem.String();
    Destroy(SliceOf(elem), &s);
  }
}

TEST(ValueTest, AppendingGrowsByTheGuessWithinTheBudget) {
  const Type elem = ArrayOf(2, String());  // texts inside: every move must fix them up
  const std::size_t es = elem.Size();
  struct Case {
    const char* name;
    std::size_t expect;  // the guess given at every append (more than the length, if relative)
    bool relative;
    std::size_t budget;  // in elements
    std::size_t appends;
    std::vector<std::size_t> caps;  // the capacities it passes through
    std::size_t refused_at;         // the append that fails (0: none)
  } cases[] = {
      {"no guess: by half, 4 at least", 0, false, SIZE_MAX / 1024, 14, {4, 6, 9, 13, 19}, 0},
      {"a guess is taken whole", 1000, false, SIZE_MAX / 1024, 1000, {1000}, 0},
      {"a guess too low grows by an eighth and four at least",
       1,
       true,
       SIZE_MAX / 1024,
       20,
       {4, 8, 13, 18, 24},
       0},
      {"a guess that does not fit is refused", 1000, false, 999, 1, {}, 1},
      {"growth that does not fit is refused", 0, false, 12, 11, {4, 6, 9}, 10},
      {"the budget to the byte", 0, false, 13, 13, {4, 6, 9, 13}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SliceData s;
    Budget budget{c.budget == SIZE_MAX / 1024 ? SIZE_MAX : c.budget * es, 0};
    std::vector<std::size_t> caps;
    for (std::size_t i = 1; i <= c.appends; ++i) {
      const SliceData before = s;
      const std::size_t charged = budget.used;
      void* at = SliceAppendZero(elem, s, c.relative ? s.len + c.expect : c.expect, budget);
      if (i == c.refused_at) {
        EXPECT_EQ(at, nullptr);
        EXPECT_EQ(s.data, before.data);
        EXPECT_EQ(s.len, before.len);
        EXPECT_EQ(s.cap, before.cap);
        EXPECT_EQ(budget.used, charged);
        break;
      }
      ASSERT_NE(at, nullptr) << i;
      if (caps.empty() || caps.back() != s.cap) caps.push_back(s.cap);
      EXPECT_EQ(budget.used, s.cap * es);
      auto* texts = static_cast<std::string*>(at);
      EXPECT_TRUE(texts[0].empty() && texts[1].empty());
      texts[0] = std::to_string(i);
      texts[1] = std::string(40, 'x') + std::to_string(i);
    }
    EXPECT_EQ(caps, c.caps);
    for (std::size_t i = 0; i < s.len; ++i) {
      auto* texts = static_cast<std::string*>(SliceAt(elem, s, i));
      EXPECT_EQ(texts[0], std::to_string(i + 1));
      EXPECT_EQ(texts[1], std::string(40, 'x') + std::to_string(i + 1));
    }
    Destroy(SliceOf(elem), &s);
  }
}

TEST(ValueTest, LargeListStorageGrowsAndEnds) {
  // Past a few MiB a list's storage is mapped on its own: values move into and out of it whole.
  const Type elem = ArrayOf(2, String());
  SliceData s;
  Budget budget;
  for (std::size_t i = 0; i < 300000; ++i) {
    auto* texts = static_cast<std::string*>(SliceAppendZero(elem, s, 0, budget));
    ASSERT_NE(texts, nullptr);
    texts[0] = std::to_string(i);
    texts[1] = std::string(i % 50, 'y');
  }
  ASSERT_GE(s.cap * elem.Size(), std::size_t{8} << 20);
  for (std::size_t i = 0; i < s.len; i += 997) {
    auto* texts = static_cast<std::string*>(SliceAt(elem, s, i));
    EXPECT_EQ(texts[0], std::to_string(i));
    EXPECT_EQ(texts[1], std::string(i % 50, 'y'));
  }
  SliceData copy;
  CopyConstruct(SliceOf(elem), &copy, &s);
  EXPECT_TRUE(Equal(SliceOf(elem), &copy, &s));
  Destroy(SliceOf(elem), &copy);
  Destroy(SliceOf(elem), &s);
}

struct ChainLink {
  Opt<ChainLink> next;
  Any held;
};

TEST(ValueTest, LongOwnedChainsAreDestroyedWithoutDeepRecursion) {
  // 200,000 links through optional values and through interface values holding pointers: each
  // would take a few stack frames if destroyed recursively.
  {
    Opt<ChainLink> head = ChainLink{};
    ChainLink* at = head.get();
    for (int i = 0; i < 200000; ++i) at = &at->next.emplace(ChainLink{});
  }
  Any top;
  Any* at = &top;
  // interface {} holding *[1]interface {}: the generic walk destroys it.
  const Type arr = ArrayOf(1, EmptyInterface());
  const Type ptr = PointerTo(arr);
  for (int i = 0; i < 200000; ++i) {
    PtrData p{New(arr)};
    at->Set(ptr, &p);
    Destroy(ptr, &p);
    at = static_cast<Any*>(static_cast<PtrData*>(at->get())->p);
  }
  top.reset();
  EXPECT_TRUE(top.IsNil());
}

// `levels` levels of an any-value holding a reference to the next, with "bottom" at the end.
Any DeepChain(int levels) {
  const Type arr = ArrayOf(1, EmptyInterface());
  const Type ptr = PointerTo(arr);
  Any top;
  Any* at = &top;
  for (int i = 0; i < levels; ++i) {
    PtrData p{New(arr)};
    at->Set(ptr, &p);
    Destroy(ptr, &p);
    at = static_cast<Any*>(static_cast<PtrData*>(at->get())->p);
  }
  *at = Any::Of(std::string("bottom"));
  return top;
}

TEST(ValueTest, DeepValuesAreCopiedOnAnyStack) {
  // 50,000 levels of an any-value holding a reference to the next: a copy recursing per level on
  // one stack would overflow it.
  constexpr int kLevels = 50000;
  const Type ptr = PointerTo(ArrayOf(1, EmptyInterface()));
  Any top = DeepChain(kLevels);
  Any copy = top;
  int levels = 0, shared = 0;
  const Any* c = &copy;
  const Any* o = &top;
  for (; c->type() == ptr; ++levels) {
    const void* next = static_cast<const PtrData*>(c->get())->p;
    shared +=
        next == static_cast<const PtrData*>(o->get())->p;  // each level has storage of its own
    c = static_cast<const Any*>(next);
    o = static_cast<const Any*>(static_cast<const PtrData*>(o->get())->p);
  }
  EXPECT_EQ(levels, kLevels);
  EXPECT_EQ(shared, 0);
  ASSERT_NE(c->As<std::string>(), nullptr);
  EXPECT_EQ(*c->As<std::string>(), "bottom");
}

TEST(ValueTest, DeepValuesAreCopiedComparedAndDestroyedOnSmallThreads) {
  // The steps set aside once the walk's stack runs short, not only past a count of levels that
  // a small thread's stack holds only when frames are small (a sanitized build's are not).
  for (std::size_t stack_bytes : {std::size_t{64} << 10, std::size_t{256} << 10}) {
    bool equal = false;
    ASSERT_TRUE(platform::stack::RunOnThread(
        [&] {
          Any top = DeepChain(5000);
          Any copy = top;
          equal = DeepEqual(copy, top);
        },
        stack_bytes));
    EXPECT_TRUE(equal) << stack_bytes;
  }
}

TEST(ValueTest, DeepValuesAreCopiedWhateverStackNewThreadsGetByDefault) {
  // A process whose threads get small stacks by default (a low stack limit, say) still copies
  // deep values: the copy needs no stack of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Any top = DeepChain(5000);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 << 10);
        pthread_setattr_default_np(&attr);
        Any copy = top;
        std::_Exit(copy.IsNil() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ValueTest, MapsKeepNilApartFromEmptyAndCopyDeeply) {
  Type t = MapOf(String(), EmptyInterface());
  MapData nil, m;
  MakeEmpty(m);
  EXPECT_FALSE(Equal(t, &nil, &m));
  std::string k = "a";
  Any v = Any::Of(std::int32_t{7});
  MapSet(String(), EmptyInterface(), m, &k, &v.data());
  v = Any::Of(std::string("seven"));
  MapSet(String(), EmptyInterface(), m, &k, &v.data());
  EXPECT_EQ(MapLen(m), 1u);

  void* copy = Clone(t, &m);
  auto* held =
      static_cast<AnyData*>(MapFind(String(), EmptyInterface(), *static_cast<MapData*>(copy), &k));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->type, String());
  *static_cast<std::string*>(held->p) = "changed";
  EXPECT_FALSE(Equal(t, copy, &m));
  EXPECT_TRUE(MapErase(String(), EmptyInterface(), m, &k));
  EXPECT_EQ(MapLen(m), 0u);
  Delete(t, copy);
  Destroy(t, &m);
}

TEST(ValueTest, ArraysAndPointersMadeAtRunTime) {
  Type arr = ArrayOf(3, String());
  void* a = New(arr);
  static_cast<std::string*>(a)[2] = "last";
  void* b = Clone(arr, a);
  EXPECT_TRUE(Equal(arr, a, b));
  EXPECT_EQ(Hash(arr, a), Hash(arr, b));
  static_cast<std::string*>(b)[2] = "other";
  EXPECT_FALSE(Equal(arr, a, b));

  Type ptr = PointerTo(arr);
  PtrData p{Clone(arr, a)}, q;
  EXPECT_FALSE(Equal(ptr, &p, &q));
  CopyConstruct(ptr, &q, &p);
  EXPECT_NE(p.p, q.p);  // the copy owns its own array
  EXPECT_TRUE(Equal(ptr, &p, &q));
  for (auto* x : {&p, &q}) Destroy(ptr, x);
  Delete(arr, a);
  Delete(arr, b);
}

TEST(ValueTest, TypedFacesShareTheGenericLayout) {
  List<std::string> l{"a", "b"};
  List<std::string> m = l;
  m[0] = "z";
  EXPECT_EQ(l[0], "a");
  EXPECT_TRUE(Equal(TypeOf<List<std::string>>(), &l, &l));
  void* c = Clone(TypeOf<List<std::string>>(), &l);
  EXPECT_TRUE(*static_cast<List<std::string>*>(c) == l);
  Delete(TypeOf<List<std::string>>(), c);

  List<std::int32_t> nil, empty;
  empty.SetEmpty();
  EXPECT_FALSE(nil == empty);
  EXPECT_TRUE(empty.IsNil() == false && empty.size() == 0);

  Opt<bool> f(false), none;
  EXPECT_TRUE(f.has_value());
  EXPECT_FALSE(f == none);
  Opt<bool> g = f;
  EXPECT_NE(f.get(), g.get());
  EXPECT_TRUE(f == g);
}

TEST(ValueTest, AnyHoldsACopy) {
  std::string s = "text";
  Any a = Any::Of(s);
  s = "changed";
  ASSERT_NE(a.As<std::string>(), nullptr);
  EXPECT_EQ(*a.As<std::string>(), "text");
  EXPECT_EQ(a.As<std::int32_t>(), nullptr);
  Any b = a;
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a == b);
  EXPECT_EQ(Hash(EmptyInterface(), &a.data()), Hash(EmptyInterface(), &b.data()));
  EXPECT_FALSE(a == Any());
  EXPECT_TRUE(Any() == Any());
  Any list = Any::Of(List<std::string>{"x"});
  EXPECT_EQ(list.type().String(), "[]string");
}

struct Node {
  std::string name;
  Opt<Node> next;
  List<Node> children;
};

// A source that lives inside the value being replaced (`cause = cause->next`) must be read before
// the old value goes.
// What a failed decoder wrote into its target is undone: the list held before comes back, also
// when an exception ends the scope; kept, what was written stays.
TEST(ValueTest, ARestorerPutsTheValueBackUnlessKept) {
  const Type t = TypeOf<List<std::string>>();
  List<std::string> v{"a", std::string(100, 'b')};
  {
    Restorer before(t, &v);
    v.push_back("c");
    v[0] = "changed";
  }
  EXPECT_EQ(v, (List<std::string>{"a", std::string(100, 'b')}));
  try {
    Restorer before(t, &v);
    v = {};
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(v.size(), 2u);
  {
    Restorer before(t, &v);
    v.push_back("c");
    before.Keep();
  }
  EXPECT_EQ(v.size(), 3u);
}

TEST(ValueTest, AssigningFromInsideTheTarget) {
  Opt<Node> head(Node{"a", Node{"b", Node{"c", {}, {}}, {}}, {}});
  head = head->next;
  EXPECT_EQ(head->name, "b");
  head = std::move(head->next);
  EXPECT_EQ(head->name, "c");
  head.emplace(Node{"d", {}, {}});
  head.emplace(*head);  // a copy of itself
  EXPECT_EQ(head->name, "d");

  List<Node> list{Node{"x", {}, List<Node>{Node{"y", {}, {}}}}};
  list = list[0].children;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "y");
  list.push_back(list[0]);  // an item of the list itself
  EXPECT_EQ(list[1].name, "y");

  Any a = Any::Of(List<Any>{Any::Of(std::string("inner"))});
  a = (*a.As<List<Any>>())[0];
  ASSERT_NE(a.As<std::string>(), nullptr);
  EXPECT_EQ(*a.As<std::string>(), "inner");
  a = Any::Of(List<Any>{Any::Of(std::int32_t{3})});
  a = std::move((*a.As<List<Any>>())[0]);
  EXPECT_EQ(*a.As<std::int32_t>(), 3);
}

TEST(ValueTest, TypedMapsKeepNilApartAndCopyDeeply) {
  Map<std::string, Any> nil, m;
  m.SetEmpty();
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(m.IsNil());
  EXPECT_FALSE(nil == m);
  m.Set("n", Any::Of(std::int64_t{1}));
  m.Set("list", Any::Of(List<std::string>{"a"}));
  m.Set("n", Any::Of(std::int64_t{2}));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.Find("n")->As<std::int64_t>(), 2);

  Map<std::string, Any> copy = m;
  (*copy.Find("list")->As<List<std::string>>())[0] = "changed";
  EXPECT_EQ((*m.Find("list")->As<List<std::string>>())[0], "a");
  EXPECT_FALSE(copy == m);
  Map<std::string, Any> empty_copy = Map<std::string, Any>();
  EXPECT_TRUE(empty_copy.IsNil());

  std::string keys;
  m.Each([&](const std::string& k, const Any&) { keys += k + ","; });
  EXPECT_EQ(keys, "n,list,");
  EXPECT_TRUE(m.Erase("n"));
  EXPECT_FALSE(m.Erase("n"));
  using StringAnyMap = Map<std::string, Any>;
  EXPECT_EQ(TypeOf<StringAnyMap>().String(), "map[string]interface {}");
  const StringAnyMap& self = m;
  m = self;
  EXPECT_EQ(m.size(), 1u);
}

// Keys of a map, each made from a number, that a map's lookups must tell apart.
template <class K>
void CheckMapOf(std::function<K(int)> make, int n) {
  SCOPED_TRACE(TypeOf<K>().String() + " x " + std::to_string(n));
  Map<K, std::int32_t> m;
  for (int i = 0; i < n; ++i) m.Set(make(i), i);
  for (int i = 0; i < n; i += 2) m.Set(make(i), -i);  // replaced in place
  ASSERT_EQ(m.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::int32_t* v = m.Find(make(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i % 2 ? i : -i);
  }
  EXPECT_EQ(m.Find(make(n)), nullptr);
  int at = 0;
  bool in_order = true;
  m.Each([&](const K& k, const std::int32_t&) { in_order = in_order && k == make(at++); });
  EXPECT_TRUE(in_order);

  Map<K, std::int32_t> copy = m;
  EXPECT_TRUE(copy == m);
  for (int i = 0; i < n; i += 3) EXPECT_TRUE(m.Erase(make(i))) << i;
  EXPECT_FALSE(copy == m);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(m.Find(make(i)) != nullptr, i % 3 != 0) << i;
    EXPECT_NE(copy.Find(make(i)), nullptr) << i;
  }
  m.Set(make(0), 5);  // back after the others, found again
  ASSERT_NE(m.Find(make(0)), nullptr);
  EXPECT_EQ(*m.Find(make(0)), 5);
}

// Erasing keeps the others' order and lookups right, and costs a constant on average: erasing
// every key of a map one by one takes time that grows with the number of keys. At 10 n the map
// no longer fits in the processor's caches, so that linear erasing measures a ratio of 15 to 20
// where other work leaves it alone, more beside a neighbour that takes the caches too; erasing
// that closes the holes up at every erase measures over 100. The bound of 50 lies between them
// with room on both sides.
TEST(ValueTest, MapsEraseManyKeysInLinearTime) {
  constexpr int kKeys = 100000;
  int keys = 0;
  Map<std::string, std::int32_t> m, copy;
  const auto fill = [&](int n) {
    keys = n;
    m = Map<std::string, std::int32_t>();
    for (int i = 0; i < n; ++i) m.Set("k" + std::to_string(i), i);
  };
  const auto erase = [&] {
    // Every other key first, then the rest in reverse: holes both spread and at the end.
    for (int i = 0; i < keys; i += 2) ASSERT_TRUE(m.Erase("k" + std::to_string(i))) << i;
    ASSERT_EQ(m.size(), static_cast<std::size_t>(keys / 2));
    copy = m;
    EXPECT_TRUE(copy == m);
    int at = 1;
    bool in_order = true;
    copy.Each([&](const std::string& k, const std::int32_t& v) {
      in_order = in_order && v == at && k == "k" + std::to_string(at);
      at += 2;
    });
    EXPECT_TRUE(in_order);
    for (int i = keys - 1; i >= 0; i -= 2) {
      ASSERT_NE(m.Find("k" + std::to_string(i)), nullptr) << i;
      ASSERT_EQ(m.Find("k" + std::to_string(i - 1)), nullptr) << i;
      ASSERT_TRUE(m.Erase("k" + std::to_string(i))) << i;
      if (i % 5000 == 1) {
        m.Set("again", i);  // set among holes, found, erased again
        ASSERT_EQ(*m.Find("again"), i);
        ASSERT_TRUE(m.Erase("again"));
      }
    }
    EXPECT_EQ(m.size(), 0u);
    EXPECT_FALSE(m.IsNil());
  };
  EXPECT_TRUE(::platform::testing::GrowsLinearly(kKeys / 10, fill, erase, /*slack=*/5));
  EXPECT_EQ(copy.size(), static_cast<std::size_t>(kKeys / 2));
}

// Random sets and erases over a few hundred keys, so that maps grow past the index and shrink
// below it again, agree with a plain list of entries in insertion order after every step.
TEST(ValueTest, MapsAgreeWithAnOrderedListUnderRandomSetsAndErases) {
  std::mt19937 rng(7);
  Map<std::int32_t, std::int32_t> m;
  std::vector<std::pair<std::int32_t, std::int32_t>> want;
  for (int step = 0; step < 20000; ++step) {
    const std::int32_t k = static_cast<std::int32_t>(rng() % (step % 4000 < 2000 ? 300 : 12));
    auto at = std::find_if(want.begin(), want.end(), [k](const auto& e) { return e.first == k; });
    if (rng() % 2) {
      m.Set(k, step);
      if (at != want.end())
        at->second = step;
      else
        want.emplace_back(k, step);
    } else {
      ASSERT_EQ(m.Erase(k), at != want.end()) << step;
      if (at != want.end()) want.erase(at);
    }
    ASSERT_EQ(m.size(), want.size()) << step;
    const std::int32_t* v = m.Find(k);
    ASSERT_EQ(v != nullptr, std::find_if(want.begin(), want.end(), [k](const auto& e) {
                              return e.first == k;
                            }) != want.end());
    if (step % 97 == 0) {
      std::vector<std::pair<std::int32_t, std::int32_t>> got;
      const Map<std::int32_t, std::int32_t> copy = m;
      copy.Each([&](const std::int32_t& key, const std::int32_t& value) {
        got.emplace_back(key, value);
      });
      ASSERT_EQ(got, want) << step;
      ASSERT_TRUE(copy == m && m == copy) << step;
      for (const auto& [key, value] : want) ASSERT_EQ(*m.Find(key), value) << step;
    }
  }
}

// Erasing and setting from inside Each, as a range loop over a map may: every entry that was
// there when Each began and is not erased before it is reached is visited exactly once, in
// order; an erased one is not visited, nor is one added meanwhile (so a walk that adds as it goes
// still ends). Random erase patterns over maps with and without an index, their holes closed up
// or not.
TEST(ValueTest, MapsVisitEveryEntryOnceWhileEachErasesAndSets) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    const int n = std::array{0, 1, 5, 8, 9, 16, 50, 300}[round % 8];
    Map<std::string, std::int32_t> m;
    std::vector<std::pair<std::string, std::int32_t>> want;  // insertion order
    for (int i = 0; i < n; ++i) {
      m.Set("k" + std::to_string(i), i);
      want.emplace_back("k" + std::to_string(i), i);
    }
    // Holes left by erases before Each starts.
    for (int i = 0; i < n / 3; ++i) {
      const std::string k = "k" + std::to_string(rng() % n);
      auto at = std::find_if(want.begin(), want.end(), [&](const auto& e) { return e.first == k; });
      ASSERT_EQ(m.Erase(k), at != want.end());
      if (at != want.end()) want.erase(at);
    }
    const unsigned erase_rate = 1 + round % 4;  // out of 4: a quarter to every visit erasing
    std::vector<std::string> visited;
    std::vector<std::string> erased_unreached;  // erased before Each got to them
    int added = 0;
    m.Each([&](const std::string& key, const std::int32_t&) {
      visited.push_back(key);
      const std::string k = key;
      if (rng() % 4 < erase_rate) {
        ASSERT_TRUE(m.Erase(k));
        std::erase_if(want, [&](const auto& e) { return e.first == k; });
      }
      for (unsigned extra = rng() % 3; extra > 0 && !want.empty(); --extra) {
        const std::string other = want[rng() % want.size()].first;
        ASSERT_TRUE(m.Erase(other));
        std::erase_if(want, [&](const auto& e) { return e.first == other; });
        if (std::find(visited.begin(), visited.end(), other) == visited.end())
          erased_unreached.push_back(other);
      }
      if (rng() % 8 == 0 && !want.empty()) {  // a new value for an entry
        auto& e = want[rng() % want.size()];
        e.second = -e.second - 1;
        m.Set(e.first, e.second);
      }
      if (rng() % 8 == 0) {  // a new entry
        want.emplace_back("new" + std::to_string(added++), 0);
        m.Set(want.back().first, 0);
      }
    });
    // The entries there at the start, unless erased unreached, each once and in order.
    std::vector<std::string> originals, seen;
    for (int i = 0; i < n; ++i) originals.push_back("k" + std::to_string(i));
    for (const auto& k : visited) {
      ASSERT_FALSE(k.starts_with("new")) << round;
      seen.push_back(k);
      ASSERT_EQ(std::count(visited.begin(), visited.end(), k), 1) << round << " " << k;
      ASSERT_EQ(std::find(erased_unreached.begin(), erased_unreached.end(), k),
                erased_unreached.end())
          << round << " " << k;
    }
    std::vector<std::string> expected;
    for (const auto& k : originals)
      if (std::find(erased_unreached.begin(), erased_unreached.end(), k) ==
              erased_unreached.end() &&
          (std::find(seen.begin(), seen.end(), k) != seen.end() ||
           std::find_if(want.begin(), want.end(), [&](const auto& e) { return e.first == k; }) !=
               want.end()))
        expected.push_back(k);
    ASSERT_EQ(seen, expected) << round;
    // The map afterwards: the reference's entries in order, each found.
    std::vector<std::pair<std::string, std::int32_t>> got;
    m.Each([&](const std::string& k, const std::int32_t& v) { got.emplace_back(k, v); });
    ASSERT_EQ(got, want) << round;
    ASSERT_EQ(m.size(), want.size()) << round;
    for (const auto& [k, v] : want) ASSERT_TRUE(m.Find(k) && *m.Find(k) == v) << round << " " << k;
    ASSERT_EQ(m.Find("k" + std::to_string(n)), nullptr);
  }
}

// The map replaced or dropped from inside its own Each: the walk goes on over the entries it
// began with (as a range loop over the map it was given), and the old entries go once it ends.
// A small map used as scratch space inside its own Each (entries set and erased over and over,
// few of them there at a time): the erased entries' places stay while the walk goes on, and
// finding a key among them must not cost a scan of them all.
TEST(ValueTest, ChurnInsideEachOfASmallMapStaysFast) {
  Map<std::int32_t, std::int32_t> m;
  std::int32_t churn = 0;
  const auto start_over = [&](int n) {
    m = Map<std::int32_t, std::int32_t>();
    m.Set(-1, 0);
    churn = n;
  };
  const auto walk = [&] {
    m.Each([&](const std::int32_t&, const std::int32_t&) {
      for (std::int32_t i = 0; i < churn; ++i) {
        m.Set(i, i);
        ASSERT_EQ(m.size(), 2u);
        ASSERT_TRUE(m.Erase(i));
      }
    });
  };
  EXPECT_TRUE(::platform::testing::GrowsLinearly(20000, start_over, walk));
  EXPECT_EQ(m.size(), 1u);
  ASSERT_NE(m.Find(-1), nullptr);
}

TEST(ValueTest, AMapReplacedInsideItsOwnEachIsWalkedToTheEnd) {
  for (int n : {3, 20}) {
    Map<std::string, std::int32_t> m;
    for (int i = 0; i < n; ++i) m.Set("k" + std::to_string(i), i);
    Map<std::string, std::int32_t> other;
    other.Set("other", 1);
    std::vector<std::int32_t> seen;
    m.Each([&](const std::string& k, const std::int32_t& v) {
      seen.push_back(v);
      EXPECT_EQ(k, "k" + std::to_string(v));
      if (v == 1) m = other;
      if (v == 2)
        m.Each(
            [&](const std::string&, const std::int32_t&) { m = Map<std::string, std::int32_t>(); });
    });
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(n)) << n;
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], i) << n;
    EXPECT_TRUE(m.IsNil()) << n;
    EXPECT_EQ(other.size(), 1u);
  }
}

// Walks of one map from many threads at once only read it: each sees every entry, and the map
// can be erased from and dropped afterwards (under the address sanitizer: nothing leaks).
TEST(ValueTest, ConcurrentWalksOfOneMapOnlyRead) {
  Map<std::string, std::int32_t> m;
  std::vector<std::int32_t> want;
  for (int i = 0; i < 60; ++i) m.Set("k" + std::to_string(i), i);
  for (int i = 0; i < 60; ++i) {
    if (i % 3 == 0)
      m.Erase("k" + std::to_string(i));
    else
      want.push_back(i);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        std::vector<std::int32_t> seen;
        m.Each([&](const std::string&, const std::int32_t& v) { seen.push_back(v); });
        if (seen != want) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 1; i < 60; i += 3) ASSERT_TRUE(m.Erase("k" + std::to_string(i)));
  EXPECT_EQ(m.size(), 20u);
  m = Map<std::string, std::int32_t>();
  EXPECT_TRUE(m.IsNil());
}

TEST(ValueTest, MapsFindEveryKeySmallOrLarge) {
  for (int n : {1, 7, 8, 9, 17, 1000}) {
    CheckMapOf<std::int32_t>([](int i) { return i; }, n);
    // Hashes of multiples of a large power of two differ only in their high bits.
    CheckMapOf<std::int64_t>([](int i) { return std::int64_t{i} << 40; }, n);
    CheckMapOf<std::string>([](int i) { return "key " + std::to_string(i); }, n);
    CheckMapOf<Any>(
        [](int i) { return i % 2 ? Any::Of(std::to_string(i)) : Any::Of(std::int64_t{i}); }, n);
  }
  // +0 and -0 are one key; every NaN is a key of its own that is never found.
  Map<double, std::int32_t> floats;
  for (int i = 0; i < 20; ++i) floats.Set(i, i);
  floats.Set(-0.0, 100);
  EXPECT_EQ(*floats.Find(0.0), 100);
  floats.Set(std::nan(""), 1);
  floats.Set(std::nan(""), 2);
  EXPECT_EQ(floats.size(), 22u);
  EXPECT_EQ(floats.Find(std::nan("")), nullptr);
}

// Keys a peer can choose so that their hashes, or the slots the hashes lead to, are all alike:
// a map of many of them is still filled in time that grows with their number, not its square.
TEST(ValueTest, MapsOfCollidingKeysFillInLinearTime) {
  constexpr int kKeys = 100000;
  const auto grows = [&](auto make) {
    using K = decltype(make(0));
    int keys = 0;
    return ::platform::testing::GrowsLinearly(
        kKeys / 10, [&](int n) { keys = n; },
        [&] {
          Map<K, std::int32_t> m;
          for (int i = 0; i < keys; ++i) m.Set(make(i), i);
          EXPECT_EQ(m.size(), static_cast<std::size_t>(keys));
        });
  };
  // Numbers whose products with the golden-ratio constant are all below 2^32, and NaNs.
  EXPECT_TRUE(grows([](int i) {
    return static_cast<std::int64_t>(0xf1de83e19937733dull * static_cast<std::uint64_t>(i));
  })) << "crafted numbers";
  EXPECT_TRUE(grows([](int) { return std::nan(""); })) << "NaNs";
  EXPECT_TRUE(grows([](int i) { return "k" + std::to_string(i); })) << "texts";
}

// The published vectors of SipHash-2-4: key 00 01 .. 0f, message 00 01 .. (n-1).
TEST(TextHashTest, SipHashMatchesThePublishedVectors) {
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  std::string msg;
  for (int i = 0; i < 16; ++i) msg.push_back(static_cast<char>(i));
  const struct {
    std::size_t len;
    std::uint64_t want;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ull},
      {1, 0x74f839c593dc67fdull},
      {15, 0xa129ca6149be45e5ull},  // the worked example of the algorithm's paper
  };
  for (const auto& c : cases)
    EXPECT_EQ(SipHash24(k0, k1, std::string_view(msg).substr(0, c.len)), c.want) << c.len;
}

// The hash of a text depends on a key a peer cannot know: another key scatters the same texts
// differently, and the process's hash is the keyed one.
TEST(TextHashTest, TextsHashUnderTheProcessKey) {
  const HashKey& k = ProcessHashKey();
  int same = 0;
  for (int i = 0; i < 64; ++i) {
    const std::string s = "key " + std::to_string(i);
    EXPECT_EQ(TextHash{}(s), static_cast<std::size_t>(SipHash24(k.k0, k.k1, s))) << s;
    EXPECT_EQ(TextHash{}(s), TextHash{}(std::string_view(s)));
    if (SipHash24(k.k0, k.k1, s) % 1024 == SipHash24(k.k0 + 1, k.k1, s) % 1024) ++same;
  }
  EXPECT_LT(same, 8);
}

TEST(TagTest, LookupFollowsGoRules) {
  Field f{};
  f.tag = R"(xml:"fault,typeattr" json:"fault" oxla:"8.0.0.0")";
  bool found = false;
  EXPECT_EQ(f.Tag("xml", &found), "fault,typeattr");
  EXPECT_TRUE(found);
  EXPECT_EQ(f.Tag("oxla"), "8.0.0.0");
  EXPECT_EQ(f.Tag("yaml", &found), "");
  EXPECT_FALSE(found);
  f.tag = R"(json:"" xml:"a")";
  EXPECT_EQ(f.Tag("json", &found), "");
  EXPECT_TRUE(found);
  f.tag = R"(xml:"unterminated)";
  EXPECT_EQ(f.Tag("xml", &found), "");
  EXPECT_FALSE(found);
}

// A key without a hash is refused by the first operation that meets it, whatever the map holds,
// as it is once the map has an index.
TEST(RaiseDeathTest, UnhashableKeysAreRefusedByMapsOfEverySize) {
  const Any list = Any::Of(List<std::string>{"a"});
  const Any map = Any::Of(Map<std::string, std::int32_t>{});
  const auto filled = [](int n) {
    Map<Any, std::int32_t> m;
    for (int i = 0; i < n; ++i) m.Set(Any::Of(std::int64_t{i}), i);
    return m;
  };
  for (int n : {0, 1, 7, 8, 20}) {
    SCOPED_TRACE(n);
    const char* want = "panic: runtime error: hash of unhashable type \\[\\]string";
    EXPECT_DEATH(filled(n).Set(list, 1), want);
    EXPECT_DEATH(static_cast<void>(filled(n).Find(list)), want);
    EXPECT_DEATH(filled(n).Erase(list), want);
    EXPECT_DEATH(filled(n).Set(map, 1),
                 "panic: runtime error: hash of unhashable type map\\[string\\]int32");
  }
  // A pointer hashes what it points to: a list behind it is refused too, a null one is not.
  using ByList = Map<Opt<List<std::string>>, std::int32_t>;
  EXPECT_DEATH(ByList().Set(Opt<List<std::string>>(List<std::string>{}), 1),
               "hash of unhashable type \\[\\]string");
  ByList by_null;
  by_null.Set(Opt<List<std::string>>(), 1);
  EXPECT_EQ(by_null.size(), 1u);
  // Inside a comparable key: an array of interfaces.
  const Type key = ArrayOf(2, EmptyInterface());
  static_assert(sizeof(Any) == sizeof(AnyData));
  Any pair[2] = {Any::Of(std::int64_t{1}), list};
  EXPECT_DEATH(
      {
        MapData m;
        std::int32_t v = 1;
        MapSet(key, Int32(), m, pair, &v);
      },
      "hash of unhashable type \\[\\]string");
  // Hashable values held in an interface stay usable as keys at every size.
  Map<Any, std::int32_t> m;
  m.Set(Any::Of(std::string("k")), 1);
  pair[1] = Any::Of(std::string("k"));
  MapData arrays;
  std::int32_t v = 2;
  MapSet(key, Int32(), arrays, pair, &v);
  EXPECT_EQ(*static_cast<std::int32_t*>(MapFind(key, Int32(), arrays, pair)), 2);
  EXPECT_EQ(*m.Find(Any::Of(std::string("k"))), 1);
  EXPECT_TRUE(MapErase(key, Int32(), arrays, pair));
  Destroy(MapOf(key, Int32()), &arrays);
}

// == on interface values is Go's: values of one type that cannot be compared (lists, maps, and
// so records holding them) end the program; different types are unequal without looking inside;
// arrays compare element by element and stop at the first difference. DeepEqual, and lists of
// interface values, compare contents.
TEST(RaiseDeathTest, ComparingInterfacesHoldingUncomparableValues) {
  const Any list = Any::Of(List<std::string>{"a"});
  const Any map = Any::Of(Map<std::string, std::int32_t>{});
  EXPECT_DEATH(static_cast<void>(list == list),
               "panic: runtime error: comparing uncomparable type \\[\\]string");
  EXPECT_DEATH(static_cast<void>(map == Any::Of(Map<std::string, std::int32_t>{})),
               "panic: runtime error: comparing uncomparable type map\\[string\\]int32");
  // Nil lists are not comparable either.
  EXPECT_DEATH(static_cast<void>(Any::Of(List<std::int32_t>()) == Any::Of(List<std::int32_t>())),
               "comparing uncomparable type \\[\\]int32");
  EXPECT_FALSE(list == Any());
  EXPECT_FALSE(Any() == list);
  EXPECT_FALSE(list == Any::Of(std::int32_t{1}));
  EXPECT_FALSE(list == Any::Of(List<std::int32_t>{}));

  // An array of interface values is comparable; what its elements hold decides.
  const Type pair = ArrayOf(2, EmptyInterface());
  const auto of = [&](Any first, Any second) {
    Any held[2] = {std::move(first), std::move(second)};
    Any a;
    a.Set(pair, held);
    return a;
  };
  const Any one = Any::Of(std::int64_t{1}), two = Any::Of(std::int64_t{2});
  EXPECT_TRUE(of(one, two) == of(one, two));
  EXPECT_FALSE(of(one, list) == of(two, list));  // stops at the first element
  EXPECT_FALSE(of(one, list) == of(one, one));   // types differ
  EXPECT_DEATH(static_cast<void>(of(one, list) == of(one, list)),
               "comparing uncomparable type \\[\\]string");
  EXPECT_DEATH(static_cast<void>(of(list, one) == of(list, two)),
               "comparing uncomparable type \\[\\]string");
  // An interface value holding another.
  EXPECT_DEATH(static_cast<void>(Any::Of(list) == Any::Of(list)),
               "comparing uncomparable type \\[\\]string");
  EXPECT_TRUE(Any::Of(one) == Any::Of(one));

  EXPECT_TRUE(DeepEqual(list, Any::Of(List<std::string>{"a"})));
  EXPECT_FALSE(DeepEqual(list, Any::Of(List<std::string>{"b"})));
  EXPECT_TRUE(DeepEqual(of(one, list), of(one, list)));
  EXPECT_TRUE((List<Any>{list, map} == List<Any>{list, map}));
  EXPECT_FALSE(List<Any>{list} == List<Any>{map});
  EXPECT_TRUE(Opt<Any>(list) == Opt<Any>(list));

  // 200,000 levels of an interface value holding a one-element array of the next level: == does
  // not recurse per level, and reaches what the bottom holds.
  const Type one_of = ArrayOf(1, EmptyInterface());
  const auto chain = [&](const Any& leaf) {
    Any a = leaf;
    for (int i = 0; i < 200000; ++i) {
      void* level = New(one_of);
      std::swap(*static_cast<AnyData*>(level), a.data());
      a.data() = AnyData{one_of, level};
    }
    return a;
  };
  const Any deep_one = chain(one), deep_list = chain(list);
  EXPECT_TRUE(deep_one == chain(one));
  EXPECT_FALSE(deep_one == chain(two));
  EXPECT_FALSE(deep_one == deep_list);
  EXPECT_DEATH(static_cast<void>(deep_list == chain(list)),
               "comparing uncomparable type \\[\\]string");
}

TEST(RaiseDeathTest, ProgrammingErrorsAbortWithAMessage) {
  EXPECT_DEATH(
      {
        Any a = Any::Of(List<std::string>{});
        Hash(EmptyInterface(), &a.data());
      },
      "panic: runtime error: hash of unhashable type \\[\\]string");
  EXPECT_DEATH(MapOf(SliceOf(String()), String()),
               "panic: reflect.MapOf: invalid key type \\[\\]string");
  // Sizes that would overflow the allocation are refused, never allocated short.
  EXPECT_DEATH(
      {
        SliceData s;
        SliceResize(String(), s, SIZE_MAX / 8);
      },
      "panic: runtime error: makeslice: len out of range");
  EXPECT_DEATH(List<std::string>().Reserve(SIZE_MAX / 4),
               "panic: runtime error: makeslice: cap out of range");
  EXPECT_DEATH(ArrayOf(1u << 31, Int64()), "panic: reflect: array type too large");
  EXPECT_DEATH(PointerTo(Type()), "panic: reflect: composite of an invalid type");
}

}  // namespace
}  // namespace platform::rtype
