/*
 * Gives a folder of Kubernetes release metadata new names and versions, and checks the version an
 * image name carries. UpdateQKRMetadata drives the update: ConfigFolderWalk reads the config
 * folder, sorts its files by kind and works out old and new names into a ConfigFolderScan, and the
 * update functions then rewrite one kind of file after another from it. The order matters, since
 * the release file needs the image names that UpdateOSImage returns. The first error ends the run.
 * CheckNameKubernetesVersion stands apart and compares a metadata name with a version resolved
 * elsewhere.
 */
#include "internal/ova/metadata.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "internal/ova/properties.h"
#include "internal/ova/yaml/yaml.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "platform/gocompat/strings.h"
#include "platform/semver/semver.h"
#include "platform/slog/logger.h"
#include "platform/gocompat/strconv.h"

namespace internal::ova {

namespace errors = platform::errors;
using Json = nlohmann::ordered_json;
using yaml::Manager;

// UpdateQKRMetadata passes this error on with no text of its own in front, unlike the failures of
// its other steps.
const errors::Error ErrOSImageNameMismatch =
    errors::New("ova/qkr_metadata: OSImage name does not match the OVA destination folder name");

namespace {

// The text without its last "-"-separated piece; the whole text when it has no "-".
std::string WithoutLastPiece(const std::string& s) {
  // Takes the old suffix off: "v1.33.1+build.1-qkr.2" becomes "v1.33.1+build.1".
  const std::size_t dash = s.rfind('-');
  return dash == std::string::npos ? s : s.substr(0, dash);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// The text at a key path of the first document of a file, or an error naming file and field.
errors::Result<std::string> RequiredText(Manager& m, const std::vector<std::string>& keys) {
  // A missing field and one of another type give the same error.
  auto v = m.GetNestedField(keys);
  if (!v || !v->is_string())
    return errors::Fail(errors::New(
        fmt::format("{} is not a string in {}", Join(keys, "."), m.Filename())));
  return v->get<std::string>();
}

// Depth first, entries of each directory in lexical order; directories that cannot be listed
// are skipped. Only regular files and other non-directories outside ".git" are visited.
void WalkFiles(const std::string& dir, std::vector<std::string>& out) {
  // lstat does not follow links, so a link to a folder is listed like a file and not entered,
  // which also keeps the walk out of link loops.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out.push_back(dir);  // read as a file, and fails there when it is missing
    return;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  // The names are gathered and the folder closed before going deeper, so only one directory handle
  // is open at a time. Sorting makes the result independent of the order in which the file system
  // lists entries.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != ".." && !yaml::IsWriteScratch(n)) names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string p = dir + "/" + n;
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      WalkFiles(p, out);
    } else {
      out.push_back(p);
    }
  }
}

// The object's own name and the image reference must stay equal, so both get the same text.
errors::Status UpdateOSImageFile(const std::string& path, const std::string& name) {
  auto m = Manager::New(path);
  if (!m) return errors::Fail(m.error());
  if (auto st = m->SetNestedField({"metadata", "name"}, name); !st) return st;
  return m->SetNestedField({"spec", "image", "ref", "name"}, name);
}

// Lists the folder and compares whole names, so an entry of any type called name.ova counts. A
// folder that cannot be opened is an error, not a sign that the archive is absent.
errors::Status CheckOVAFile(const std::string& name, const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d)
    return errors::Fail(errors::New(fmt::format("open {}: {}", platform::gocompat::QuoteIfUnprintable(dir), std::strerror(errno))));
  const std::string want = name + ".ova";
  bool found = false;
  while (dirent* e = readdir(d))
    if (want == e->d_name) found = true;
  closedir(d);
  if (found) return errors::Fail(errors::New(fmt::format("OVA {} already exists in the OVA folder", want)));
  return {};
}

