/*
 * Turns a release's metadata folder into a map of OVF property keys to XML-escaped strings and
 * writes it out as one JSON object. CreateOVFProperties drives the work: it loads the component
 * versions, then builds properties from packages and config files, from the compatibility
 * templates, and from the constraint and static resource files. The steps share versions_,
 * properties_ and config_data_list_, so the versions must be loaded before any template is filled
 * in. Most values are gzipped and base64 encoded, many inside a small JSON envelope. Separate
 * helpers load, escape and merge properties supplied by a caller.
 */
#include "internal/ova/properties.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/ova/metadata.h"
#include "internal/ova/yaml/yaml.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/gocompat/base64.h"
#include "platform/gocompat/strconv.h"
#include "platform/gojson/gojson.h"
#include "platform/gojson/parse.h"
#include "platform/slog/logger.h"

namespace internal::ova {

namespace errors = platform::errors;
using Json = nlohmann::ordered_json;

namespace {

constexpr char kAddonKeyPrefix[] = "corvan-system.guest.kubernetes.addons.";
constexpr char kReleaseKey[] = "corvan-system.mkr";
constexpr char kCBTKey[] = "corvan-system.mkr.cbt";
constexpr char kOSIKey[] = "corvan-system.mkr.osi";
constexpr char kStaticResourcesKey[] = "corvan-system.kr.addon.staticresources";
// StoreLimited drops longer keys. The addon prefix takes 38 characters, which leaves 24 for a
// package's name.
constexpr std::size_t kMaxKeyLength = 62;
constexpr char kCloudInitVersion[] = "22.4.2";

// How the walks name a value's type in their messages.
std::string TypeName(const Json& v) {
  // A non-negative integer can be held as unsigned, so that case is split at INT64_MAX: 5 is
  // reported as "int", 9223372036854775808 as "uint64".
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer: return "int";
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? "uint64" : "int";
    case Json::value_t::number_float: return "float64";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "<nil>";
  }
}

// Joins only the first n keys, so an error can name the exact level where a walk stopped: {"spec",
// "version"} with n = 1 gives "spec". n must not exceed keys.size(), and n = 0 gives an empty
// string.
std::string Dotted(const std::vector<std::string>& keys, std::size_t n) {
  return fmt::format("{}", fmt::join(keys.begin(), keys.begin() + static_cast<long>(n), "."));
}

// The names in a directory, sorted; fails with the reason it cannot be listed.
errors::Result<std::vector<std::pair<std::string, bool>>> ListDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return errors::Fail(errors::New(fmt::format("open {}: {}", platform::gocompat::QuoteIfUnprintable(dir), std::strerror(errno))));
  std::vector<std::pair<std::string, bool>> out;  // name, is a directory
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == ".." || yaml::IsWriteScratch(n)) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory counts as a non-directory, as
    // does an entry whose lstat fails.
    const bool is_dir = lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.emplace_back(n, is_dir);
  }
  closedir(d);
  // readdir promises no order. Sorting fixes the package order that decides ties between owners,
  // the order in which file texts are joined, and which file wins when keys collide.
  std::sort(out.begin(), out.end());
  return out;
}

// True only when the path does not exist, which includes a link whose target is gone. Other
// failures, such as a denied permission, give false, so the caller goes on to read the file and
// reports the real error.
bool Missing(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Cuts at the last dot only, so the dots inside a property key survive:
// "corvan-system.compatibilityoffering.json" gives "corvan-system.compatibilityoffering".
std::string WithoutExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Cuts at the first dot, unlike WithoutExtension: a directory named "foo.example.1.2.0" gives
// "foo". A name without a dot is kept whole.
std::string PackageName(const std::string& package_path) {
  const std::string base = Base(package_path);
  return base.substr(0, base.find('.'));
}

// The text a config file's name must hold to belong to a package, besides the package's name:
// "csi" for a pv-csi package, the letters and digits of its name for any other.
std::string AddonMatchText(const std::string& package_path) {
  if (package_path.find("pv-csi") != std::string::npos) return "csi";
  std::string needle;
  for (char c : PackageName(package_path))
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) needle += c;
  return needle;
}

// Appends "---", a line break and the file's text (ending in a line break) to out.
errors::Result<std::string> AppendFile(std::string& out, const std::string& path) {
  auto content = yaml::ReadMetadataFile(path);
  if (!content) return errors::Fail(content.error());
  if (content->empty() || content->back() != '\n') content->push_back('\n');
  out += "---\n";
  out += *content;
  // Hands the text back as well, so the caller can parse the same content it has just appended
  // without a second read.
  return std::move(*content);
}

