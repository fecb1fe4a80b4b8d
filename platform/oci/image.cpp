/*
 * Reads OCI and Docker image documents from JSON into structs, writes them back, and picks the
 * manifest for a platform out of an index. The parsers run inside Guard, so their helpers report a
 * wrong type by throwing and the caller gets an error result. Writing is not the reverse of
 * reading byte for byte: unknown members are gone and keys come out sorted, so the text, and thus
 * its digest, can differ from what was parsed.
 */
#include "platform/oci/image.h"

#include <nlohmann/json.hpp>

#include "platform/gocompat/strconv.h"
#include "platform/oci/http.h"

namespace platform::oci {

using nlohmann::json;

namespace media {
bool IsIndex(std::string_view mt) { return mt == kOCIIndex || mt == kDockerManifestList; }
bool IsManifest(std::string_view mt) { return mt == kOCIManifest || mt == kDockerManifest; }
}  // namespace media

// Goes by suffix, so OCI types such as "application/vnd.oci.image.layer.v1.tar+zstd" need no entry
// of their own. The Docker foreign layer ends in ".tar.gzip", with a dot for the plus, and is
// therefore named in full.
errors::Result<Compression> LayerCompression(std::string_view mt) {
  auto ends = [&](std::string_view suffix) {
    return mt.size() >= suffix.size() && mt.substr(mt.size() - suffix.size()) == suffix;
  };
  if (mt == media::kDockerLayerGzip || ends("tar+gzip") ||
      mt == "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip")
    return Compression::kGzip;
  if (ends("tar+zstd")) return Compression::kZstd;
  if (ends(".tar") || mt == "application/vnd.docker.image.rootfs.diff.tar")
    return Compression::kNone;
  return errors::Fail(
      errors::Errorf("unsupported layer media type {}", gocompat::Quote(mt, kMaxShownText)));
}

// Architecture comes first in the struct, while PlatformString prints the system first:
// "linux/amd64".
Platform DefaultPlatform() { return Platform{"amd64", "linux", "", "", {}}; }

std::string PlatformString(const Platform& p) {
  std::string s = p.os + "/" + p.architecture;
  if (!p.variant.empty()) s += "/" + p.variant;
  return s;
}

// Not symmetric: a wanted platform without a variant takes any variant, so a wanted "linux/arm"
// matches "linux/arm/v7", but a wanted "linux/arm/v7" does not match an entry without one. OS
// version and features are not compared.
bool PlatformMatches(const std::optional<Platform>& have, const Platform& want) {
  if (!have) return false;
  if (have->os != want.os || have->architecture != want.architecture) return false;
  return want.variant.empty() || have->variant == want.variant;
}

errors::Result<Descriptor> SelectManifest(const Index& index, const Platform& want) {
  // The first match in index order wins, even if a later entry fits more closely.
  for (const auto& d : index.manifests)
    if (PlatformMatches(d.platform, want)) return d;
  std::string have;
  for (const auto& d : index.manifests) {
    if (!have.empty()) have += ", ";
    have += d.platform ? PlatformString(*d.platform) : "unknown";
  }
  return errors::Fail(errors::Errorf("no manifest for platform {} in index (have: {})",
                                     PlatformString(want),
                                     have.empty() ? "none" : ShownText(have)));
}

// A declared mediaType string is taken before any guess from the shape. Without one, "manifests"
// means an index and "config" a manifest, checked in that order. Text that does not parse gives an
// empty result, not an error.
std::string DocumentMediaType(std::string_view text) {
  try {
    auto j = json::parse(text);
    if (!j.is_object()) return {};
    if (auto it = j.find("mediaType"); it != j.end() && it->is_string() && !it->empty())
      return it->get<std::string>();
    if (j.contains("manifests")) return std::string(media::kOCIIndex);
    if (j.contains("config")) return std::string(media::kOCIManifest);
  } catch (const std::exception&) {
  }
  return {};
}

namespace {

// Every parser reads with the library's exceptions turned into errors here.
template <typename F>
auto Guard(std::string_view what, F&& f) -> errors::Result<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    // A layers member of the wrong type, for example, reads "decoding image manifest: layers is
    // not an array".
    return errors::Fail(errors::Errorf("decoding {}: {}", what, e.what()));
  }
}

// A missing or null member gives an empty map; any other non-object, or a value that is not a
// string, throws for Guard to catch.
std::map<std::string, std::string> StringMap(const json& j, const char* key) {
  std::map<std::string, std::string> out;
  if (auto it = j.find(key); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::runtime_error(std::string(key) + " is not an object");
    for (auto& [k, v] : it->items()) out[k] = v.get<std::string>();
  }
  return out;
}

std::vector<std::string> StringList(const json& j, const char* key) {
  std::vector<std::string> out;
  if (auto it = j.find(key); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::runtime_error(std::string(key) + " is not an array");
    for (auto& v : *it) out.push_back(v.get<std::string>());
  }
  return out;
}

// Missing and null both read as empty, but a number or object throws rather than being converted.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}