// For ubuntu, 22.04, amd64, version "v1.33.1---build.1" and suffix "s1" the name is
// "ubuntu-2204-amd64-v1.33.1---build.1-s1"; an immutable image starts with "ubuntu-immutable"
// instead. FormatName may shorten the suffix.
errors::Result<std::string> GenerateOSName(Manager& m, const std::string& suffix,
                                           const std::string& k8s_version, bool immutable) {
  auto name = RequiredText(m, {"spec", "os", "name"});
  if (!name) return errors::Fail(name.error());
  auto version = RequiredText(m, {"spec", "os", "version"});
  if (!version) return errors::Fail(version.error());
  auto arch = RequiredText(m, {"spec", "os", "arch"});
  if (!arch) return errors::Fail(arch.error());
  std::string os_name = *name + (immutable ? "-immutable" : "");
  return FormatName(suffix, {os_name, yaml::ReplaceAll(*version, ".", ""), *arch, k8s_version});
}

// Works out a name for each OS image file from its spec.os fields and writes it back, returning
// the names in file order. ValidateOSImageNameMatch and UpdateQKRFile use that list afterwards.
errors::Result<std::vector<std::string>> UpdateOSImage(const ConfigFolderScan& scan,
                                                       const std::string& stem,
                                                       const std::string& suffix,
                                                       const std::string& artifacts_dir) {
  std::vector<std::string> names;
  const std::string lower_stem = platform::gocompat::ToLower(stem);
  for (const auto& path : scan.OSImageFiles) {
    auto m = Manager::New(path);
    if (!m) return errors::Fail(m.error());
    auto os = m->GetNestedField({"spec", "os"});
    if (!os || !os->is_object())
      return errors::Fail(errors::New(fmt::format("unexpected type for spec.os in {}: {}", platform::gocompat::QuoteIfUnprintable(path),
                                                  os ? std::string(os->type_name()) : "<nil>")));
    // The contains test must come first, because operator[] on an object that is not const would
    // add a null member.
    const bool immutable = os->contains("variant") && (*os)["variant"] == "immutable";
    auto name = GenerateOSName(*m, suffix, scan.K8sVersion, immutable);
    if (!name) return errors::Fail(name.error());
    names.push_back(*name);
    // Only images whose name holds the stem, compared without regard to case, are checked for an
    // existing archive. An empty stem is found in every name, so then all are checked. The check
    // runs before this image's file is changed.
    if (platform::gocompat::ToLower(*name).find(lower_stem) != std::string::npos) {
      if (auto st = CheckOVAFile(*name, artifacts_dir); !st) return errors::Fail(st.error());
    }
    if (auto st = UpdateOSImageFile(path, *name); !st)
      return errors::Fail(errors::Errorf("failed to update OSImage {}: {}", platform::gocompat::QuoteIfUnprintable(path), st.error()));
  }
  return names;
}

// One name that ends the destination path is enough: "/out/ubuntu-2204-amd64-v1.33.1" accepts
// "ubuntu-2204-amd64-v1.33.1". An empty list never matches. The returned error is a fixed text, so
// the details needed to put things right go to the log.
errors::Status ValidateOSImageNameMatch(const std::vector<std::string>& names,
                                        const std::string& artifacts_dir,
                                        const std::string& distribution_image) {
  for (const auto& n : names)
    if (artifacts_dir.ends_with(n)) return {};
  platform::slog::Error(
      "OSImage name does not match the OVA destination folder name", "metadata_name",
      Base(artifacts_dir), "ova_destination_folder", artifacts_dir, "expected_os_images",
      fmt::format("[{}]", Join(names, " ")), "kubernetes_distribution_image", distribution_image,
      "remediation",
      "rename metadata.name in your Image config.yaml to one of expected_os_images, or change "
      "spec.kubernetesSpec.image if you intended a different Kubernetes Release");
  return errors::Fail(ErrOSImageNameMismatch);
}

