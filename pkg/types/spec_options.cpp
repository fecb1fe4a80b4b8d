/*
 * Builds the overrides that NewSpecs applies to a variant's defaults. Each constructor stores its
 * value in a closure; when the option runs, it first checks the specification's dynamic type, then
 * either writes the value or returns an error and leaves the record unchanged. Acceptance depends
 * on the option: the four known records, Lumora alone, or whatever implements Setter.
 */
#include "pkg/types/spec_options.h"

#include "pkg/types/type_name.h"

namespace pkg::types {

namespace errors = platform::errors;

namespace {

// The common fields of the specification when it is one of the four known records; those
// records are the only implementations of BaseBakeSpecs.
BaseBakeSpecs* KnownSpecs(AnyBakeSpecs& specs) {
  // The concrete types are tested one by one because a cast to BaseBakeSpecs alone would also
  // accept other classes derived from it.
  if (dynamic_cast<LumoraBakeSpecs*>(&specs) || dynamic_cast<UbuntuBakeSpecs*>(&specs) ||
      dynamic_cast<RhelBakeSpecs*>(&specs) || dynamic_cast<WindowsBakeSpecs*>(&specs))
    return dynamic_cast<BaseBakeSpecs*>(&specs);
  return nullptr;
}

template <typename Write>
SpecOption OnKnownSpecs(const char* option, Write write) {
  // option is captured as a bare pointer, so it must outlive the returned closure; the callers
  // here pass string literals.
  return [option, write = std::move(write)](AnyBakeSpecs& specs) -> errors::Status {
    BaseBakeSpecs* base = KnownSpecs(specs);
    if (!base) return errors::Fail(errors::Errorf("{}: unsupported specs type {}", option, GoRefTypeName(&specs)));
    write(*base);
    return {};
  };
}

template <typename Write>
SpecOption OnLumora(const char* option, const char* what, Write write) {
  return [option, what, write = std::move(write)](AnyBakeSpecs& specs) -> errors::Status {
    auto* lumora = dynamic_cast<LumoraBakeSpecs*>(&specs);
    if (!lumora)
      return errors::Fail(errors::Errorf("{}: {} is only supported for Lumora variants, got {}", option, what,
                                         GoRefTypeName(&specs)));
    write(*lumora);
    return {};
  };
}

}  // namespace

SpecOption WithKubernetesImage(std::string image) {
  // The value is copied into the record, not moved out of the closure, so the same option can run
  // on several specifications.
  return OnKnownSpecs("WithKubernetesImage", [image = std::move(image)](BaseBakeSpecs& s) { s.KubernetesSpec.Image = image; });
}

SpecOption WithOSImage(std::string image) {
  return OnKnownSpecs("WithOSImage", [image = std::move(image)](BaseBakeSpecs& s) { s.OSSpecs.Image = image; });
}

SpecOption WithDiskSizeMB(int64_t size_mb) {
  return OnKnownSpecs("WithDiskSizeMB", [size_mb](BaseBakeSpecs& s) { s.DiskSpec.SizeMB = size_mb; });
}

SpecOption WithSnapshotURL(std::string url) {
  return OnLumora("WithSnapshotURL", "snapshot URL",
                  [url = std::move(url)](LumoraBakeSpecs& s) { s.SnapshotRepoURL = url; });
}

SpecOption WithSnapshotUpdateNumber(std::string number) {
  return OnLumora("WithSnapshotUpdateNumber", "snapshot update number",
                  [number = std::move(number)](LumoraBakeSpecs& s) { s.SnapshotUpdateNumber = number; });
}

SpecOption WithMetadataName(std::string name) {
  return OnKnownSpecs("WithMetadataName", [name = std::move(name)](BaseBakeSpecs& s) { s.MetadataSpec.Name = name; });
}

SpecOption WithOVFProperties(OVFSpecs ovf) {
  return [ovf = std::move(ovf)](AnyBakeSpecs& specs) -> errors::Status {
    // Asks for the interface instead of a known record, so a type that KnownSpecs refuses can
    // still take the OVF settings.
    auto* setter = dynamic_cast<Setter*>(&specs);
    if (!setter)
      return errors::Fail(
          errors::Errorf("WithOVFProperties: specs type {} does not implement SetOVF", GoRefTypeName(&specs)));
    setter->SetOVF(ovf);
    return {};
  };
}

}  // namespace pkg::types