Descriptor DescriptorFrom(const json& j) {
  if (!j.is_object()) throw std::runtime_error("descriptor is not an object");
  Descriptor d;
  d.media_type = Str(j, "mediaType");
  d.digest = Str(j, "digest");
  // A missing size reads as 0.
  d.size = j.value("size", int64_t{0});
  d.urls = StringList(j, "urls");
  d.annotations = StringMap(j, "annotations");
  d.artifact_type = Str(j, "artifactType");
  // A platform that is missing or not an object leaves d.platform unset, so PlatformMatches never
  // picks the descriptor.
  if (auto it = j.find("platform"); it != j.end() && it->is_object()) {
    Platform p;
    p.architecture = Str(*it, "architecture");
    p.os = Str(*it, "os");
    p.variant = Str(*it, "variant");
    p.os_version = Str(*it, "os.version");
    p.os_features = StringList(*it, "os.features");
    d.platform = p;
  }
  return d;
}

// Media type, digest and size are written even when empty or 0; the rest appear only when set, so
// that absent members do not turn into empty ones.
json DescriptorJSON(const Descriptor& d) {
  json j = json::object();
  j["mediaType"] = d.media_type;
  j["digest"] = d.digest;
  j["size"] = d.size;
  if (!d.urls.empty()) j["urls"] = d.urls;
  if (!d.annotations.empty()) j["annotations"] = d.annotations;
  if (!d.artifact_type.empty()) j["artifactType"] = d.artifact_type;
  if (d.platform) {
    json p = {{"architecture", d.platform->architecture}, {"os", d.platform->os}};
    if (!d.platform->variant.empty()) p["variant"] = d.platform->variant;
    if (!d.platform->os_version.empty()) p["os.version"] = d.platform->os_version;
    if (!d.platform->os_features.empty()) p["os.features"] = d.platform->os_features;
    j["platform"] = p;
  }
  return j;
}

json ParseObject(std::string_view text) {
  json j = json::parse(text);
  if (!j.is_object()) throw std::runtime_error("document is not a JSON object");
  return j;
}

}  // namespace

errors::Result<Descriptor> ParseDescriptor(std::string_view text) {
  return Guard("descriptor", [&] { return DescriptorFrom(ParseObject(text)); });
}

errors::Result<Index> ParseIndex(std::string_view text) {
  return Guard("image index", [&] {
    json j = ParseObject(text);
    Index idx;
    idx.schema_version = j.value("schemaVersion", 0);
    idx.media_type = Str(j, "mediaType");
    if (auto it = j.find("manifests"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::runtime_error("manifests is not an array");
      for (auto& m : *it) idx.manifests.push_back(DescriptorFrom(m));
    }
    idx.annotations = StringMap(j, "annotations");
    return idx;
  });
}

errors::Result<Manifest> ParseManifest(std::string_view text) {
  return Guard("image manifest", [&] {
    json j = ParseObject(text);
    Manifest m;
    m.schema_version = j.value("schemaVersion", 0);
    m.media_type = Str(j, "mediaType");
    // at() throws when config is missing, so a manifest must have one; missing layers just give an
    // empty list.
    m.config = DescriptorFrom(j.at("config"));
    if (auto it = j.find("layers"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::runtime_error("layers is not an array");
      for (auto& l : *it) m.layers.push_back(DescriptorFrom(l));
    }
    m.annotations = StringMap(j, "annotations");
    return m;
  });
}

errors::Result<ImageConfig> ParseImageConfig(std::string_view text) {
  return Guard("image config", [&] {
    json j = ParseObject(text);
    ImageConfig c;
    c.architecture = Str(j, "architecture");
    c.os = Str(j, "os");
    c.variant = Str(j, "variant");
    if (auto it = j.find("config"); it != j.end() && it->is_object()) {
      c.user = Str(*it, "User");
      c.env = StringList(*it, "Env");
      c.working_dir = Str(*it, "WorkingDir");
      c.entrypoint = StringList(*it, "Entrypoint");
      c.cmd = StringList(*it, "Cmd");
      c.labels = StringMap(*it, "Labels");
    }
    if (auto it = j.find("rootfs"); it != j.end() && it->is_object())
      c.diff_ids = StringList(*it, "diff_ids");
    // Keeps the exact text, including members that have no field here.
    c.raw = std::string(text);
    return c;
  });
}

std::string ToJSON(const Descriptor& d) { return DescriptorJSON(d).dump(); }

std::string ToJSON(const Index& idx) {
  // The double braces make an object with one member; a single pair would make an array of two
  // values.
  json j = {{"schemaVersion", idx.schema_version}};
  if (!idx.media_type.empty()) j["mediaType"] = idx.media_type;
  // Written even when empty, as "manifests":[].
  j["manifests"] = json::array();
  for (const auto& m : idx.manifests) j["manifests"].push_back(DescriptorJSON(m));
  if (!idx.annotations.empty()) j["annotations"] = idx.annotations;
  return j.dump();
}

std::string ToJSON(const Manifest& m) {
  json j = {{"schemaVersion", m.schema_version}};
  if (!m.media_type.empty()) j["mediaType"] = m.media_type;
  j["config"] = DescriptorJSON(m.config);
  // Like manifests in an index, present even without layers.
  j["layers"] = json::array();
  for (const auto& l : m.layers) j["layers"].push_back(DescriptorJSON(l));
  if (!m.annotations.empty()) j["annotations"] = m.annotations;
  return j.dump();
}

}  // namespace platform::oci