// The osImages list is replaced as a whole, so entries that were in the file before do not survive
// unless their names are in the new list.
errors::Status UpdateQKRFile(const std::string& path, const std::string& name,
                             const std::string& version, const std::vector<std::string>& names) {
  auto m = Manager::New(path);
  if (!m) return errors::Fail(errors::Errorf("failed to update QKR {}: {}", platform::gocompat::QuoteIfUnprintable(path), m.error()));
  if (auto st = m->SetNestedField({"metadata", "name"}, name); !st) return st;
  if (auto st = m->SetNestedField({"spec", "version"}, version); !st) return st;
  Json images = Json::array();
  // The nested braces build an object with the single member "name", not an array.
  for (const auto& n : names) images.push_back(Json{{"name", n}});
  return m->SetNestedField({"spec", "osImages"}, std::move(images));
}

// The template's own name is set outright, while references to other objects have the old release
// name replaced inside them. With old text "v1.33.1---build.1-qkr.2" and new text
// "v1.33.1---build.1-s1", a reference ending in "-cni" after the old text keeps that ending.
errors::Status UpdateCBTFile(const std::string& path, const std::string& new_name,
                             const std::string& old_text, const std::string& new_text) {
  auto m = Manager::New(path);
  if (!m) return errors::Fail(errors::Errorf("failed to update CBT file {}: {}", platform::gocompat::QuoteIfUnprintable(path), m.error()));
  if (auto st = m->SetNestedField({"metadata", "name"}, new_name); !st) return st;
  for (const char* component : {"cni", "cpi", "csi", "plyx"}) {
    const std::vector<std::string> keys = {"spec", component, "valuesFrom", "providerRef", "name"};
    auto v = m->GetNestedField(keys);
    // A template without this component keeps it absent rather than gaining an empty one.
    if (!v) continue;
    if (!v->is_string())
      return errors::Fail(errors::New(fmt::format("{} is not a string in {}", Join(keys, "."), platform::gocompat::QuoteIfUnprintable(path))));
    if (auto st = m->SetNestedField(keys, yaml::ReplaceAll(v->get<std::string>(), old_text, new_text)); !st)
      return st;
  }
  auto packages = m->GetNestedField({"spec", "additionalPackages"});
  // The list is edited in memory and set back in one call. Entries without a valuesFrom object,
  // and secretRef values that are not strings, stay as they are.
  if (packages && packages->is_array()) {
    for (auto& pkg : *packages) {
      if (!pkg.is_object() || !pkg.contains("valuesFrom") || !pkg["valuesFrom"].is_object()) continue;
      Json& from = pkg["valuesFrom"];
      if (from.contains("secretRef") && from["secretRef"].is_string())
        from["secretRef"] = yaml::ReplaceAll(from["secretRef"].get<std::string>(), old_text, new_text);
    }
    if (auto st = m->SetNestedField({"spec", "additionalPackages"}, std::move(*packages)); !st) return st;
  }
  return {};
}

// Builds a changed copy of the value by recursion. Only string values are rewritten: keys,
// numbers, booleans and null stay, and ordered_json keeps the members in their order.
Json ReplaceVersionInDoc(const Json& v, std::string_view old_version, std::string_view new_version) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[it.key()] = ReplaceVersionInDoc(it.value(), old_version, new_version);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(ReplaceVersionInDoc(item, old_version, new_version));
    return out;
  }
  if (v.is_string()) return ReplaceVersionVariants(v.get_ref<const std::string&>(), old_version, new_version);
  return v;
}

// Points each AddonInstall at the AddonRelease that names the same add-on. Two passes are needed
// because an install may stand before its release in the file. If two releases name one add-on,
// the later one wins; an install with no matching release keeps its filter.
void CollectAndApplyReleaseRefs(std::vector<Json>& docs) {
  std::map<std::string, std::string> release_by_addon;
  for (const auto& d : docs) {
    // For a const value, operator[] with a missing key is undefined, so contains has to be asked
    // first.
    if (!d.is_object() || !d.contains("kind") || d["kind"] != "AddonRelease") continue;
    auto addon = GetMapStringField(d, {"spec", "addonRef", "name"});
    auto name = GetMapStringField(d, {"metadata", "name"});
    if (addon && name) release_by_addon[*addon] = *name;
  }
  for (auto& d : docs) {
    if (!d.is_object() || !d.contains("kind") || d["kind"] != "AddonInstall") continue;
    auto addon = GetMapStringField(d, {"spec", "addonRef", "name"});
    if (!addon) continue;
    auto it = release_by_addon.find(*addon);
    if (it != release_by_addon.end()) SetMapStringField(d, {"spec", "releaseFilter", "ref", "name"}, it->second);
  }
}

