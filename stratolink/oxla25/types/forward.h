#pragma once
// Declarations of the platform API records that other packages' headers name without using them.
// The definitions (types.h) are large: a header that only declares functions taking or giving
// these records includes this one, and the sources that use them include types.h.

namespace stratolink::oxla25::types {

struct ManagedObjectReference;
struct ClusterConfigInfoEx;

}  // namespace stratolink::oxla25::types