errors::Result<std::string> GetNestedString(yaml::Manager& m, const std::vector<std::string>& keys) {
  const std::string field = Dotted(keys, keys.size());
  auto v = m.GetNestedField(keys);
  // A failed lookup and an explicit null are both reported as a missing field; a value of another
  // type gets its own message.
  if (!v || v->is_null())
    return errors::Fail(errors::New(fmt::format("missing required field {}", platform::gocompat::Quote(field))));
  if (!v->is_string())
    return errors::Fail(errors::New(fmt::format("field {} has unexpected type {}, want string",
                                                platform::gocompat::Quote(field), TypeName(*v))));
  return v->get<std::string>();
}

// The release's spec.version and apiVersion. The version goes into the envelopes of release-level
// documents and into DIST_VERSION; the apiVersion decides which kind counts as the release
// document.
struct KRData {
  std::string version;
  std::string api_version;
};

// Any failure to load the first file, not just its absence, is logged and leads to the second one.
// If both fail, only the second error is returned. Once a file has loaded, a missing field in it
// is final and no other file is tried.
errors::Result<KRData> FetchKRData(const std::string& config_folder) {
  auto m = yaml::Manager::New(pkg::file::Join(config_folder, "KubernetesRelease.yml"));
  if (!m) {
    platform::slog::Warn(fmt::format("failed to read KR file: {}", m.error().Message()));
    m = yaml::Manager::New(pkg::file::Join(config_folder, "MirelKubernetesRelease.yml"));
    if (!m) return errors::Fail(errors::Errorf("failed to read MKR file: {}", m.error()));
  }
  auto version = GetNestedString(*m, {"spec", "version"});
  if (!version)
    return errors::Fail(errors::Errorf("invalid KR/MKR document in {}: {}", config_folder, version.error()));
  auto api = GetNestedString(*m, {"apiVersion"});
  if (!api) return errors::Fail(errors::Errorf("invalid KR/MKR document in {}: {}", config_folder, api.error()));
  return KRData{*version, *api};
}

// Wraps EncodeOVFProperty and adds error context; "what" appears only in the message. The result
// is already XML-escaped and must be stored as it is.
errors::Result<std::string> SetInnerData(std::string_view text, const std::string& name,
                                         const std::string& version, std::string_view what) {
  auto packed = EncodeOVFProperty(text, name, version);
  if (!packed) {
    auto inner = errors::Errorf("failed to encode inner data: {}", packed.error());
    return errors::Fail(errors::Errorf("failed to set inner data for {}: {}", what, inner));
  }
  return packed;
}

}  // namespace

// Works character by character, so an ampersand it has just written is not escaped again within
// one call. A second call would do so, turning "&lt;" into "&amp;lt;", so each value must pass
// through here exactly once. Base64 text comes out unchanged.
std::string ConvertToXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

errors::Result<std::string> CompressAndBase64Encode(std::string_view text) {
  z_stream z{};
  // 15 selects the largest window, and adding 16 makes zlib write a gzip header and trailer in
  // place of the zlib ones.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return errors::Fail(errors::Errorf("internal/ova: failed to compress OVF property: {}",
                                       errors::New("internal/ova: failed to write to gzip: zlib init")));
  // The buffer is sized for the worst case up front, so a single deflate call with Z_FINISH can
  // consume all the input and end the stream. Any status other than Z_STREAM_END is therefore
  // treated as an error.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // The count is taken before the stream is torn down, and deflateEnd runs before the status check
  // so that zlib's state is freed on failure too.
  const std::size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    return errors::Fail(errors::Errorf("internal/ova: failed to compress OVF property: {}",
                                       errors::New(fmt::format("internal/ova: failed to close gzip writer: zlib status {}", rc))));
  out.resize(written);
  return platform::gocompat::Base64Encode(out);
}

// Layers the encodings in a fixed order: gzip, base64, JSON envelope, XML escape. A reader has to
// undo them in reverse. The envelope's own quotes come out as "&quot;", so callers must not escape
// the result again.
errors::Result<std::string> EncodeOVFProperty(std::string_view text, std::string_view name,
                                              std::string_view version) {
  auto value = CompressAndBase64Encode(text);
  if (!value) return errors::Fail(value.error());
  Json envelope = Json::object();
  envelope["name"] = std::string(name);
  envelope["type"] = "inline";
  envelope["version"] = std::string(version);
  envelope["value"] = *value;
  auto json = platform::gojson::TryMarshal(envelope);
  if (!json)
    return errors::Fail(errors::Errorf("internal/ova: failed to marshal OVF property envelope: {}", json.error()));
  return ConvertToXML(*json);
}

