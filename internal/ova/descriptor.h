#pragma once
// The OVF descriptor of a node image: the build manifest (manifest.json) and the VMDK's size
// filled into the embedded descriptor template, with the product properties.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/ova/properties.h"
#include "platform/errors/errors.h"
#include "platform/fileio/fileio.h"

namespace internal::ova {

/// The members of manifest.json the descriptor reads.
struct ManifestFile {
  std::string BuildName;
  std::string BuildDate;
  std::string ArtifactID;
  int64_t BuildTimestamp = 0;
  std::string OSName;
  std::string OSID;
  std::string OSType;
  std::string OSVersion;
  std::string DiskSize;
  std::string DistroName;
  std::string DistroVersion;
  std::string DistroArch;
  std::string Firmware;
  std::string KubernetesCNISemver;
  std::string ContainerdVersion;
  std::string KubernetesSemver;
  std::string KubernetesSourceType;
  std::string KubernetesTypedVersion;
  std::string OSVariant;
};

/// The measured disk.
struct VMDKFile {
  std::string Name;
  int64_t Size = 0;
  std::string StreamName;
  int64_t StreamSize = 0;
};

/// The fields of the descriptor template, by name. Texts are inserted as they are.
using OVFTemplateData = std::map<std::string, std::string>;

/// The descriptor template the executable carries.
std::string_view OVFTemplate();

/// The licence agreement, escaped by the HTML rule (&#39; and &#34; for the quotes).
std::string EscapedLicence();

/// & ' < > " written as &amp; &#39; &lt; &gt; &#34;.
std::string HTMLEscape(std::string_view text);

/// Reads manifest.json; "failed to read manifest file: ..." or "failed to unmarshal manifest: ...".
platform::errors::Result<ManifestFile> OpenManifestFile(const std::string& path);

/// The VMDK's name and byte size.
platform::errors::Result<VMDKFile> ProcessVMDKFile(const std::string& path);

/// The template fields. Manifest texts are escaped for XML here; property values are stored
/// escaped already and go in as they are.
OVFTemplateData BuildTemplateData(const std::string& dravo_version, const ManifestFile& manifest,
                                  const std::string& eula, const VMDKFile& vmdk,
                                  const PropertyMap& properties, int64_t cpus, int64_t memory_mb);

/// The fixed product property lines (os-type to KUBERNETES_SOURCE_TYPE).
std::string BuildProperties(const OVFTemplateData& data);

/// One product property line.
std::string PropertyLine(std::string_view key, std::string_view value);

/// Fills tmpl ("{{.NAME}}" fields) with data, in one pass.
platform::errors::Result<std::string> FillTemplate(std::string_view tmpl, const OVFTemplateData& data);

/// A new file for path (mode 0666 less the umask) that appears there, replacing a regular file,
/// only once committed complete (platform::fileio::CreateReplacement): a FIFO, device, folder or
/// link at path is refused before anything is written, never written through.
platform::errors::Result<platform::fileio::AtomicFile> CreateOutputFile(const std::string& path);

/// Writes the descriptor to path (mode 0666 less the umask), replacing a regular file there once
/// complete.
platform::errors::Status CreateOVF(const std::string& path, const OVFTemplateData& data, std::string_view tmpl);

}  // namespace internal::ova
