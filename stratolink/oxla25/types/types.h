#pragma once
// Data types of the platform API.

namespace stratolink::oxla25::types {

/// A reference to a managed object on the server.
struct ManagedObjectReference;

/// The extended configuration of a cluster.
struct ClusterConfigInfoEx;

}  // namespace stratolink::oxla25::types
