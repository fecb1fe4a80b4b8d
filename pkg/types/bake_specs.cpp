/*
 * Renders bake specs as indented text, as structured log attributes and as JSON with a fixed key
 * order. The base class supplies the shared parts, and the Linux and Windows classes build on
 * them. For JSON, a concrete ToJSON starts an empty object, passes it to AppendLinuxJSON or
 * AppendCommonJSON, then adds its own keys if it has any. Log values grow in the same way from
 * CommonLogAttrs. Apart from SetOVF, which copies settings in, the methods only read the spec.
 */
#include "pkg/types/bake_specs.h"

#include <fmt/format.h>

#include "platform/gourl/url.h"

namespace pkg::types {

namespace slog = platform::slog;
using Json = nlohmann::ordered_json;
using platform::gourl::Redacted;

namespace {

// A list as the serialised form writes it: null when never set, else an array of each item's
// object.
template <typename T, typename F>
Json ListJSON(const List<T>& items, F item_json) {
  // A null list and an empty one stay distinct in the output: null against [].
  if (items.IsNull()) return Json(nullptr);
  Json a = Json::array();
  for (const auto& item : items) a.push_back(item_json(item));
  return a;
}

Json StringsJSON(const List<std::string>& items) {
  return ListJSON(items, [](const std::string& s) { return Json(s); });
}

// Follows the same rule as ListJSON: a null map gives null, a set but empty one gives {}.
Json MapJSON(const StringMap& m) {
  if (m.IsNull()) return Json(nullptr);
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;  // std::map: ascending key order
  return o;
}

// Both optional levels are written as null when unset, so the keys are still there: no layout
// gives "Layout": null, and a layout without Usr gives "Usr": null beside its Root.
Json DiskJSON(const DiskSpecs& d) {
  Json layout(nullptr);
  if (d.Layout) {
    Json usr(nullptr);
    if (d.Layout->Usr) usr = Json{{"Mode", d.Layout->Usr->Mode}, {"Filesystem", d.Layout->Usr->Filesystem}};
    layout = Json{{"Usr", usr}, {"Root", d.Layout->Root}};
  }
  return Json{{"SizeMB", d.SizeMB}, {"Layout", layout}};
}

Json PackageJSON(const Package& p) { return Json{{"Name", p.Name}, {"Version", p.Version}}; }

Json RepomdJSON(const Repomd& r) {
  // Each inner pair starts with a string, which makes nlohmann build an object, not an array;
  // ordered_json then keeps the keys in the order listed here. The URL fields hold what Redacted
  // returns, so they may differ from the stored values.
  return Json{{"Name", r.Name},           {"BaseURL", Redacted(r.BaseURL)},   {"Enabled", r.Enabled},
              {"SSLVerify", r.SSLVerify}, {"Priority", r.Priority}, {"Snapshot", Redacted(r.Snapshot)},
              {"SkipMdFilelists", r.SkipMdFilelists}};
}

Json DebJSON(const Deb& d) {
  return Json{{"Name", d.Name},
              {"URL", Redacted(d.URL)},
              {"Suites", StringsJSON(d.Suites)},
              {"Components", StringsJSON(d.Components)},
              {"GPGKey", Redacted(d.GPGKey)},
              {"Snapshot", d.Snapshot}};
}

Json NuGetJSON(const NuGet& n) { return Json{{"Name", n.Name}, {"URL", Redacted(n.URL)}}; }

// Shared by Sysctl and KernelParam, two separate types that are written in the same shape.
Json KeyValueJSON(const std::string& key, const std::string& value) {
  return Json{{"Key", key}, {"Value", value}};
}

Json ServiceJSON(const ServiceSpec& s) {
  return Json{{"Name", s.Name}, {"Status", s.Status}, {"Mask", s.Mask}, {"Override", s.Override}};
}

Json LayerJSON(const BriscoPackageLayerSpec& l) {
  return Json{{"Name", l.Name},
              {"RepoPath", l.RepoPath},
              {"ThickBundleSource", Redacted(l.ThickBundleSource)},
              {"SHA256", l.SHA256}};
}

Json FileJSON(const FileSpec& f) {
  return Json{{"Source", Redacted(f.Source)}, {"Destination", f.Destination}, {"Mode", f.Mode}};
}

// The lines shared by both text forms, from "Variant" to "Disk".
std::string HeadLines(const BaseBakeSpecs& s) {
  const auto& os = s.OS();
  // Doubled braces are fmt's escape for literal ones, so only the single {} pairs take arguments,
  // in the order given below.
  return fmt::format(
      "  Variant:    {}\n"
      "  OS:         {{Name: {}, Version: {}, Image: {}}}\n"
      "  Kubernetes: {{Image: {}}}\n"
      "  Disk:       {{SizeMB: {}}}\n",
      s.Variant().String(), os.Name, os.Version, os.Image, s.Kubernetes().Image, s.Disk().SizeMB);
}

// An unset mode counts as the standard one; String() and CommonLogAttrs() mention the mode only
// when it differs, while the JSON form writes it in every case.
bool ShowsBakeMode(const std::string& mode) { return !mode.empty() && mode != BakeModeStandard; }

template <typename T, typename F>
std::string Join(const List<T>& items, std::string_view sep, F text) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so "main" and "universe" with "," give
    // "main,universe", and an empty list gives an empty string.
    if (i) out += sep;
    out += text(items[i]);
  }
  return out;
}