// Decodes every document of the file, moves the version in each and, for the static
// resources, points every add-on install at its release; then writes all documents back.
errors::Status RewriteDocuments(const std::string& path, const std::string& old_version,
                                const std::string& new_version, bool sync_release_refs,
                                std::string_view write_error) {
  auto content = yaml::ReadMetadataFile(path);
  if (!content) return errors::Fail(content.error());
  auto raw = yaml::DecodeDocuments(*content);
  if (!raw) return errors::Fail(raw.error());
  std::vector<Json> docs;
  // The versions move before the references are collected, so the release names that
  // CollectAndApplyReleaseRefs copies are the new ones.
  for (auto& d : *raw) docs.push_back(ReplaceVersionInDoc(d.value, old_version, new_version));
  if (sync_release_refs) CollectAndApplyReleaseRefs(docs);
  // All documents are encoded before the file is written, so an encoding error leaves the file as
  // it was.
  auto text = yaml::EncodeDocuments(docs);
  if (!text) return errors::Fail(text.error());
  if (auto st = yaml::WriteFile(path, *text, platform::fileio::FileMode::KeepExisting(0644)); !st)
    return errors::Fail(errors::Errorf("{} {}: {}", write_error, platform::gocompat::QuoteIfUnprintable(path), st.error()));
  return {};
}

// A blank new version is refused because ReplaceVersionVariants would return the text unchanged
// and the old version would stay without an error. With a blank old version there is nothing to
// replace, so any new one passes.
errors::Status CheckNewVersion(const std::string& old_version, const std::string& new_version) {
  if (!VersionVariants(old_version).empty() && VersionVariants(new_version).empty())
    return errors::Fail(errors::New(fmt::format("new release version for {} is blank", old_version)));
  return {};
}

errors::Status UpdateAddonConfig(const std::string& path, const std::string& old_version,
                                 const std::string& new_version) {
  // Equal versions need no change, and returning here also spares the file from being decoded and
  // encoded again.
  if (old_version == new_version) return {};
  if (auto st = CheckNewVersion(old_version, new_version); !st) return st;
  return RewriteDocuments(path, old_version, new_version, false, "write addon file");
}

// Has no early return for equal versions, unlike UpdateAddonConfig, since the references from
// installs to releases are still to be set.
errors::Status UpdateStaticResourcesFile(const std::string& path, const std::string& old_version,
                                         const std::string& new_version) {
  if (auto st = CheckNewVersion(old_version, new_version); !st) return st;
  return RewriteDocuments(path, old_version, new_version, true, "write static resources file");
}

errors::Status UpdateKubernetesConfigImageVersion(const std::string& path,
                                                  const std::string& old_version,
                                                  const std::string& new_version) {
  if (old_version == new_version) return {};
  if (auto st = CheckNewVersion(old_version, new_version); !st) return st;
  auto content = yaml::ReadMetadataFile(path);
  if (!content)
    return errors::Fail(errors::Errorf("read kubernetes config file {}: {}", platform::gocompat::QuoteIfUnprintable(path), content.error()));
  // Replaces in the raw text instead of decoding the YAML, so layout and comments stay; a version
  // written inside a comment is changed as well.
  const std::string text = ReplaceVersionVariants(*content, old_version, new_version);
  if (auto st = yaml::WriteFile(path, text, platform::fileio::FileMode::KeepExisting(0644)); !st)
    return errors::Fail(errors::Errorf("write kubernetes config file {}: {}", platform::gocompat::QuoteIfUnprintable(path), st.error()));
  return {};
}

}  // namespace