// Walks with a pointer into value, copying nothing until the final string. For keys {"spec",
// "version"}, a value of {"spec": "x"} fails with "spec" not being a map, and {"spec": {}} fails
// with "spec.version" missing. A null at the end is reported as a wrong type, not as missing.
errors::Result<std::string> GetMapStringField(const Json& value, const std::vector<std::string>& keys) {
  if (keys.empty()) return errors::Fail(errors::New("empty path"));
  const Json* cur = &value;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!cur->is_object())
      return errors::Fail(errors::New(fmt::format("field {} has unexpected type {}, want map",
                                                  platform::gocompat::Quote(Dotted(keys, i)), TypeName(*cur))));
    auto it = cur->find(keys[i]);
    if (it == cur->end())
      return errors::Fail(errors::New(
          fmt::format("missing required field {}", platform::gocompat::Quote(Dotted(keys, i + 1)))));
    cur = &*it;
  }
  if (!cur->is_string())
    return errors::Fail(errors::New(fmt::format("field {} has unexpected type {}, want string",
                                                platform::gocompat::Quote(Dotted(keys, keys.size())),
                                                TypeName(*cur))));
  return cur->get<std::string>();
}

// Every parent map must already exist; only the last key may be created, and whatever it held is
// replaced. On false the value is untouched, because the one write comes after all the checks.
bool SetMapStringField(Json& value, const std::vector<std::string>& keys, std::string text) {
  if (keys.empty() || !value.is_object()) return false;
  Json* cur = &value;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    auto it = cur->find(keys[i]);
    if (it == cur->end() || !it->is_object()) return false;
    cur = &*it;
  }
  (*cur)[keys.back()] = std::move(text);
  return true;
}

errors::Result<std::string> SubstituteData(std::string_view tmpl, const VersionMaps& versions,
                                           std::string_view release_version) {
  // Only the etcd and CoreDNS versions have "+" turned into "_", so "v1.2.3+build.4" becomes
  // "v1.2.3_build.4". The others are inserted as they are.
  const std::map<std::string, std::string> values = {
      {"COMPATIBILITY_7_0_0_10100", "true"},
      {"COMPATIBILITY_7_0_0_10200", "true"},
      {"COMPATIBILITY_7_0_0_10300", "true"},
      {"COMPATIBILITY_BRIXA_7_0_0_1_MP3", "true"},
      {"IMAGE_VERSION", versions.Image},
      {"CLOUD_INIT_VERSION", versions.CloudInit},
      {"ETCD_VERSION", yaml::ReplaceAll(versions.ETCD, "+", "_")},
      {"COREDNS_VERSION", yaml::ReplaceAll(versions.CoreDNS, "+", "_")},
      {"KUBERNETES_VERSION", versions.K8s},
      {"DIST_VERSION", std::string(release_version)},
  };
  // One pass: a substituted value is never searched for placeholders again. A known name is no
  // longer than the longest one, so the "}" is looked for no further than that.
  std::size_t longest = 0;
  for (const auto& [name, value] : values) longest = std::max(longest, name.size());
  std::string text;
  for (std::size_t pos = 0; pos < tmpl.size();) {
    const std::size_t open = tmpl.find("${", pos);
    if (open == std::string_view::npos) {
      text.append(tmpl.substr(pos));
      break;
    }
    text.append(tmpl.substr(pos, open - pos));
    // The longest name has 31 characters, so the window is 32: room for that name plus its closing
    // brace. This keeps a text with many unclosed "${" from being rescanned to its end each time.
    const std::size_t length = tmpl.substr(open + 2, longest + 1).find('}');
    if (length != std::string_view::npos) {
      auto it = values.find(std::string(tmpl.substr(open + 2, length)));
      if (it != values.end()) {
        text += it->second;
        // Skips the opening "${", the name and the brace: "${ETCD_VERSION}" at offset 0 has length
        // 12, so scanning resumes at 15.
        pos = open + 2 + length + 1;
        continue;
      }
    }
    // An unknown or unclosed placeholder stays in the output as written. Resuming right after its
    // "${" still finds a known one inside it: "${X${IMAGE_VERSION}" keeps "${X" and replaces the
    // rest.
    text += "${";
    pos = open + 2;
  }
  // Parsing after the substitution rejects a result that is not valid JSON. Marshalling again with
  // sorted keys keeps the template's spacing and key order out of the property.
  auto decoded = yaml::ParseMetadataJSON(text);
  if (!decoded) return errors::Fail(errors::Errorf("failed to unmarshal substituted data: {}", decoded.error()));
  platform::gojson::Options opts;
  opts.sort_keys = true;
  auto encoded = platform::gojson::TryMarshal(*decoded, opts);
  if (!encoded) return errors::Fail(errors::Errorf("failed to marshal JSON: {}", encoded.error()));
  return encoded;
}

