/*
 * Holds the table of variants and builds specifications from it. Each entry carries a factory that
 * creates a new object and fills it through FillCommon, so callers do not share defaults. NewSpecs
 * finds the entry, runs its factory and then applies the caller's options to the result. The table
 * is built once on first use, and access from outside the class goes through the const methods
 * Find and List, which return copies.
 */
#include "pkg/types/variants.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/gocompat/strconv.h"

namespace pkg::types {

namespace errors = platform::errors;

namespace {

// Base images of the variants.
constexpr char kKubernetesImage[] =
    "registry-dev.corvan.com/qks-build-20260512/kubernetes_distribution/"
    "kubernetes-distribution-image:v1.36.0_corvan.1-dev.1";
constexpr char kLumoraImage[] =
    "mirror.registry.corvan.com/library/lumora"
    "@sha256:3f1c9a7e5b2d48c6a0e9f7d3b5c1a8e6f4d2b0c9e7a5f3d1b8c6e4a2f0d9b7c5";
constexpr char kUbuntuMirror[] = "ubuntu-mirror.registry.corvan.com/";
constexpr char kRHELImage[] =
    "mirror.registry.corvan.com/rhel"
    "@sha256:9e2d4b6f8a0c1e3d5f7b9a2c4e6d8f0b1a3c5e7d9f2b4a6c8e0d1f3b5a7c9e2d";

// Carries the same version as the tag of kKubernetesImage, with --- in place of the underscore, so
// the two change together. "ubuntu-2204" becomes "ubuntu-2204-amd64-v1.36.0---corvan.1-dev.1".
constexpr char kImageNameSuffix[] = "-amd64-v1.36.0---corvan.1-dev.1";

// Sets the fields that every variant defines; the rest keep the initial values of the type. Specs
// is the concrete type, because the fields are written directly and not through AnyBakeSpecs.
template <typename Specs>
void FillCommon(Specs& s, const char* id, const char* os, const char* version, std::string image, int64_t size_mb,
                const std::string& name_prefix) {
  s.VariantID = id;
  s.OSSpecs = OSSpecs{os, version, std::move(image)};
  s.KubernetesSpec.Image = kKubernetesImage;
  s.DiskSpec.SizeMB = size_mb;
  s.MetadataSpec.Name = name_prefix + kImageNameSuffix;
}

// The lambda keeps the id pointer, not a copy of the text, so id must outlive the registry; the
// Variant constants do.
std::function<std::unique_ptr<AnyBakeSpecs>()> LumoraDefaults(const char* id, bool immutable) {
  return [id, immutable]() -> std::unique_ptr<AnyBakeSpecs> {
    auto s = std::make_unique<LumoraBakeSpecs>();
    FillCommon(*s, id, "lumora", "5", kLumoraImage, 20480, "lumora-5");
    if (immutable) {
      // Allocated inside the lambda so that each specification owns its layout. One made outside
      // would be shared, and a change through one specification would show in the others.
      s->DiskSpec.Layout = std::make_shared<DiskLayout>();
      s->DiskSpec.Layout->Usr = std::make_shared<PartitionSpecs>(PartitionSpecs{PartitionModeReadOnly, ""});
    }
    return s;
  };
}

std::function<std::unique_ptr<AnyBakeSpecs>()> UbuntuDefaults(const char* id, const char* version, const char* tag,
                                                              const char* name_prefix) {
  // Captures the pointers by value, so these arguments too must have static lifetime, as string
  // literals do.
  return [=]() -> std::unique_ptr<AnyBakeSpecs> {
    auto s = std::make_unique<UbuntuBakeSpecs>();
    FillCommon(*s, id, "ubuntu", version, std::string(kUbuntuMirror) + "canonical/corvan-qks-images/ubuntu:" + tag,
               20480, name_prefix);
    return s;
  };
}

std::unique_ptr<AnyBakeSpecs> RHELDefaults() {
  auto s = std::make_unique<RhelBakeSpecs>();
  FillCommon(*s, VariantRHEL9, "rhel", "9", kRHELImage, 20480, "rhel-9");
  return s;
}

// Unlike the other variants, the image is a local path to an ISO file, and the disk is 61440 MB
// (60 * 1024) instead of 20480 MB (20 * 1024).
std::unique_ptr<AnyBakeSpecs> WindowsDefaults() {
  auto s = std::make_unique<WindowsBakeSpecs>();
  FillCommon(*s, VariantWindows2022, "windows", "2022", "C:\\Users\\Administrator\\isos\\windows-2022.iso", 61440,
             "windows-2022");
  return s;
}

class Registry {
 public:
  // The braces fill NewVariantEntry by position, so a field added in the middle of that struct
  // shifts the values here. The order of the calls does not matter, since the map sorts by ID.
  Registry() {
    Register({VariantLumora5, "Lumora OS 5.0 - Standard variant", "v3.5.0", false, "",
              LumoraDefaults(VariantLumora5, false)});
    Register({VariantLumora5Snapshot, "Lumora OS 5.0 - Snapshot pinned for reproducible builds", "v3.6.0", false, "",
              LumoraDefaults(VariantLumora5Snapshot, false)});
    Register({VariantLumora5Immutable, "Lumora OS 5.0 - Immutable /usr partition", "v3.7.0", false, "",
              LumoraDefaults(VariantLumora5Immutable, true)});
    Register({VariantUbuntu2204, "Ubuntu 22.04 LTS", "v3.5.0", false, "",
              UbuntuDefaults(VariantUbuntu2204, "22.04", "22.04.20260515", "ubuntu-2204")});
    Register({VariantUbuntu2404, "Ubuntu 24.04 LTS", "v3.8.0", false, "",
              UbuntuDefaults(VariantUbuntu2404, "24.04", "24.04.20260421", "ubuntu-2404")});
    Register({VariantRHEL9, "Red Hat Enterprise Linux 9", "v3.6.0", false, "", RHELDefaults});
    Register({VariantWindows2022, "Windows Server 2022", "v3.5.0", false, "", WindowsDefaults});
  }