// Follows the rules of Go's filepath.Base for slash paths: "/a/b/" gives "b", an empty path gives
// "." and a path of slashes alone gives "/".
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Joins the parts with "-" and adds as much of the suffix as fits in 63 characters in all. With 58
// characters joined, room is 4, so "build12" is cut to "buil" and the result is 58 + 1 + 4 = 63
// long. The joined parts themselves are never cut.
std::string FormatName(std::string_view suffix, const std::vector<std::string>& parts) {
  const std::string joined = Join(parts, "-");
  if (suffix.empty()) return joined;
  // Signed on purpose: for a long joined text the room is negative, which an unsigned size would
  // turn into a huge number. With no room left, the dash is dropped along with the suffix.
  const long room = 62 - static_cast<long>(joined.size());
  const long n = std::min(static_cast<long>(suffix.size()), room);
  if (n <= 0) return joined;
  return joined + "-" + std::string(suffix.substr(0, static_cast<std::size_t>(n)));
}

// Gives six spellings in a fixed order, or none for a blank version. "v1.33.1+b.1" yields the
// forms with "+", "-" and "---", each with and then without the "v". Repeats are kept, as when
// there is no "+", because ReplaceVersionVariants pairs old and new spellings by index.
std::vector<std::string> VersionVariants(std::string_view version) {
  const std::string_view v = platform::gocompat::TrimSpace(version);
  if (v.empty()) return {};
  std::vector<std::string> out;
  for (std::string_view sep : {"+", "-", "---"}) {
    std::string s(v);
    if (const std::size_t plus = s.find('+'); plus != std::string::npos) s.replace(plus, 1, sep);
    out.push_back(s);
    out.push_back(s.starts_with('v') ? s.substr(1) : s);
  }
  return out;
}

// Each spelling is replaced by the new version in the same spelling, so a name written with "---"
// keeps that form. If either version is blank, the text comes back unchanged.
std::string ReplaceVersionVariants(std::string_view text, std::string_view old_version,
                                   std::string_view new_version) {
  const auto olds = VersionVariants(old_version);
  const auto news = VersionVariants(new_version);
  if (olds.empty() || news.size() != olds.size()) return std::string(text);
  // Longest first, earlier position first among equal lengths, so that where several
  // variants match at one place the fullest one is replaced.
  std::vector<std::size_t> order(olds.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return olds[a].size() > olds[b].size(); });
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    bool hit = false;
    for (std::size_t i : order) {
      // The empty test matters for a version of just "v", whose form without the letter is empty:
      // it would match everywhere without moving pos, and the loop would never end.
      if (!olds[i].empty() && text.substr(pos).starts_with(olds[i])) {
        out += news[i];
        // Moves past the old text only and never scans what was added, so a new version that
        // contains the old one is not replaced again.
        pos += olds[i].size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[pos++];
  }
  return out;
}

// Cuts the build part off in either spelling: "v1.33.1---build.1" and "v1.33.1+build.1" both give
// "v1.33.1". Without a separator the version comes back whole.
std::string StripK8sVendorQualifier(std::string_view version) {
  std::size_t cut = version.find("---");
  if (cut == std::string_view::npos) cut = version.find('+');
  return std::string(cut == std::string_view::npos ? version : version.substr(0, cut));
}

// Takes the text from the first piece starting with "v" to the end, after removing the suffix.
// "ubuntu-2204-amd64-v1.33.1-s1" with suffix "s1" gives "v1.33.1"; with no such piece the result
// is empty.
std::string ExtractK8sVersionFromFolderName(std::string_view base, std::string_view suffix) {
  std::string name(base);
  if (!suffix.empty()) {
    const std::string tail = "-" + std::string(suffix);
    if (name.ends_with(tail)) name.resize(name.size() - tail.size());
  }
  // The offset below is a pointer difference, so the pieces have to be views into name itself and
  // not copies.
  for (std::string_view piece : platform::gocompat::Split(name, "-"))
    if (piece.starts_with('v'))
      return name.substr(static_cast<std::size_t>(piece.data() - name.data()));
  return "";
}