// Lets Join, which needs a function from item to text, take a list of plain strings.
std::string Self(const std::string& s) { return s; }

}  // namespace

void BaseBakeSpecs::SetOVF(const OVFSpecs& ovf) {
  OVFSpec.DravoVersion = ovf.DravoVersion;
  OVFSpec.NumCPUs = ovf.NumCPUs;
  OVFSpec.MemoryMB = ovf.MemoryMB;
  // Builds a new map from the entries, and handles null apart from empty because MapJSON writes
  // the two differently.
  OVFSpec.Properties = ovf.Properties.IsNull() ? StringMap() : StringMap(ovf.Properties.Items());
}

// The BakeMode and OVF lines appear only when there is something to tell, and OVF gives the number
// of properties, not their contents.
std::string BaseBakeSpecs::String() const {
  std::string out = "BaseBakeSpecs{\n" + HeadLines(*this);
  out += fmt::format("  Metadata:   {{Name: {}}}\n", MetadataSpec.Name);
  if (ShowsBakeMode(BakeModeValue)) out += fmt::format("  BakeMode:   {}\n", BakeModeValue);
  if (!OVFSpec.Properties.empty()) out += fmt::format("  OVF:        {{Properties: {}}}\n", OVFSpec.Properties.size());
  out += "}";
  return out;
}

// The starting list for the base LogValue and the Linux one, which appends its counts after these.
// The os attribute joins name and version with a dash: "lumora" and "5" give "lumora-5".
std::vector<slog::Attr> BaseBakeSpecs::CommonLogAttrs() const {
  std::vector<slog::Attr> attrs{
      slog::String("variant", VariantID.String()),
      slog::String("os", OSSpecs.Name + "-" + OSSpecs.Version),
      slog::String("k8s_image", KubernetesSpec.Image),
      slog::Int64("disk_mb", DiskSpec.SizeMB),
      slog::String("metadata_name", MetadataSpec.Name),
  };
  if (ShowsBakeMode(BakeModeValue)) attrs.push_back(slog::String("bake_mode", BakeModeValue));
  if (!OVFSpec.Properties.empty()) attrs.push_back(slog::Int("ovf_properties", static_cast<int64_t>(OVFSpec.Properties.size())));
  return attrs;
}

slog::Value BaseBakeSpecs::LogValue() const { return slog::Value::Group(CommonLogAttrs()); }