  std::optional<NewVariantEntry> Find(const VariantID& id) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    // Returns a copy, so the caller can use the entry after the lock is released.
    return it->second;
  }

  std::vector<NewVariantEntry> List() const {
    std::shared_lock lock(mu_);
    std::vector<NewVariantEntry> out;
    for (const auto& [id, entry] : entries_) out.push_back(entry);  // ascending byte order of ID
    return out;
  }

 private:
  // A duplicate ID ends the process instead of replacing the earlier entry. The lock is not
  // recursive, so this must not be called with mu_ held.
  void Register(NewVariantEntry entry) {
    std::unique_lock lock(mu_);
    if (entries_.contains(entry.ID)) {
      std::fprintf(stderr, "variant %s already registered\n", entry.ID.String().c_str());
      std::abort();
    }
    // std::move is only a cast here: the key is copied from entry.ID before the entry itself is
    // moved into the pair's second member.
    entries_.emplace(entry.ID, std::move(entry));
  }

  // Mutable so that the const readers can lock it.
  mutable std::shared_mutex mu_;
  std::map<VariantID, NewVariantEntry> entries_;
};

// The static is initialised on the first call, and only once even if several threads arrive
// together.
const Registry& Variants() {
  static const Registry registry;
  return registry;
}

}  // namespace

errors::Result<std::unique_ptr<AnyBakeSpecs>> NewSpecs(const VariantID& id, const std::vector<SpecOption>& options) {
  // No lock is held from here on, so an option may call NewSpecs or ListVariants itself.
  auto entry = Variants().Find(id);
  if (!entry) return errors::Fail(errors::Errorf("unknown variant: {}", platform::gocompat::QuoteIfUnprintable(id.String())));
  auto specs = entry->Defaults();
  std::vector<errors::Error> failures;
  for (const auto& option : options) {
    // A failure is stored and the loop goes on, so later options still run on the specification as
    // the earlier ones left it.
    if (auto st = option(*specs); !st) failures.push_back(st.error());
  }
  // With no failures there is nothing to join and the specification is returned. Otherwise the
  // partly changed one is destroyed on return.
  if (auto joined = errors::Join(failures))
    return errors::Fail(errors::Errorf("failed to apply spec options for variant {}: {}", id.String(), *joined));
  return specs;
}

std::vector<NewVariantEntry> ListVariants() { return Variants().List(); }

}  // namespace pkg::types
