/*
 * Turns a JSON build manifest and a measured disk file into the text of an OVF descriptor and
 * writes it out. OpenManifestFile and ProcessVMDKFile gather the inputs, BuildTemplateData turns
 * them into a map of named texts, and CreateOVF has FillTemplate put those texts in place of the
 * template's fields before it commits the result to disk. Escaping is finished once the map is
 * built; the later steps copy its texts unchanged. The functions share no state, and a failure
 * comes back as an error result rather than a partial one.
 */
#include "internal/ova/descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "internal/ova/yaml/yaml.h"
#include "platform/gojson/parse.h"
#include "platform/gocompat/strconv.h"

namespace internal::ova {

std::string_view Licence();  // embedded beside the template

namespace errors = platform::errors;
using Json = nlohmann::ordered_json;

// Works byte by byte in a single pass, so an ampersand it writes is not escaped again. Text that
// is escaped already must not come here, since its ampersands would be escaped a second time.
std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapedLicence() {
  std::string_view text = Licence();
  while (text.ends_with('\n')) text.remove_suffix(1);  // the template puts the line break
  return HTMLEscape(text);
}

// Copies known members out of the parsed JSON by the rules of Go's decoder: an unknown member is
// passed over, null leaves the field at its default, and a wrong type fails the whole read. With
// several wrong types, the one reported is the first in the table below, not the first in the
// file.
errors::Result<ManifestFile> OpenManifestFile(const std::string& path) {
  auto content = yaml::ReadMetadataFile(path);
  if (!content) return errors::Fail(errors::Errorf("failed to read manifest file: {}", content.error()));
  auto v = yaml::ParseMetadataJSON(*content);
  auto fail = [](std::string msg) {
    return errors::Fail(errors::Errorf("failed to unmarshal manifest: {}", errors::New(std::move(msg))));
  };
  if (!v) return errors::Fail(errors::Errorf("failed to unmarshal manifest: {}", v.error()));
  ManifestFile m;
  // A document that is just null gives an empty manifest, not an error, as in Go.
  if (v->is_null()) return m;
  if (!v->is_object())
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type ova.ManifestFile",
                            platform::gojson::KindName(*v)));
  // Pairs each text member with a pointer into m, so one loop can check and copy them all. The
  // timestamp is handled after the loop because it is a number.
  const std::pair<const char*, std::string*> texts[] = {
      {"build_name", &m.BuildName}, {"build_date", &m.BuildDate}, {"artifact_id", &m.ArtifactID},
      {"os_name", &m.OSName}, {"os_id", &m.OSID}, {"os_type", &m.OSType}, {"os_version", &m.OSVersion},
      {"disk_size", &m.DiskSize}, {"distro_name", &m.DistroName}, {"distro_version", &m.DistroVersion},
      {"distro_arch", &m.DistroArch}, {"firmware", &m.Firmware},
      {"kubernetes_cni_semver", &m.KubernetesCNISemver}, {"containerd_version", &m.ContainerdVersion},
      {"kubernetes_semver", &m.KubernetesSemver}, {"kubernetes_source_type", &m.KubernetesSourceType},
      {"kubernetes_typed_version", &m.KubernetesTypedVersion}, {"os_variant", &m.OSVariant}};
  for (const auto& [member, field] : texts) {
    auto it = v->find(member);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string())
      return fail(fmt::format("json: cannot unmarshal {} into Go struct field ManifestFile.{} of type string",
                              platform::gojson::KindName(*it), member));
    *field = it->get<std::string>();
  }
  if (auto it = v->find("build_timestamp"); it != v->end() && !it->is_null()) {
    // A quoted number such as "5" is a string and is refused, and so is a value held as floating
    // point.
    if (it->is_number_integer()) {
      m.BuildTimestamp = it->get<int64_t>();
    } else {
      return fail(fmt::format("json: cannot unmarshal {} into Go struct field ManifestFile.build_timestamp of type int64",
                              platform::gojson::KindName(*it)));
    }
  }
  return m;
}

// The name is the path just as given, folders included. One stat fills both pairs, so Size and
// StreamSize are equal here.
errors::Result<VMDKFile> ProcessVMDKFile(const std::string& path) {
  if (path.empty()) return errors::Fail(errors::New("VMDK file not specified"));
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return errors::Fail(errors::Errorf("failed to stat VMDK file: {}",
                                       errors::New(fmt::format("stat {}: {}", platform::gocompat::QuoteIfUnprintable(path), std::strerror(errno)))));
  return VMDKFile{path, st.st_size, path, st.st_size};
}

// Neither argument is escaped here, so both must be ready for an XML attribute. The line brings
// its own indent and line break, which lets callers simply join lines.
std::string PropertyLine(std::string_view key, std::string_view value) {
  return fmt::format(
      "            <Property ovf:userConfigurable=\"false\" ovf:value=\"{}\" ovf:type=\"string\" ovf:key=\"{}\"/>\n",
      value, key);
}

// Reads fields with at(), which throws when one is missing, so the map must hold them all before
// this is called. The values are escaped already at that point.
std::string BuildProperties(const OVFTemplateData& d) {
  std::string out;
  out += PropertyLine("corvan-system.mkr.os-type", d.at("DISTRO_TYPE"));
  out += PropertyLine("corvan-system.mkr.os-name", d.at("DISTRO_NAME"));
  out += PropertyLine("corvan-system.mkr.os-version", d.at("DISTRO_VERSION"));
  out += PropertyLine("corvan-system.mkr.os-arch", d.at("DISTRO_ARCH"));
  // The variant is the one line that is left out when empty; the others are written even with an
  // empty value.
  if (!d.at("OS_VARIANT").empty()) out += PropertyLine("corvan-system.mkr.os-variant", d.at("OS_VARIANT"));
  for (const char* key : {"CNI_VERSION", "CONTAINERD_VERSION", "KUBERNETES_SEMVER", "KUBERNETES_SOURCE_TYPE"})
    out += PropertyLine(key, d.at(key));
  return out;
}

