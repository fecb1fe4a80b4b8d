#pragma once
// Documents and the records read from them nest deeper than some threads' stacks hold. Records
// that hold records of their own type (a schema inside a schema) nest as deep as the documents
// they are read from, and their copies and destructors recurse once per level. The
// generator gives such a record a copy constructor and a destructor that go on on a fresh stack
// when the thread's stack runs short (platform/stack), so that a value read from a hostile
// document is copied and dropped on any thread, whatever the build's frames.

#include <string_view>
#include <utility>

#include "platform/stack/stack.h"

namespace pkg::api::runtime {

/// What a decoding error adds when the document nests deeper than the thread's stack holds and
/// no fresh stack can be had to go on on.
inline constexpr std::string_view kNoFreshStack = ": nested too deep: no memory for a fresh stack";

/// Selects the member-by-member copy constructor of such a record.
struct MemberwiseCopy {};

/// A copy of v made member by member, on a fresh stack when this thread's stack runs short.
template <typename T>
T CopiedOnStack(const T& v) {
  return platform::stack::OnStack([&] { return T(MemberwiseCopy{}, v); }, [&] { return T(MemberwiseCopy{}, v); });
}

/// Called by v's destructor: when this thread's stack runs short, what v holds is moved to a
/// fresh stack and destroyed there, and v is left with members that hold nothing.
template <typename T>
void DropOnStack(T& v) noexcept {
  if (platform::stack::Short()) [[unlikely]]
    platform::stack::OnFreshStack([&] { T dropped(std::move(v)); }, [] {});
}

}  // namespace pkg::api::runtime
