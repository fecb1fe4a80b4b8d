/*
 * Builds fresh defaults for the variant that a specification names and compares the two field by
 * field in a fixed order. Each mismatch adds one line to a list, and whether that list is empty
 * decides which of the two report forms is returned.
 */
#include "pkg/types/variant_diff.h"

#include <fmt/format.h>

#include <vector>

#include "pkg/types/variants.h"
#include "platform/gocompat/strconv.h"

namespace pkg::types {

namespace errors = platform::errors;

errors::Result<std::string> DiffFromVariant(const AnyBakeSpecs& specs) {
  auto defaults = NewSpecs(specs.Variant());
  if (!defaults)
    return errors::Fail(
        errors::Errorf("failed to get default specs for variant {}: {}", specs.Variant().String(), defaults.error()));
  // The first * opens the result, the second the unique_ptr inside it. def refers to an object
  // owned by defaults, which must stay alive until the report is built.
  const AnyBakeSpecs& def = **defaults;

  std::vector<std::string> lines;
  // A file's control characters and stray bytes never reach the terminal raw.
  const auto text = [&lines](const char* label, const std::string& got, const std::string& want) {
    using platform::gocompat::QuoteIfUnprintable;
    // The raw values are compared; quoting affects only what is shown.
    if (got != want)
      lines.push_back(fmt::format("{}: {} (variant: {})", label, QuoteIfUnprintable(got), QuoteIfUnprintable(want)));
  };
  text("OS Image", specs.OS().Image, def.OS().Image);
  text("Kubernetes Image", specs.Kubernetes().Image, def.Kubernetes().Image);
  if (specs.Disk().SizeMB != def.Disk().SizeMB)
    lines.push_back(fmt::format("Disk Size: {} MB (variant: {} MB)", specs.Disk().SizeMB, def.Disk().SizeMB));
  if (specs.OVF().DravoVersion != def.OVF().DravoVersion)
    lines.push_back(fmt::format("Dravo Version: {} (variant: {})", specs.OVF().DravoVersion, def.OVF().DravoVersion));
  text("Metadata Name", specs.Metadata().Name, def.Metadata().Name);
  const auto* lumora = dynamic_cast<const LumoraBakeSpecs*>(&specs);
  const auto* lumora_def = dynamic_cast<const LumoraBakeSpecs*>(&def);
  // Both casts must succeed, so for another family the snapshot settings are skipped.
  if (lumora && lumora_def) {
    text("Snapshot URL", lumora->SnapshotRepoURL, lumora_def->SnapshotRepoURL);
    text("Snapshot Update Number", lumora->SnapshotUpdateNumber, lumora_def->SnapshotUpdateNumber);
  }

  if (lines.empty()) return std::string("No differences from variant configuration");
  std::string report = "Differences from variant:";
  // The line break goes before each entry, so the report has no trailing newline.
  for (const auto& line : lines) report += "\n  " + line;
  return report;
}

}  // namespace pkg::types