// With "---" in the name, the version starts after the last dash before it:
// "ubuntu-2204-amd64-v1.33.1---build.1-s1" with suffix "s1" gives "v1.33.1---build.1". Other names
// go by the rule for folder names.
std::string NameKubernetesVersion(std::string_view name, std::string_view suffix) {
  const std::size_t sep = name.find("---");
  if (sep == std::string_view::npos) return ExtractK8sVersionFromFolderName(name, suffix);
  const std::size_t dash = name.substr(0, sep).rfind('-');
  std::string_view version = name.substr(dash == std::string_view::npos ? 0 : dash + 1);
  if (const std::string tail = "-" + std::string(suffix);
      !suffix.empty() && version.ends_with(tail))
    version.remove_suffix(tail.size());
  return std::string(version);
}

namespace {

// A Kubernetes version as names and images carry it: the version numbers and pre-release part,
// then the build part after the first "+", "_" (tags cannot hold "+") or "---" (names).
struct CarriedVersion {
  std::string numbers, prerelease, build;
};

std::optional<CarriedVersion> ReadCarriedVersion(std::string_view text) {
  std::size_t cut = std::string_view::npos, width = 0;
  // Finds the earliest separator and remembers its width. For "v1.33.1---build.1", cut is 7 and
  // width 3, so the build part is "build.1". A separator that is not found gives npos, which is
  // never below cut.
  for (std::string_view sep : {"---", "+", "_"})
    if (const std::size_t at = text.find(sep); at < cut) cut = at, width = sep.size();
  auto v = platform::semver::Parse(text.substr(0, cut), platform::semver::Prefix::kOptional);
  if (!v) return std::nullopt;
  return CarriedVersion{fmt::format("{}.{}.{}", v->major, v->minor, v->patch), v->prerelease,
                        cut == std::string_view::npos ? "" : std::string(text.substr(cut + width))};
}

}  // namespace

// Passes when there is nothing to compare: the name carries no version, or the resolved one is
// empty, of unknown source or unreadable. A carried version that cannot be read counts as a
// mismatch, though. The numbers must always agree, pre-release parts only when both sides have
// one.
errors::Status CheckNameKubernetesVersion(std::string_view name, std::string_view suffix,
                                          const pkg::versiongate::KubernetesVersion& resolved,
                                          std::string_view image) {
  const std::string carried = NameKubernetesVersion(name, suffix);
  if (carried.empty() || resolved.Raw.empty() || resolved.Source == pkg::versiongate::SourceUnknown)
    return {};
  const auto want = ReadCarriedVersion(resolved.Raw);
  if (!want) return {};
  const auto got = ReadCarriedVersion(carried);
  // Build parts count only when the version came from the annotation. A name carrying
  // "v1.33.1---build.1" fails against "v1.33.1+build.2" from there, but passes when the same text
  // came from the image reference.
  const bool agree = got && got->numbers == want->numbers &&
                     (got->prerelease.empty() || want->prerelease.empty() ||
                      got->prerelease == want->prerelease) &&
                     (resolved.Source != pkg::versiongate::SourceAnnotation || got->build.empty() ||
                      want->build.empty() || got->build == want->build);
  if (agree) return {};
  return errors::Fail(errors::New(fmt::format(
      "metadata name {} carries Kubernetes version {}, but the Kubernetes distribution image {} "
      "holds {} (from its {}): rename metadata.name or change spec.kubernetesSpec.image",
      name, carried, image, resolved.Raw,
      resolved.Source == pkg::versiongate::SourceAnnotation ? "kubernetes-version annotation"
                                                            : "reference")));
}