// Writes into the caller's object so that a derived class can add its keys after these. The order
// of the assignments is the order of the output, and j must be an object, since nlohmann throws on
// a string key into an array or a plain value.
void BaseBakeSpecs::AppendCommonJSON(Json& j) const {
  j["VariantID"] = VariantID.String();
  j["OSSpecs"] = Json{{"Name", OSSpecs.Name}, {"Version", OSSpecs.Version}, {"Image", OSSpecs.Image}};
  j["KubernetesSpec"] = Json{{"Image", KubernetesSpec.Image}};
  j["DiskSpec"] = DiskJSON(DiskSpec);
  j["OVFSpec"] = Json{{"DravoVersion", OVFSpec.DravoVersion},
                      {"Properties", MapJSON(OVFSpec.Properties)},
                      {"NumCPUs", OVFSpec.NumCPUs},
                      {"MemoryMB", OVFSpec.MemoryMB}};
  j["BakeModeValue"] = BakeModeValue;
  j["MetadataSpec"] = Json{{"Name", MetadataSpec.Name}};
}

// Gives sizes only for the lists; the entries of packages, repos and files are spelled out by
// Details().
std::string BaseLinuxBakeSpecs::String() const {
  std::string out = "BaseLinuxBakeSpecs{\n" + HeadLines(*this);
  out += fmt::format(
      "  Packages:   {{Present: {}, Absent: {}}}\n"
      "  Repos:      {{Repomds: {}, Debs: {}}}\n"
      "  Sysctls:    {}\n"
      "  Services:   {}\n"
      "  Files:      {}\n"
      "  Metadata:   {{Name: {}}}\n"
      "}}",
      PackageSpec.Present.size(), PackageSpec.Absent.size(), RepoSpecs.Repomds.size(), RepoSpecs.Debs.size(),
      SysctlList.size(), ServiceList.size(), FileList.size(), MetadataSpec.Name);
  return out;
}

slog::Value BaseLinuxBakeSpecs::LogValue() const {
  auto attrs = CommonLogAttrs();
  // size() is unsigned, so each count is converted to the signed type before it goes into an
  // attribute.
  auto count = [](size_t n) { return static_cast<int64_t>(n); };
  attrs.push_back(slog::Int("packages_present", count(PackageSpec.Present.size())));
  attrs.push_back(slog::Int("packages_absent", count(PackageSpec.Absent.size())));
  attrs.push_back(slog::Int("sysctls", count(SysctlList.size())));
  attrs.push_back(slog::Int("services", count(ServiceList.size())));
  attrs.push_back(slog::Int("files", count(FileList.size())));
  return slog::Value::Group(std::move(attrs));
}

// Builds one section per non-empty list, so a spec with no repos, packages or files gives an empty
// string.
std::string BaseLinuxBakeSpecs::Details() const {
  std::string out;
  // The lifecycles belong to RepoSpecs as a whole, not to one repo, so the same line closes the
  // RPM section and the APT section. It is formatted once here and not printed when both lists are
  // empty.
  const std::string lifecycles = fmt::format("  baseRepoLifecycle={} customRepoLifecycle={}\n",
                                             RepoSpecs.BaseRepoLifecycle, RepoSpecs.CustomRepoLifecycle);
  if (!RepoSpecs.Repomds.empty()) {
    out += "Repos (RPM):\n";
    for (const auto& r : RepoSpecs.Repomds)
      out += fmt::format("  [{}] baseURL={} snapshot={} enabled={} sslVerify={} priority={} skipMdFilelists={}\n",
                         r.Name, Redacted(r.BaseURL), Redacted(r.Snapshot), r.Enabled, r.SSLVerify, r.Priority, r.SkipMdFilelists);
    out += lifecycles;
  }
  if (!RepoSpecs.Debs.empty()) {
    out += "Repos (APT):\n";
    for (const auto& d : RepoSpecs.Debs)
      out += fmt::format("  [{}] url={} snapshot={} suites={} components={} gpgKey={}\n", d.Name, Redacted(d.URL), d.Snapshot,
                         Join(d.Suites, ",", Self), Join(d.Components, ",", Self), Redacted(d.GPGKey));
    out += lifecycles;
  }
  if (!PackageSpec.Present.empty()) {
    out += "Packages (present):\n";
    // A version is optional: "curl" with "8.5" prints "curl=8.5", and without one just "curl".
    for (const auto& p : PackageSpec.Present)
      out += p.Version.empty() ? fmt::format("  {}\n", p.Name) : fmt::format("  {}={}\n", p.Name, p.Version);
  }
  if (!PackageSpec.Absent.empty()) {
    // Absent packages go on a single line by name alone; a version set on one is not shown.
    out += fmt::format("Packages (absent): {}\n",
                       Join(PackageSpec.Absent, ", ", [](const Package& p) { return p.Name; }));
  }
  if (!FileList.empty()) {
    out += "Files:\n";
    // The mode is turned into text by FileModeString here, whereas FileJSON writes the stored
    // value.
    for (const auto& f : FileList)
      out += fmt::format("  {} -> {} (mode={})\n", Redacted(f.Source), f.Destination, FileModeString(f.Mode));
  }
  return out;
}

