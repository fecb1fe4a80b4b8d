#pragma once
// Small helpers over the package's values: optional truth values, enumeration texts, the parts
// of a record's family, localized faults, a performance counter's name and the placement action
// that is handed out as a copy. Declares the records it names without defining them.

#include <concepts>
#include <string>

#include "platform/rtype/value.h"

namespace stratolink::oxla25::types {

struct LocalizedMethodFault;
struct PerfCounterInfo;
struct ClusterClusterInitialPlacementAction;

/// A new present optional truth value.
::platform::rtype::Opt<bool> NewBool(bool value);

/// The values of an enumeration as plain texts, in order (an empty list for an empty list).
template <class E>
::platform::rtype::List<std::string> EnumValuesAsStrings(const ::platform::rtype::List<E>& values) {
  return ::platform::rtype::EnumStrings(values);
}

/// The X part of a record of X's family (`Get<MethodFault>(fault)`), as the Get<X> operations.
using ::platform::rtype::Get;

/// A localized method fault gives itself; other holders of one (a task's error) add their own.
LocalizedMethodFault* GetLocalizedMethodFault(LocalizedMethodFault& fault);
template <class T>
concept HasLocalizedMethodFault = requires(T& t) {
  { GetLocalizedMethodFault(t) } -> std::same_as<LocalizedMethodFault*>;
};

/// The counter's name: the key of its group's description, ".", the key of its own
/// description, ".", the rollup type ("cpu.usage.average"). A description that the counter
/// lacks gives an empty key in its place (".usage.average").
std::string Name(const PerfCounterInfo& counter);

/// A new copy of the action, unlike the Get<X> operations, which give the record's own part:
/// changes made through it do not reach action.
::platform::rtype::Opt<ClusterClusterInitialPlacementAction> GetClusterClusterInitialPlacementAction(
    const ClusterClusterInitialPlacementAction& action);

}  // namespace stratolink::oxla25::types
