#pragma once
// Typed wrappers of the platform API's managed objects.

#include "stratolink/oxla25/types/forward.h"

namespace stratolink::object {

/// Any managed-object wrapper.
class Reference {
 public:
  virtual ~Reference() = default;
  /// The managed object the wrapper stands for.
  virtual ::stratolink::oxla25::types::ManagedObjectReference GetReference() const = 0;
};

/// A cluster managed object.
class ClusterComputeResource;
/// A datacenter managed object.
class Datacenter;
/// A virtual-machine managed object.
class VirtualMachine;

}  // namespace stratolink::object