// Matches the whole key and is case-sensitive. MergeCallerProperties uses it to keep a caller from
// replacing these keys.
bool IsBuiltInOVFKey(std::string_view key) {
  static constexpr std::string_view kBuiltIn[] = {
      "BUILD_DATE", "BUILD_TIMESTAMP", "CNI_VERSION", "CONTAINERD_VERSION", "KUBERNETES_SEMVER",
      "KUBERNETES_SOURCE_TYPE", "corvan-system.mkr.os-arch", "corvan-system.mkr.os-name",
      "corvan-system.mkr.os-type", "corvan-system.mkr.os-variant", "corvan-system.mkr.os-version"};
  return std::find(std::begin(kBuiltIn), std::end(kBuiltIn), key) != std::end(kBuiltIn);
}

// Changes generated in place and returns the same object. Caller values arrive as raw text and are
// escaped here, while the generated ones must already be escaped. Built-in keys are skipped with a
// warning; any other clash is won by the caller.
PropertyMap& MergeCallerProperties(PropertyMap& generated, const PropertyMap& caller) {
  for (const auto& [key, value] : caller) {
    if (IsBuiltInOVFKey(key)) {
      platform::slog::Warn("caller-provided OVF property key matches a built-in key and will be ignored", "key", key);
      continue;
    }
    if (generated.contains(key))
      platform::slog::Warn(
          "caller-provided OVF property overrides a baker-generated value; ensure the caller value is complete",
          "key", key);
    generated[key] = ConvertToXML(value);
  }
  return generated;
}

// Escapes each value without the built-in key check that MergeCallerProperties makes.
PropertyMap EscapeCallerProperties(const PropertyMap& caller) {
  PropertyMap out;
  for (const auto& [key, value] : caller) out[key] = ConvertToXML(value);
  return out;
}

namespace {
// Adds JSON encoding only. Values that need XML escaping must have had it before they get here.
std::string PropertiesJSON(const PropertyMap& properties) {
  Json obj = Json::object();
  for (const auto& [k, v] : properties) obj[k] = v;
  return platform::gojson::Marshal(obj);
}
}  // namespace

// Stores the values as given, without escaping, in the flat string map that OpenCustomProperties
// reads. Mode 0600 limits the file to its owner.
errors::Status WriteCustomOVFProperties(const PropertyMap& properties, const std::string& path) {
  if (auto st = yaml::WriteFile(path, PropertiesJSON(properties),
                                platform::fileio::FileMode::Exactly(0600));
      !st)
    return errors::Fail(errors::Errorf("failed to write caller OVF properties to {}: {}", path, st.error()));
  return {};
}

errors::Result<PropertyMap> OpenCustomProperties(const std::string& path) {
  auto content = yaml::ReadMetadataFile(path);
  if (!content) return errors::Fail(errors::Errorf("failed to read custom properties file: {}", content.error()));
  auto v = yaml::ParseMetadataJSON(*content);
  // A parse error already in v is left alone, so that every decoding failure reaches the one check
  // after the loop. A JSON null passes and yields an empty map.
  if (v && !v->is_object() && !v->is_null())
    v = errors::Fail(errors::New(fmt::format("json: cannot unmarshal {} into Go value of type map[string]string",
                                             platform::gojson::KindName(*v))));
  PropertyMap out;
  if (v && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string()) {
        // Assigning to v destroys the object being iterated. The message is built from the
        // iterator before that happens, and the loop must break at once because the iterator is
        // then invalid.
        v = errors::Fail(errors::New(fmt::format(
            "json: cannot unmarshal {} into Go value of type string", platform::gojson::KindName(it.value()))));
        break;
      }
      out[it.key()] = it.value().get<std::string>();
    }
  }
  if (!v) return errors::Fail(errors::Errorf("failed to unmarshal custom properties: {}", v.error()));
  return out;
}

