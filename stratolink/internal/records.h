#pragma once
// The records of the servers' internal methods (records.gen.h, from records.yaml) and the one
// internal method the library calls. A program that links this package finds the records'
// registered names through the types package's TypeFunc.

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/internal/records.gen.h"
#include "stratolink/oxla25/soap/client.h"

namespace stratolink::internal {

/// Asks the server to start the query of a virtual disk's information (the disk chain, with
/// includeParents) as a task; the task's result is an ArrayOfVirtualDiskInfo. The round
/// tripper's error comes back unchanged; a reply's response element counts in either name space,
/// the published one's first; none when the reply held neither response nor fault.
::platform::errors::Result<::platform::rtype::Opt<QueryVirtualDiskInfo_TaskResponse>> QueryVirtualDiskInfoTask(
    const ::platform::context::Context& ctx, oxla25::soap::RoundTripper& r, const QueryVirtualDiskInfoTaskRequest& req);

}  // namespace stratolink::internal
