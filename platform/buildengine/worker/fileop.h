#pragma once
// File steps (make directory, make file, remove, copy) applied to a mounted tree.

#include <string>
#include <vector>

#include "platform/buildengine/definition/op.h"
#include "platform/errors/errors.h"

namespace platform::buildengine::worker {

/// Applies the actions of op in order to the tree at root. inputs holds the host directory of
/// each operation input ("" for an empty tree), from which copies read.
errors::Status ApplyFileOp(const std::string& root, const definition::FileOp& op, const std::vector<std::string>& inputs);

}  // namespace platform::buildengine::worker