// Builds an Aho-Corasick automaton in two stages: first the trie of all texts, then the fallback
// links. Owner can then test a file name against every package in one pass over its characters.
AddonFileOwners::AddonFileOwners(const std::vector<std::string>& package_paths) {
  // A trie of every package's two texts; each node keeps the first package whose text ends there.
  nodes_.emplace_back();
  auto add = [&](std::string_view text, std::size_t package) {
    std::size_t at = 0;
    for (unsigned char c : text) {
      const std::uint64_t key = Key(at, c);
      auto it = edges_.find(key);
      if (it == edges_.end()) {
        // The new edge points at the index that the emplace_back just below will fill, so the two
        // must stay together.
        it = edges_.emplace(key, nodes_.size()).first;
        nodes_[at].children.push_back(c);
        nodes_.emplace_back();
      }
      at = it->second;
    }
    // Several packages may share a text, for example "csi". The lowest index wins, which is the
    // earliest path in the list.
    nodes_[at].first = std::min(nodes_[at].first, package);
  };
  for (std::size_t i = 0; i < package_paths.size(); ++i) {
    // Both spellings are added, so a package "foo-bar.1.0" is found in a file name through
    // "foo-bar" and through "foobar".
    add(PackageName(package_paths[i]), i);
    add(AddonMatchText(package_paths[i]), i);
  }
  // Each node falls back to the longest proper suffix of its text that is also in the trie, and
  // takes the first package of every text ending there, so one pass over a name finds them all.
  std::vector<std::size_t> queue{0};
  // The queue grows while it is walked, hence the index in place of iterators. Breadth-first order
  // matters: a fallback is always a shorter text, so its own links and first package are final
  // before a longer node uses them.
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const std::size_t at = queue[q];
    for (unsigned char c : nodes_[at].children) {
      const std::size_t child = edges_.at(Key(at, c));
      // Children of the root must fall back to the root. Calling Step for them would find the
      // child itself, and a later failed Step from that node would loop forever.
      const std::size_t fallback = at == 0 ? 0 : Step(nodes_[at].fallback, c);
      nodes_[child].fallback = fallback;
      // Inherits matches that end inside a longer text. With "abc" from package 1 and "bc" from
      // package 0, node "abc" falls back to "bc" and its first package becomes 0.
      nodes_[child].first = std::min(nodes_[child].first, nodes_[fallback].first);
      queue.push_back(child);
    }
  }
}

// Follows fallback links until some node has an edge for c. It ends because each link leads to a
// shorter text and the root answers 0 when it has no such edge.
std::size_t AddonFileOwners::Step(std::size_t at, unsigned char c) const {
  for (;;) {
    if (auto it = edges_.find(Key(at, c)); it != edges_.end()) return it->second;
    if (at == 0) return 0;
    at = nodes_[at].fallback;
  }
}