OVFTemplateData BuildTemplateData(const std::string& dravo_version, const ManifestFile& m,
                                  const std::string& eula, const VMDKFile& vmdk,
                                  const PropertyMap& properties, int64_t cpus, int64_t memory_mb) {
  // Manifest texts come from outside the template and are escaped once here.
  auto x = [](const std::string& s) { return ConvertToXML(s); };
  OVFTemplateData d;
  d["BUILD_DATE"] = x(m.BuildDate);
  d["ARTIFACT_ID"] = x(m.ArtifactID);
  d["BUILD_TIMESTAMP"] = std::to_string(m.BuildTimestamp);
  // Goes in unchanged because EscapedLicence has escaped it; another pass would spoil its
  // character references.
  d["EULA"] = eula;
  d["OS_NAME"] = x(m.OSName);
  d["OS_ID"] = x(m.OSID);
  d["OS_TYPE"] = x(m.OSType);
  d["OS_VERSION"] = x(m.OSVersion);
  d["DISK_NAME"] = x(vmdk.Name);
  d["DISK_SIZE"] = x(m.DiskSize);
  d["POPULATED_DISK_SIZE"] = std::to_string(vmdk.Size);
  d["STREAM_DISK_SIZE"] = std::to_string(vmdk.StreamSize);
  d["DRAVO_VERSION"] = x(dravo_version);
  d["DISTRO_NAME"] = x(m.DistroName);
  d["DISTRO_VERSION"] = x(m.DistroVersion);
  d["DISTRO_ARCH"] = x(m.DistroArch);
  d["NESTEDHV"] = "false";
  d["FIRMWARE"] = x(m.Firmware);
  // The search is case-sensitive and finds the word anywhere: "windows2019srvNext_64Guest" gives
  // windows, while "Windows64" or an empty type gives linux.
  d["DISTRO_TYPE"] = m.OSType.find("windows") != std::string::npos ? "windows" : "linux";
  d["OS_VARIANT"] = x(m.OSVariant);
  d["CNI_VERSION"] = x(m.KubernetesCNISemver);
  d["CONTAINERD_VERSION"] = x(m.ContainerdVersion);
  d["KUBERNETES_SEMVER"] = x(m.KubernetesSemver);
  d["KUBERNETES_SOURCE_TYPE"] = x(m.KubernetesSourceType);
  d["WAKEONLANENABLED"] = "false";
  d["TYPED_VERSION"] = x(m.KubernetesTypedVersion);
  // Zero stands for "not given" and selects 2 CPUs, or 2048 MB below; other numbers are written as
  // they are.
  d["CPU_COUNT"] = std::to_string(cpus == 0 ? 2 : cpus);
  d["MEMORY_MB"] = std::to_string(memory_mb == 0 ? 2048 : memory_mb);
  // Must come after the assignments above, which BuildProperties reads back from d. The leading
  // line break puts the first property on a line of its own.
  std::string props = "\n" + BuildProperties(d);
  // Keys are plain names; one holding a markup character is escaped so the line stays XML.
  for (const auto& [key, value] : properties) props += PropertyLine(ConvertToXML(key), value);
  d["PROPERTIES"] = std::move(props);
  return d;
}

// Moves pos past each field and never looks at inserted text again. For "a{{.X}}b" with X as "1",
// open is 1, close is 5, the field is ".X" and pos becomes 7, giving "a1b". An error discards what
// was filled so far.
errors::Result<std::string> FillTemplate(std::string_view tmpl, const OVFTemplateData& data) {
  std::string out;
  out.reserve(tmpl.size() + 4096);
  for (std::size_t pos = 0; pos < tmpl.size();) {
    const std::size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, open - pos));
    const std::size_t close = tmpl.find("}}", open);
    if (close == std::string_view::npos)
      return errors::Fail(errors::New("template: ovf: unclosed action"));
    std::string_view field = tmpl.substr(open + 2, close - open - 2);
    // Only a plain field is understood, without blanks: "{{ .X }}" is refused here because its
    // text starts with a space. In the message below, each doubled brace prints as one.
    if (!field.starts_with('.'))
      return errors::Fail(errors::New(fmt::format("template: ovf: unsupported action {{{{{}}}}}", field)));
    auto it = data.find(std::string(field.substr(1)));
    if (it == data.end())
      return errors::Fail(errors::New(fmt::format("template: ovf: no field {}", field.substr(1))));
    out += it->second;
    pos = close + 2;
  }
  return out;
}

errors::Result<platform::fileio::AtomicFile> CreateOutputFile(const std::string& path) {
  return platform::fileio::CreateReplacement(path, platform::fileio::FileMode::KeepExisting(0666));
}

// The text is filled before the output file is made, so a template error leaves path untouched. A
// failed write returns before Commit, and then too the new text does not appear at path.
errors::Status CreateOVF(const std::string& path, const OVFTemplateData& data, std::string_view tmpl) {
  auto text = FillTemplate(tmpl, data);
  if (!text) return errors::Fail(errors::Errorf("failed to parse OVF template: {}", text.error()));
  auto file = CreateOutputFile(path);
  if (!file) return errors::Fail(errors::Errorf("failed to create OVF file: {}", file.error()));
  if (auto st = file->Write(*text); !st)
    return errors::Fail(errors::Errorf("failed to execute OVF template: {}", st.error()));
  if (auto st = file->Commit(); !st)
    return errors::Fail(errors::Errorf("failed to execute OVF template: {}", st.error()));
  return {};
}

}  // namespace internal::ova