void BaseLinuxBakeSpecs::AppendLinuxJSON(Json& j) const {
  // Comes first so that the common keys lead the object, ahead of the Linux ones.
  AppendCommonJSON(j);
  j["PackageSpec"] = Json{{"Present", ListJSON(PackageSpec.Present, PackageJSON)},
                          {"Absent", ListJSON(PackageSpec.Absent, PackageJSON)}};
  j["RepoSpecs"] = Json{{"Repomds", ListJSON(RepoSpecs.Repomds, RepomdJSON)},
                        {"Debs", ListJSON(RepoSpecs.Debs, DebJSON)},
                        {"NuGets", ListJSON(RepoSpecs.NuGets, NuGetJSON)},
                        {"CustomRepoLifecycle", RepoSpecs.CustomRepoLifecycle},
                        {"BaseRepoLifecycle", RepoSpecs.BaseRepoLifecycle}};
  j["SysctlList"] = ListJSON(SysctlList, [](const Sysctl& s) { return KeyValueJSON(s.Key, s.Value); });
  j["KernelSpec"] = Json{
      {"Parameters", ListJSON(KernelSpec.Parameters, [](const KernelParam& p) { return KeyValueJSON(p.Key, p.Value); })}};
  j["ServiceList"] = ListJSON(ServiceList, ServiceJSON);
  j["BriscoPackageLayersList"] = ListJSON(BriscoPackageLayersList, LayerJSON);
  j["FileList"] = ListJSON(FileList, FileJSON);
}

std::string LumoraBakeSpecs::Details() const {
  std::string out = BaseLinuxBakeSpecs::Details();
  // Either field is enough to print the line, and the other then still has its slot: with a URL
  // but no number it ends in "SnapshotUpdateNumber: }".
  if (!SnapshotRepoURL.empty() || !SnapshotUpdateNumber.empty())
    out += fmt::format("Lumora:     {{SnapshotRepoURL: {}, SnapshotUpdateNumber: {}}}\n", Redacted(SnapshotRepoURL),
                       SnapshotUpdateNumber);
  return out;
}

Json LumoraBakeSpecs::ToJSON() const {
  Json j = Json::object();
  AppendLinuxJSON(j);
  // Both keys are written even when empty, unlike the line in Details().
  j["SnapshotRepoURL"] = Redacted(SnapshotRepoURL);
  j["SnapshotUpdateNumber"] = SnapshotUpdateNumber;
  return j;
}

Json UbuntuBakeSpecs::ToJSON() const {
  Json j = Json::object();
  AppendLinuxJSON(j);
  j["SnapshotTimestamp"] = SnapshotTimestamp;
  return j;
}

// Adds no keys of its own, so the object ends with FileList from AppendLinuxJSON.
Json RhelBakeSpecs::ToJSON() const {
  Json j = Json::object();
  AppendLinuxJSON(j);
  return j;
}

Json WindowsBakeSpecs::ToJSON() const {
  Json j = Json::object();
  // Takes the common part directly, so the Linux keys such as PackageSpec and RepoSpecs are not
  // added here; the rest comes from WindowsSpec's own ToJSON.
  AppendCommonJSON(j);
  j["WindowsSpec"] = WindowsSpec.ToJSON();
  return j;
}

}  // namespace pkg::types