// Replaces the build part and all that follows it with the suffix: "v1.33.1---build.1-s1" with
// "s1" becomes "v1.33.1-s1". A name without a separator is returned unchanged. The caller below
// makes sure the suffix is not empty.
std::string NormalizeQKRName(std::string_view name, std::string_view suffix) {
  std::size_t cut = name.find("---");
  if (cut == std::string_view::npos) cut = name.find('+');
  if (cut == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, cut)) + "-" + std::string(suffix);
}

// Reads the config files, sorts them by their kind and derives the new names; it writes nothing.
// The release and the bootstrap template each have one slot in the scan, so if several files have
// that kind, the last in walk order is kept. The derived names are adjusted after the walk, when
// the release is known.
errors::Result<ConfigFolderScan> ConfigFolderWalk(const std::string& metadata_folder,
                                                  const std::string& suffix,
                                                  const std::string& artifacts_dir) {
  ConfigFolderScan scan;
  std::vector<std::string> files;
  WalkFiles(pkg::file::Join(metadata_folder, "config"), files);
  std::unordered_set<std::string> addon_files;  // a lookup per file: the image may bring very many
  // A lambda, so that each error in the loop gets the same text in front at one place.
  auto walk = [&]() -> errors::Status {
    for (const auto& path : files) {
      // WalkFiles does enter ".git", and its files are dropped here. The whole path is searched,
      // so a name such as ".gitignore" is passed over too.
      if (path.find(".git") != std::string::npos) continue;
      auto m = Manager::New(path);
      if (!m) return errors::Fail(m.error());
      auto kind_value = m->GetNestedField({"kind"});
      // A file with no kind, or with one that is not a string, falls through to the add-on files.
      const std::string kind =
          kind_value && kind_value->is_string() ? kind_value->get<std::string>() : "";
      if (kind == "OSImage") {
        scan.OSImageFiles.push_back(path);
      } else if (kind == "KubernetesRelease" || kind == "MirelKubernetesRelease") {
        auto k8s = RequiredText(*m, {"spec", "kubernetes", "version"});
        if (!k8s) return errors::Fail(k8s.error());
        auto name = RequiredText(*m, {"metadata", "name"});
        if (!name) return errors::Fail(name.error());
        auto version = m->GetNestedField({"spec", "version"});
        if (!version || !version->is_string())
          return errors::Fail(errors::New(fmt::format("spec.version is not a string in {}", platform::gocompat::QuoteIfUnprintable(path))));
        // Object names in Kubernetes cannot hold "+", so the version is kept in the form that
        // GenerateOSName can put into one.
        scan.K8sVersion = yaml::ReplaceAll(*k8s, "+", "---");
        scan.KRFile = path;
        scan.KRName = *name;
        scan.KRVersion = version->get<std::string>();
        // Swaps the last piece for the release suffix: "v1.33.1+build.1-qkr.2" with suffix "s1"
        // becomes "v1.33.1+build.1-s1".
        scan.NewKRVersion = FormatName(suffix, {WithoutLastPiece(scan.KRVersion)});
      } else if (kind == "ClusterBootstrapTemplate") {
        scan.CBTFile = path;
      } else if (addon_files.insert(path).second) {
        scan.AddonFiles.push_back(path);
      }
    }
    return {};
  };
  if (auto st = walk(); !st)
    return errors::Fail(errors::Errorf("failed to walk config directory: {}", st.error()));
  if (!scan.KRName.empty()) scan.NewKRName = FormatName(suffix, {WithoutLastPiece(scan.KRName)});
  const std::string base = Base(artifacts_dir);
  // A destination folder without "---" asks for short names. For "ubuntu-2204-amd64-v1.33.1-s1"
  // and suffix "s1", K8sVersion becomes "v1.33.1", so the generated image name can equal the
  // folder name, as ValidateOSImageNameMatch requires. The release name loses its build part as
  // well, while NewKRVersion keeps it.
  if (!artifacts_dir.empty() && base.find("---") == std::string::npos) {
    const std::string v = ExtractK8sVersionFromFolderName(base, suffix);
    scan.K8sVersion = v.empty() ? StripK8sVendorQualifier(scan.K8sVersion) : v;
    if (!suffix.empty()) scan.NewKRName = NormalizeQKRName(scan.NewKRName, suffix);
  }
  const std::string static_resources =
      pkg::file::Join(pkg::file::Join(metadata_folder, kStaticResourcesDir), kStaticResourcesFile);
  struct stat st {};
  // The file is optional: without it the path stays empty and UpdateQKRMetadata leaves that step
  // out.
  if (stat(static_resources.c_str(), &st) == 0) scan.StaticResourcesFile = static_resources;
  return scan;
}

