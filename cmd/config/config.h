#pragma once
// The baker's "config" command group: generate, list, show, compare and validate bake
// configuration files without baking. The group is a child of the baker's root command, whose
// pre-run sets up logging and the cache folder and whose framework prints returned errors.

#include <ostream>
#include <vector>

#include "pkg/types/variants.h"
#include "platform/cli/command.h"

namespace cmd::config {

/// The group with its children generate, list-variants, show-defaults, diff and validate.
/// Each call makes a new tree with its own option values.
platform::cli::CommandPtr New();

/// The variant table of list-variants: tab-separated columns, each as wide as its widest cell
/// plus two blanks, the last column unpadded; descriptions longer than 50 bytes are cut to 47
/// and "...". No entries print "No variants registered.".
void WriteVariantTable(std::ostream& out, const std::vector<pkg::types::NewVariantEntry>& variants);

}  // namespace cmd::config