// Returns the lowest package index whose text occurs anywhere in the name after ASCII lowercasing,
// not the first or longest match. With packages "alpha.1" and "pv-csi.2", the file "csi-alpha.yml"
// matches both and goes to "alpha.1". Without a match the result is kNone.
std::size_t AddonFileOwners::Owner(std::string_view file_name) const {
  std::size_t at = 0;
  // The root holds a package only if one of the texts was empty, and such a package matches every
  // file name.
  std::size_t best = nodes_[0].first;
  for (char ch : file_name) {
    at = Step(at, static_cast<unsigned char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
    best = std::min(best, nodes_[at].first);
  }
  return best;
}

// A key of 62 characters is kept; one of 63 is dropped without an error or a log line.
void CustomOVFProperties::StoreLimited(const std::string& key, std::string value) {
  if (key.size() <= kMaxKeyLength) properties_[key] = std::move(value);
}

errors::Status CustomOVFProperties::SetVersions(const std::string& kubernetes_config_path) {
  auto content = yaml::ReadMetadataFile(kubernetes_config_path);
  if (!content) return errors::Fail(errors::Errorf("failed to read kubernetes config: {}", content.error()));
  auto v = yaml::ParseMetadataJSON(*content);
  // Dereferences v, so it may be called only after the checks below have shown that v holds an
  // object. An absent or null member gives an empty string, not an error.
  auto text = [&](const char* member) -> errors::Result<std::string> {
    if (!v->contains(member) || (*v)[member].is_null()) return std::string();
    if (!(*v)[member].is_string())
      return errors::Fail(errors::New(fmt::format(
          "json: cannot unmarshal {} into Go struct field kubernetesConfiguration.{} of type string",
          platform::gojson::KindName((*v)[member]), member)));
    return (*v)[member].get<std::string>();
  };
  if (v && !v->is_object())
    v = errors::Fail(errors::New(fmt::format("json: cannot unmarshal {} into Go value of type ova.kubernetesConfiguration",
                                             platform::gojson::KindName(*v))));
  if (!v) return errors::Fail(errors::Errorf("failed to unmarshal kubernetes config: {}", v.error()));
  std::string fields[4];
  const char* members[4] = {"image_version", "kubernetes", "coredns", "etcd"};
  for (int i = 0; i < 4; ++i) {
    auto t = text(members[i]);
    if (!t) return errors::Fail(errors::Errorf("failed to unmarshal kubernetes config: {}", t.error()));
    fields[i] = *t;
  }
  // Values are matched by position, with the fixed cloud-init version placed third, so the order
  // here must follow VersionMaps. The assignment comes after all four members have been read, so a
  // failure leaves versions_ unchanged.
  versions_ = {fields[0], fields[1], kCloudInitVersion, fields[2], fields[3]};
  return {};
}

// Assigns each config file to a package or keeps it under its own name, then emits one property
// per package, then handles the unassigned files. An error part way leaves earlier properties in
// properties_, but CreateOVFProperties then stops before writing the output file.
errors::Status CustomOVFProperties::CreateQKRMetadataOVFProperties(const std::string& metadata_folder) {
  const std::string packages_dir = pkg::file::Join(metadata_folder, "packages");
  const std::string config_dir = pkg::file::Join(metadata_folder, "config");
  auto packages = ListDir(packages_dir);
  if (!packages) {
    auto inner = errors::Errorf("failed to read packages directory: {}", packages.error());
    return errors::Fail(errors::Errorf("failed to fetch addon packages: {}", inner));
  }
  std::vector<std::string> package_paths;
  for (const auto& [name, is_dir] : *packages)
    if (is_dir) package_paths.push_back(pkg::file::Join(packages_dir, name));

  auto config = ListDir(config_dir);
  if (!config) return errors::Fail(errors::Errorf("failed to read config directory: {}", config.error()));
  // Owner returns indexes into package_paths, so the list must not be reordered or changed from
  // here on.
  const AddonFileOwners owners(package_paths);
  for (const auto& [name, is_dir] : *config) {
    const std::string path = pkg::file::Join(config_dir, name);
    const std::size_t owner = owners.Owner(name);
    // Owned files are keyed by package path and keep their sorted order; the others are keyed by
    // file name with a single path. The later loops rely on this difference.
    if (owner != AddonFileOwners::kNone) config_data_list_[package_paths[owner]].push_back(path);
    else config_data_list_[name] = {path};
  }

  auto kr = FetchKRData(config_dir);
  if (!kr) return errors::Fail(errors::Errorf("failed to fetch KR data: {}", kr.error()));

  for (const auto& package_path : package_paths) {
    std::string text;
    Json values = Json::object();
    // Fills two things at once: text receives every file in full, while values collects the fields
    // used to find the version. Files with "metadata" in their name go into text only.
    auto fetch = [&]() -> errors::Status {
      auto entries = ListDir(package_path);
      if (!entries) return errors::Fail(errors::Errorf("failed to read addon package directory: {}", entries.error()));
      for (const auto& [name, is_dir] : *entries) {
        if (is_dir) continue;
        const std::string path = pkg::file::Join(package_path, name);
        auto content = AppendFile(text, path);
        if (!content) return errors::Fail(errors::Errorf("failed to read file {}: {}", path, content.error()));
        if (name.find("metadata") != std::string::npos) continue;
        auto docs = yaml::DecodeDocuments(*content);
        // Only the first document of a file is looked at. It may be absent or null, but a list or
        // a scalar there is an error.
        if (docs && !docs->empty() && !docs->front().value.is_object() && !docs->front().value.is_null())
          docs = errors::Fail(errors::New("document is not a mapping"));
        if (!docs) return errors::Fail(errors::Errorf("failed to unmarshal YAML from {}: {}", name, docs.error()));
        // The merge is shallow, and files come in name order. If a.yml has spec {version: 1, size:
        // 2} and b.yml has spec {version: 3}, the result is spec {version: 3} and size is gone.
        if (!docs->empty() && docs->front().value.is_object())
          for (auto it = docs->front().value.begin(); it != docs->front().value.end(); ++it)
            values[it.key()] = it.value();
      }
      return {};
    };
    if (auto st = fetch(); !st)
      return errors::Fail(errors::Errorf("failed to fetch file contents for {}: {}", package_path, st.error()));
    // Config files extend the package's text after its own files but do not feed values, so they
    // cannot supply or change the version.
    if (auto it = config_data_list_.find(package_path); it != config_data_list_.end()) {
      for (const auto& path : it->second) {
        if (auto content = AppendFile(text, path); !content) {
          auto inner = errors::Errorf("failed to read config file {}: {}", path, content.error());
          return errors::Fail(errors::Errorf("failed to append addon config for {}: {}", package_path, inner));
        }
      }
      // Removing the entry leaves only unowned files for the loop after this one. It must follow
      // the loop above, which still reads the paths through the iterator.
      config_data_list_.erase(it);
    }
    auto version = GetMapStringField(values, {"spec", "version"});
    if (!version)
      return errors::Fail(errors::Errorf("failed to read addon version for {}: {}", package_path, version.error()));
    const std::string name = PackageName(package_path);
    auto packed = SetInnerData(text, name, *version, name);
    if (!packed) return errors::Fail(packed.error());
    // With the 38-character prefix the full name of 26 makes 64, over the limit of 62, and would
    // be dropped. The short form of 15 makes 53. The envelope still carries the full name.
    const std::string key_name = name == "guest-cluster-auth-service" ? "gc-auth-service" : name;
    StoreLimited(kAddonKeyPrefix + key_name, std::move(*packed));
  }

  Json osi = Json::array();
  for (const auto& [key, paths] : config_data_list_) {
    const std::string& path = paths.front();
    // Every unowned file is loaded before its name or kind is examined, so one that cannot be
    // loaded fails the whole step even if it would have been skipped.
    auto m = yaml::Manager::New(path);
    if (!m) return errors::Fail(errors::Errorf("failed to read file {}: {}", path, m.error()));
    auto metadata_name = [&]() -> errors::Result<std::string> {
      auto n = GetNestedString(*m, {"metadata", "name"});
      if (!n) return errors::Fail(errors::Errorf("failed to read metadata.name from {}: {}", path, n.error()));
      return n;
    };
    // This test comes first, so a name holding both markers is treated as an OS image. Unlike the
    // package matching, it is case-sensitive, and files claimed by a package never get here.
    if (key.find("OSImage") != std::string::npos) {
      platform::slog::Info("Printing OSImage:\n" + m->Content);
      auto name = metadata_name();
      if (!name) return errors::Fail(name.error());
      auto value = CompressAndBase64Encode(m->Content);
      if (!value) return errors::Fail(value.error());
      // Each image is stored as name and bare base64, without the envelope. The finished array is
      // escaped once, after the loop.
      osi.push_back(Json{{"name", *name}, {"value", *value}});
    } else if (key.find("ClusterBootstrapTemplate") != std::string::npos) {
      auto name = metadata_name();
      if (!name) return errors::Fail(name.error());
      auto packed = SetInnerData(m->Content, *name, kr->version, "mkr.cbt");
      if (!packed) return errors::Fail(packed.error());
      // The key is fixed, so if several files match, the last one visited replaces the earlier
      // ones.
      StoreLimited(kCBTKey, std::move(*packed));
    } else {
      auto kind = m->GetNestedField({"kind"});
      // The file's kind has to pair with the apiVersion that FetchKRData found, not with one read
      // from this file. Files of any other kind are skipped without an error.
      const bool is_release =
          kind && kind->is_string() &&
          ((kr->api_version == "run.mirel.corvan.com/v1alpha3" && *kind == "MirelKubernetesRelease") ||
           (kr->api_version == "kubernetes.corvan.com/v1alpha1" && *kind == "KubernetesRelease"));
      if (!is_release) continue;
      auto name = metadata_name();
      if (!name) return errors::Fail(name.error());
      auto packed = SetInnerData(m->Content, *name, kr->version, "mkr");
      if (!packed) return errors::Fail(packed.error());
      StoreLimited(kReleaseKey, std::move(*packed));
    }
  }
  // Without images the property is left out altogether, not written as an empty list.
  if (!osi.empty()) {
    auto json = platform::gojson::TryMarshal(osi);
    if (!json) return errors::Fail(errors::Errorf("failed to marshal OSI images list: {}", json.error()));
    properties_[kOSIKey] = ConvertToXML(*json);
  }
  return {};
}

// Needs versions_ from SetVersions; without it the placeholders would be filled with empty
// strings. Both compatibility files are optional. Their values are stored as plain escaped JSON,
// neither compressed nor wrapped.
errors::Status CustomOVFProperties::CreateNonAddonOVFProperties(const std::string& metadata_folder) {
  auto kr = FetchKRData(pkg::file::Join(metadata_folder, "config"));
  if (!kr) return errors::Fail(errors::Errorf("failed to fetch KR data: {}", kr.error()));
  const std::string dir = pkg::file::Join(metadata_folder, "compatibility");
  for (const char* file : {"corvan-system.guest.kubernetes.distribution.image.version.json",
                           "corvan-system.compatibilityoffering.json"}) {
    const std::string path = pkg::file::Join(dir, file);
    if (Missing(path)) continue;
    auto content = yaml::ReadMetadataFile(path);
    if (!content) return errors::Fail(errors::Errorf("failed to read file {}: {}", path, content.error()));
    auto data = SubstituteData(*content, versions_, kr->version);
    if (!data) return errors::Fail(errors::Errorf("failed to substitute data: {}", data.error()));
    properties_[WithoutExtension(file)] = ConvertToXML(*data);
  }
  return {};
}

errors::Status CustomOVFProperties::CreateNonAddonQKRConstraintsOVFProperties(const std::string& metadata_folder) {
  auto kr = FetchKRData(pkg::file::Join(metadata_folder, "config"));
  if (!kr) return errors::Fail(errors::Errorf("failed to fetch KR data: {}", kr.error()));
  const std::string dir = pkg::file::Join(metadata_folder, "qkrconstraints");
  struct stat st {};
  // An absent directory only logs a warning and does not return, because the static resources
  // below must still be handled.
  if (stat(dir.c_str(), &st) != 0) {
    platform::slog::Warn("not found qkrconstraints directory");
  } else {
    auto entries = ListDir(dir);
    if (!entries)
      return errors::Fail(errors::Errorf("failed to get QKR constraint files from directory: {}, err: {}", platform::gocompat::QuoteIfUnprintable(dir),
                                         entries.error()));
    for (const auto& [name, is_dir] : *entries) {
      if (!name.ends_with(".json")) continue;
      const std::string path = pkg::file::Join(dir, name);
      platform::slog::Debug("reading QKR constraint file", "file", path);
      // The listing includes links whose target is gone; they are skipped here, while other read
      // problems fail the step.
      if (Missing(path)) {
        platform::slog::Warn(fmt::format("Couldn't find/read file: {}", path));
        continue;
      }
      auto content = yaml::ReadMetadataFile(path);
      if (!content) return errors::Fail(errors::Errorf("failed to read file {}: {}", path, content.error()));
      // Strips quotes and spaces from both ends: '{"a": 1}' with its single quotes has 10
      // characters, first is 1 and the last kept position is 8, so 8 characters remain. Text made
      // up only of such characters becomes empty, which avoids calling substr with npos.
      const std::size_t first = content->find_first_not_of("\"' ");
      const std::string trimmed =
          first == std::string::npos ? "" : content->substr(first, content->find_last_not_of("\"' ") - first + 1);
      auto packed = CompressAndBase64Encode(trimmed);
      if (!packed) return errors::Fail(errors::Errorf("failed to compress and encode data: {}", packed.error()));
      // This is bare base64 without an envelope. Its alphabet holds no XML special characters, so
      // the escape leaves it as it is.
      properties_[WithoutExtension(name)] = ConvertToXML(*packed);
    }
  }
  const std::string resources =
      pkg::file::Join(pkg::file::Join(metadata_folder, kStaticResourcesDir), kStaticResourcesFile);
  if (Missing(resources)) {
    platform::slog::Warn(fmt::format("Couldn't find/read file: {}", resources));
    return {};
  }
  auto m = yaml::Manager::New(resources);
  if (!m) return errors::Fail(errors::Errorf("failed to read staticResourcesFile file {}: {}", resources, m.error()));
  auto docs = m->UnmarshalYAMLDocuments();
  // Decoding and encoding again means the property holds re-marshalled YAML, not the file's own
  // bytes. A decode error is carried along so that a single check covers both steps.
  auto text = docs ? yaml::Manager::MarshalYAMLDocuments(*docs) : errors::Result<std::string>(errors::Fail(docs.error()));
  if (!text) return errors::Fail(errors::Errorf("failed decode file {}: {}", resources, text.error()));
  auto packed = SetInnerData(*text, "staticresources", kr->version, "staticresources");
  if (!packed) return errors::Fail(packed.error());
  properties_[kStaticResourcesKey] = std::move(*packed);
  return {};
}

// The order matters: SetVersions must run before the compatibility templates are filled in. The
// first failure ends the run, and the properties file is written only after every step has
// succeeded.
errors::Status CustomOVFProperties::CreateOVFProperties(const std::string& kubernetes_config_path,
                                                        const std::string& metadata_folder,
                                                        const std::string& properties_path) {
  if (auto st = CheckMetadataFolders(metadata_folder); !st)
    return errors::Fail(errors::Errorf("failed to read metadata folder: {}", st.error()));
  if (auto st = SetVersions(kubernetes_config_path); !st)
    return errors::Fail(errors::Errorf("failed to set versions: {}", st.error()));
  if (auto st = CreateQKRMetadataOVFProperties(metadata_folder); !st)
    return errors::Fail(errors::Errorf("failed to create QKR metadata OVF properties: {}", st.error()));
  if (auto st = CreateNonAddonOVFProperties(metadata_folder); !st)
    return errors::Fail(errors::Errorf("failed to create non-addon OVF properties: {}", st.error()));
  if (auto st = CreateNonAddonQKRConstraintsOVFProperties(metadata_folder); !st)
    return errors::Fail(errors::Errorf("failed to create non-addon QKR Constraints OVF properties: {}", st.error()));
  if (auto st = yaml::WriteFile(properties_path, PropertiesJSON(properties_),
                                platform::fileio::FileMode::Exactly(0600));
      !st) {
    auto inner = errors::Errorf("write properties file {}: {}", properties_path, st.error());
    return errors::Fail(errors::Errorf("failed to write properties to file: {}", inner));
  }
  return {};
}

}  // namespace internal::ova