// Refuses a link at the metadata folder or at one of the named folders in it, so the update does
// not work on files that live elsewhere. lstat looks at the link itself. A missing folder is no
// error here, and deeper folders are not looked at.
errors::Status CheckMetadataFolders(const std::string& metadata_folder) {
  for (const char* sub : {"", "config", "packages", "compatibility", "qkrconstraints", kStaticResourcesDir}) {
    const std::string dir = *sub ? pkg::file::Join(metadata_folder, sub) : metadata_folder;
    struct stat st {};
    if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return errors::Fail(errors::New(fmt::format("{}: a symbolic link where a folder is expected", platform::gocompat::QuoteIfUnprintable(dir))));
  }
  return {};
}

// The scan is complete before the first file is changed, so a metadata file that cannot be read
// stops the run with nothing written.
errors::Status UpdateQKRMetadata(const std::string& kubernetes_config_path,
                                 const std::string& os_image_name_stem,
                                 const std::string& metadata_folder,
                                 const std::string& release_suffix,
                                 const std::string& artifacts_dir,
                                 const std::string& distribution_image) {
  if (auto st = CheckMetadataFolders(metadata_folder); !st)
    return errors::Fail(errors::Errorf("failed to read config folder: {}", st.error()));
  auto scan = ConfigFolderWalk(metadata_folder, release_suffix, artifacts_dir);
  if (!scan) return errors::Fail(errors::Errorf("failed to read config folder: {}", scan.error()));
  auto names = UpdateOSImage(*scan, os_image_name_stem, release_suffix, artifacts_dir);
  if (!names) return errors::Fail(errors::Errorf("failed to update OSImage files: {}", names.error()));
  if (auto st = ValidateOSImageNameMatch(*names, artifacts_dir, distribution_image); !st) return st;
  if (auto st = UpdateQKRFile(scan->KRFile, scan->NewKRName, scan->NewKRVersion, *names); !st)
    return errors::Fail(errors::Errorf("failed to update QKR file: {}", st.error()));
  // The new release name is passed twice: as the template's own name and as the text that replaces
  // the old release name in its references.
  if (auto st = UpdateCBTFile(scan->CBTFile, scan->NewKRName, scan->KRName, scan->NewKRName); !st)
    return errors::Fail(errors::Errorf("failed to update CBT file: {}", st.error()));
  // From here on the files follow the release version, KRVersion to NewKRVersion, and not the
  // release name used for the template above.
  for (const auto& path : scan->AddonFiles) {
    if (auto st = UpdateAddonConfig(path, scan->KRVersion, scan->NewKRVersion); !st)
      return errors::Fail(errors::Errorf("failed to update addon config {}: {}", platform::gocompat::QuoteIfUnprintable(path), st.error()));
  }
  if (!scan->StaticResourcesFile.empty()) {
    if (auto st = UpdateStaticResourcesFile(scan->StaticResourcesFile, scan->KRVersion, scan->NewKRVersion); !st)
      return errors::Fail(errors::Errorf("failed to update static resources file: {}", st.error()));
  }
  if (auto st = UpdateKubernetesConfigImageVersion(kubernetes_config_path, scan->KRVersion, scan->NewKRVersion); !st)
    return errors::Fail(errors::Errorf("failed to update kubernetes config image version: {}", st.error()));
  return {};
}

}  // namespace internal::ova
